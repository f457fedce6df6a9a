// Synthetic cosmos frames for the lab's tests: the binary layout the simulation sends
// (344-byte header, then 8 bytes a particle: i16 x, y, z at 32766 full scale, u8 speed, u8
// group), and route stubs that answer the lab's four commands at the bridge's /ipc/ route.
import { lcg } from './png.mjs';

export const HEADER = 344;
export const MAGIC = 0x4d534f43;

/**
 * A frame. `particles` is a list of [x, y, z (kpc), speed byte, group byte]; positions are
 * packed as the simulation packs them (trunc(clamp(x/scale) × 32766)).
 */
export function buildFrame({
  magic = MAGIC, time = 0, kernelMs = 0, scale = 60, vmax = 0.45, nGal = 1, centers = [], rcRmax = 22,
  rc = [], rogueIndex = -1, particles = [], n = particles.length,
} = {}) {
  const buf = Buffer.alloc(HEADER + 8 * particles.length);
  buf.writeUInt32LE(magic >>> 0, 0);
  buf.writeUInt32LE(n, 4);
  buf.writeFloatLE(time, 8);
  buf.writeFloatLE(kernelMs, 12);
  buf.writeFloatLE(scale, 16);
  buf.writeFloatLE(vmax, 20);
  buf.writeUInt32LE(nGal, 24);
  for (let g = 0; g < 4; g++) {
    const c = centers[g] || [0, 0, 0];
    for (let k = 0; k < 3; k++) buf.writeFloatLE(c[k], 28 + 12 * g + 4 * k);
  }
  buf.writeUInt32LE(64, 76);
  buf.writeFloatLE(rcRmax, 80);
  for (let b = 0; b < 64; b++) buf.writeFloatLE(rc[b] || 0, 84 + 4 * b);
  buf.writeInt32LE(rogueIndex, 340);
  const pack = (v) => Math.trunc(Math.max(-1, Math.min(1, v / scale)) * 32766);
  particles.forEach(([x, y, z, speed, group], i) => {
    const o = HEADER + 8 * i;
    buf.writeInt16LE(pack(x), o);
    buf.writeInt16LE(pack(y), o + 2);
    buf.writeInt16LE(pack(z), o + 4);
    buf[o + 6] = speed;
    buf[o + 7] = group;
  });
  return buf;
}

/** A flat exponential disk of `n` stars around the origin (scale length 4 kpc), inner and
 *  outer disk groups, a bulge in the middle. */
export function diskParticles(n, seed = 3) {
  const rnd = lcg(seed);
  const out = new Array(n);
  for (let i = 0; i < n; i++) {
    const r = -4 * Math.log(1 - rnd() * 0.999);
    const a = rnd() * Math.PI * 2;
    const bulge = i % 10 === 0;
    const rr = bulge ? r * 0.15 : r;
    const z = (rnd() - 0.5) * (bulge ? 1.2 : 0.4);
    out[i] = [rr * Math.cos(a), z, rr * Math.sin(a), Math.min(255, Math.floor(rnd() * 255)), bulge ? 2 : rr > 8.8 ? 0 : 1];
  }
  return out;
}
