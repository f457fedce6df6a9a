// A PNG sent by the native side in base64, decoded into an image element.
import { L } from './lang.js';

export function loadPngB64(b64) {
  return new Promise((resolve, reject) => {
    if (!b64) {
      reject(L('image vide', 'empty image'));
      return;
    }
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(L('décodage PNG impossible', 'PNG decoding failed'));
    img.src = 'data:image/png;base64,' + b64;
  });
}
