// The video luma: the processing size of a picture and its 8-bit luma, copied out of the
// player's frame or read back from a canvas. The runner and the night watch both use it.

/** The processing size of a video picture: width at most 1280, both sides even, at least 64. */
export function processingSize(width, height) {
  const scale = Math.min(1, 1280 / width);
  return {
    w: Math.max(64, Math.round((width * scale) / 2) * 2),
    h: Math.max(64, Math.round((height * scale) / 2) * 2),
  };
}

const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/**
 * 8-bit luma of RGBA pixels, (77 R + 150 G + 29 B) >> 8, in one integer pass. Byte arrays on a
 * 4-byte boundary are read one 32-bit word per pixel (RGBA in memory order, so R is the low byte
 * on little-endian machines); anything else byte by byte, with the same result.
 */
export function lumaFromRgba(rgba, out) {
  const n = out.length;
  if (LITTLE_ENDIAN && (rgba instanceof Uint8ClampedArray || rgba instanceof Uint8Array)
    && rgba.byteOffset % 4 === 0 && rgba.length >= 4 * n) {
    const px = new Uint32Array(rgba.buffer, rgba.byteOffset, n);
    for (let i = 0; i < n; i++) {
      const p = px[i];
      out[i] = (77 * (p & 255) + 150 * ((p >>> 8) & 255) + 29 * ((p >>> 16) & 255)) >> 8;
    }
    return out;
  }
  for (let j = 0, i = 0; j < n; j++, i += 4) out[j] = (77 * rgba[i] + 150 * rgba[i + 1] + 29 * rgba[i + 2]) >> 8;
  return out;
}

// The player's frame copied out as RGBA, where the engine can (VideoFrame.copyTo with a format):
// at 1280×720 a few ms against tens for a canvas draw and read-back, with the same bytes.
let frameCopyWorks = typeof VideoFrame === 'function';
let frameRgba = null;

/**
 * The luma of the element's current picture at w × h into `out`. A picture already of that size
 * is copied out of the player's frame; any other goes through the 2D canvas context `ctx`,
 * scaled. Throws when the picture cannot be read (a tainted canvas). When `seen` is given, its
 * `timestamp` becomes the copied frame's media time in µs where the engine tells it (NaN
 * otherwise): the picture copied may be a later frame than the one last presented.
 */
export async function pictureLuma(v, w, h, ctx, out, seen) {
  if (seen) seen.timestamp = NaN;
  if (frameCopyWorks && v.videoWidth === w && v.videoHeight === h) {
    let frame = null;
    try {
      frame = new VideoFrame(v);
      if (seen && Number.isFinite(frame.timestamp)) seen.timestamp = frame.timestamp;
      const r = frame.visibleRect;
      if (r && r.width === w && r.height === h) {
        if (!frameRgba || frameRgba.length !== w * h * 4) frameRgba = new Uint8Array(w * h * 4);
        await frame.copyTo(frameRgba, { format: 'RGBA' });
        return lumaFromRgba(frameRgba, out);
      }
    } catch (e) {
      // A cross-origin picture is refused here as on the canvas; anything else means the engine
      // cannot copy frames this way, and the canvas serves from now on.
      if (!(e && e.name === 'SecurityError')) frameCopyWorks = false;
    } finally {
      if (frame) frame.close();
    }
  }
  ctx.drawImage(v, 0, 0, w, h);
  return lumaFromRgba(ctx.getImageData(0, 0, w, h).data, out);
}
