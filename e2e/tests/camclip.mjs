// The fake camera's clip: a Y4M file (4:2:0, grey chroma) of a star field with a known
// pointing and a dot crossing it once the video session has settled, looped by Chromium's
// fake capture device. Degrees throughout.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { renderSky } from './sky.mjs';

const D = Math.PI / 180;

/** Sky position (RA, Dec) of a pixel of the tangent-plane camera used by renderSky. */
export function pixelToSky({ ra0, dec0, fovX, width, height }, x, y) {
  const f = width / 2 / Math.tan((fovX / 2) * D);
  const xi = (width / 2 - x) / f;
  const eta = (height / 2 - y) / f;
  const d0 = dec0 * D;
  const den = Math.cos(d0) - eta * Math.sin(d0);
  const ra = ra0 + Math.atan2(xi, den) / D;
  const dec = Math.atan2(Math.sin(d0) + eta * Math.cos(d0), Math.hypot(xi, den)) / D;
  return { ra: ((ra % 360) + 360) % 360, dec };
}

/** Angular distance between two sky positions, degrees. */
export function skySep(a, b) {
  const c = Math.sin(a.dec * D) * Math.sin(b.dec * D) + Math.cos(a.dec * D) * Math.cos(b.dec * D) * Math.cos((a.ra - b.ra) * D);
  return Math.acos(Math.min(1, Math.max(-1, c))) / D;
}

/**
 * Writes the clip and answers { file, path: dot positions [x, y] per dot frame, camera }.
 * The dot shows in frames dotFrom..dotTo, moving `step` pixels per frame to the lower right.
 */
export function writeCamClip({ ra0, dec0, fovX = 70, width = 640, height = 360, fps = 8, frames = 120,
  dotFrom = 60, dotTo = 105, start = [140, 110], step = [4, 2], amp = 170, dir } = {}) {
  const camera = { ra0, dec0, fovX, width, height };
  const sky = renderSky({ ...camera, magLimit: 5.0, seed: 7 });
  const folder = dir || fs.mkdtempSync(path.join(os.tmpdir(), 'hc-e2e-clip-'));
  const file = path.join(folder, 'sky.y4m');
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, `YUV4MPEG2 W${width} H${height} F${fps}:1 Ip A1:1 C420jpeg\n`);
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128);
  const dotPath = [];
  for (let i = 0; i < frames; i++) {
    const y = Buffer.from(sky.px);
    if (i >= dotFrom && i <= dotTo) {
      const cx = start[0] + step[0] * (i - dotFrom);
      const cy = start[1] + step[1] * (i - dotFrom);
      dotPath.push([cx, cy]);
      for (let yy = Math.max(0, Math.floor(cy - 6)); yy <= Math.min(height - 1, Math.ceil(cy + 6)); yy++) {
        for (let xx = Math.max(0, Math.floor(cx - 6)); xx <= Math.min(width - 1, Math.ceil(cx + 6)); xx++) {
          const v = y[yy * width + xx] + amp * Math.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * 1.6 * 1.6));
          y[yy * width + xx] = Math.min(255, Math.round(v));
        }
      }
    }
    fs.writeSync(fd, 'FRAME\n');
    fs.writeSync(fd, y);
    fs.writeSync(fd, chroma);
  }
  fs.closeSync(fd);
  return {
    file, folder, camera, dotPath, stars: sky.stars.length,
    remove: () => fs.rmSync(folder, { recursive: true, force: true }),
  };
}

/** Chromium's switches for a fake camera playing the clip, with no permission prompt. */
export function fakeCameraArgs(file) {
  return ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${file}`];
}
