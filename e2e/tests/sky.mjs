// Star-field photos made for the tests: the embedded catalogue's stars (native/data/stars_v1.bin:
// "HCA1", counts, then RA, Dec, magnitude as little-endian float32 per star) rendered through a
// tangent-plane camera, or an equidistant fisheye (r = f·θ), for a known pointing and field.
// Degrees throughout.
import fs from 'node:fs';
import path from 'node:path';
import { REPO } from './harness.mjs';
import { encodeGreyPng, lcg } from './png.mjs';

let catalogue = null;

export function catalogueStars() {
  if (catalogue) return catalogue;
  const b = fs.readFileSync(path.join(REPO, 'native', 'data', 'stars_v1.bin'));
  if (b.toString('latin1', 0, 4) !== 'HCA1') throw new Error('stars_v1.bin: magic HCA1 absent');
  const n = b.readUInt32LE(4);
  catalogue = [];
  for (let i = 0; i < n; i++) {
    const o = 12 + 12 * i;
    catalogue.push({ ra: b.readFloatLE(o), dec: b.readFloatLE(o + 4), mag: b.readFloatLE(o + 8) });
  }
  return catalogue;
}

const D = Math.PI / 180;

/** Mean sidereal time (degrees) at a Unix time in ms. */
export function gmstDeg(unixMs) {
  const days = (unixMs - 946728000000) / 86400000;
  return (((280.46061837 + 360.98564736629 * days) % 360) + 360) % 360;
}

/**
 * PNG of the sky around (ra0, dec0) with a horizontal field of fovX degrees, north up, east
 * left; stars down to magLimit. A fisheye spreads fovX over the frame's smaller side, the
 * field a circle. Returns { png, stars, px } with the pixel positions drawn and the grey pixels.
 */
export function renderSky({ ra0, dec0, fovX, width, height, magLimit = 5.5, seed = 11, maxStars = Infinity, fisheye = false }) {
  const f = fisheye ? Math.min(width, height) / 2 / ((fovX / 2) * D) : width / 2 / Math.tan((fovX / 2) * D);
  const cx = width / 2;
  const cy = height / 2;
  const drawn = [];
  for (const s of catalogueStars()) {
    if (s.mag > magLimit) continue;
    const a = s.ra * D;
    const d = s.dec * D;
    const a0 = ra0 * D;
    const d0 = dec0 * D;
    const cosc = Math.sin(d0) * Math.sin(d) + Math.cos(d0) * Math.cos(d) * Math.cos(a - a0);
    let x;
    let y;
    if (fisheye) {
      // The angle from the axis and the direction on the sky: r = f·θ along it.
      const theta = Math.acos(Math.max(-1, Math.min(1, cosc)));
      if (theta >= (fovX / 2) * D) continue;
      const ex = Math.cos(d) * Math.sin(a - a0);
      const ey = Math.cos(d0) * Math.sin(d) - Math.sin(d0) * Math.cos(d) * Math.cos(a - a0);
      const n = Math.hypot(ex, ey) || 1;
      x = cx - (f * theta * ex) / n;
      y = cy - (f * theta * ey) / n;
    } else {
      if (cosc <= 0.2) continue;
      const xi = (Math.cos(d) * Math.sin(a - a0)) / cosc;
      const eta = (Math.cos(d0) * Math.sin(d) - Math.sin(d0) * Math.cos(d) * Math.cos(a - a0)) / cosc;
      x = cx - xi * f; // east to the left, as seen on the sky
      y = cy - eta * f;
    }
    if (x < 6 || y < 6 || x > width - 7 || y > height - 7) continue;
    drawn.push({ x, y, mag: s.mag });
  }
  drawn.sort((p, q) => p.mag - q.mag);
  const stars = drawn.slice(0, maxStars);
  const rnd = lcg(seed);
  const img = new Float32Array(width * height);
  for (let i = 0; i < img.length; i++) img[i] = 14 + (rnd() - 0.5) * 6;
  const sigma = 1.4;
  for (const s of stars) {
    const amp = Math.min(230, 28 * Math.pow(2.512, magLimit - s.mag));
    for (let y = Math.max(0, Math.floor(s.y - 7)); y <= Math.min(height - 1, Math.ceil(s.y + 7)); y++) {
      for (let x = Math.max(0, Math.floor(s.x - 7)); x <= Math.min(width - 1, Math.ceil(s.x + 7)); x++) {
        img[y * width + x] += amp * Math.exp(-((x - s.x) ** 2 + (y - s.y) ** 2) / (2 * sigma * sigma));
      }
    }
  }
  const px = new Uint8Array(width * height);
  for (let i = 0; i < px.length; i++) px[i] = Math.max(0, Math.min(255, Math.round(img[i])));
  return { png: encodeGreyPng(width, height, px), stars, pixels: px, px };
}
