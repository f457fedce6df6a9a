// A PNG sent by the native side in base64, decoded into an image element.

export function loadPngB64(b64) {
  return new Promise((resolve, reject) => {
    if (!b64) {
      reject('image vide');
      return;
    }
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject('décodage PNG impossible');
    img.src = 'data:image/png;base64,' + b64;
  });
}
