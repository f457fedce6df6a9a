// Video clips made for the tests: grey frames (from the clip tool of the native tests, or drawn
// here) written as I420 in video range and encoded to VP8 in WebM by GStreamer, through
// native/tests/data/gtk_shell/make_clip.py. A grey plane must be mapped to video range: the
// players take luma 16..235, so full-range grey would reach them unconverted and its dark sky
// would crush to black.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { REPO } from './harness.mjs';
import { lcg } from './png.mjs';
import { renderSky } from './sky.mjs';

const BUILD_DIR = process.env.HC_BUILD_DIR || 'build';
const MAKE_CLIP = path.join(REPO, 'native', 'tests', 'data', 'gtk_shell', 'make_clip.py');
const VIDEO_RANGE = Uint8Array.from({ length: 256 }, (_, v) => Math.round(16 + (219 * v) / 255));

/** I420 bytes of grey frames (each width × height): luma 16 + 219·v/255, chroma 128. */
export function greyToI420(frames, width, height) {
  const ySize = width * height;
  const cSize = (width / 2) * (height / 2);
  const out = Buffer.alloc(frames.length * (ySize + 2 * cSize), 128);
  frames.forEach((f, i) => {
    const o = i * (ySize + 2 * cSize);
    for (let k = 0; k < ySize; k++) out[o + k] = VIDEO_RANGE[f[k]];
  });
  return out;
}

// Test files often write the same clip (several tests of a file, or the files of one run): each
// clip is encoded once, by its frames' bytes, and copied from then on (the encoder's run is most
// of a clip's cost). The copies sit in the run's folder (HC_E2E_CLIPS, made and removed by
// run.mjs), else in a temporary folder of the process removed when it ends.
let clipsDir = null;
function encodedClips() {
  if (!clipsDir) {
    const shared = process.env.HC_E2E_CLIPS;
    if (shared && fs.existsSync(shared)) {
      clipsDir = shared;
    } else {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hc-clips-'));
      process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
      clipsDir = dir;
    }
  }
  return clipsDir;
}

/** Encodes grey frames to `out` (a .webm path) at `fps` frames per second. */
export function encodeWebm(frames, width, height, fps, out) {
  const i420 = greyToI420(frames, width, height);
  const key = crypto.createHash('sha256').update(`${width}x${height}@${fps}:`).update(i420).digest('hex');
  const kept = path.join(encodedClips(), key + '.webm');
  if (fs.existsSync(kept)) {
    fs.copyFileSync(kept, out);
    return out;
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hc-clip-'));
  try {
    const raw = path.join(tmp, 'frames.i420');
    fs.writeFileSync(raw, i420);
    const r = spawnSync('/usr/bin/python3', [MAKE_CLIP, raw, String(width), String(height), String(fps), out], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('make_clip.py: ' + r.stderr + r.stdout);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  // Whole or absent: a process encoding the same clip at the same time renames its own copy.
  const part = `${kept}.${process.pid}`;
  fs.copyFileSync(out, part);
  fs.renameSync(part, kept);
  return out;
}

/** Grey frames of one scenario of the native clip tool (320 × 240, 25 frames/s). */
export function toolClip(scenario, seed = 1) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hc-clip-'));
  try {
    const raw = path.join(tmp, 'clip.raw');
    const r = spawnSync(path.resolve(REPO, BUILD_DIR, 'bench', 'video_clip_raw'), [scenario, raw, String(seed)], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('video_clip_raw: ' + r.stderr);
    const [width, height, n] = r.stdout.trim().split(/\s+/).map(Number);
    const data = fs.readFileSync(raw);
    const frames = [];
    for (let i = 0; i < n; i++) frames.push(data.subarray(i * width * height, (i + 1) * width * height));
    return { width, height, frames, fps: 25 };
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

function addSpot(px, width, height, x, y, amp, sigma = 1.3) {
  for (let yy = Math.max(0, Math.floor(y - 5)); yy <= Math.min(height - 1, Math.ceil(y + 5)); yy++) {
    for (let xx = Math.max(0, Math.floor(x - 5)); xx <= Math.min(width - 1, Math.ceil(x + 5)); xx++) {
      const v = px[yy * width + xx] + amp * Math.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * sigma * sigma));
      px[yy * width + xx] = Math.min(255, Math.round(v));
    }
  }
}

/**
 * A star field at catalogue positions (pointing ra0, dec0, horizontal field fovX) with fresh
 * noise per frame and, when `satellite`, a steady light crossing it from `from` to `to`
 * (fractions of the frame) between frames `start` and the end. `blank` draws no star.
 */
export function starFieldClip({ ra0 = 80, dec0 = 20, fovX = 40, width = 640, height = 480, seconds = 6, fps = 25,
  satellite = true, blank = false, from = [0.15, 0.8], to = [0.85, 0.2], start = 25, magLimit = 6, seed = 5 } = {}) {
  const base = blank
    ? { pixels: new Uint8Array(width * height).fill(14), stars: [] }
    : renderSky({ ra0, dec0, fovX, width, height, magLimit, seed });
  // Fresh noise of ±2 per pixel and frame: lcg(seed + 100)'s draws, taken inline (the clip's
  // longest loop).
  let s = (seed + 100) >>> 0;
  const n = Math.round(seconds * fps);
  const frames = [];
  const bp = base.pixels;
  for (let i = 0; i < n; i++) {
    const px = new Uint8Array(width * height);
    for (let k = 0; k < px.length; k++) {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      px[k] = Math.max(0, Math.min(255, bp[k] + Math.round((s / 4294967296 - 0.5) * 4)));
    }
    if (satellite && i >= start) {
      const f = (i - start) / Math.max(1, n - 1 - start);
      addSpot(px, width, height, width * (from[0] + (to[0] - from[0]) * f), height * (from[1] + (to[1] - from[1]) * f), 120);
    }
    frames.push(px);
  }
  return { width, height, frames, fps, stars: base.stars };
}

/**
 * Twelve fixed stars on 320 × 240, six of them on the middle line, and a dark disc of radius 7
 * sweeping that line from the left at 4 pixels a frame from frame 45 on (25 frames/s): the six
 * go dark one after another, as under a dark object crossing the field.
 */
export function shadowClip({ seed = 3 } = {}) {
  const [width, height, level] = [320, 240, 20];
  const base = new Uint8Array(width * height).fill(level);
  const stars = [[40, 40], [280, 50], [60, 200], [270, 210], [160, 40], [160, 200]];
  for (let k = 0; k < 6; k++) stars.push([80 + 40 * k, 120]);
  for (const [x, y] of stars) addSpot(base, width, height, x, y, 150);
  const rnd = lcg(seed);
  const frames = [];
  for (let i = 0; i < 170; i++) {
    const px = Uint8Array.from(base, (v) => Math.max(0, Math.min(255, v + Math.round((rnd() - 0.5) * 4))));
    const cx = 40 + 4 * (i - 45);
    for (let y = 113; i >= 45 && y <= 127; y++) {
      for (let x = Math.max(0, cx - 7); x <= Math.min(width - 1, cx + 7); x++) {
        if ((x - cx) ** 2 + (y - 120) ** 2 <= 49) px[y * width + x] = level;
      }
    }
    frames.push(px);
  }
  return { width, height, frames, fps: 25 };
}
