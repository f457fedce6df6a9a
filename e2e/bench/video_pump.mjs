// Benchmark of the video runner's frame pump in headless Chromium: a 25 frames/s clip at
// 640×480 and at 1280×720 (a star field with a satellite crossing, VP8/WebM, a keyframe every
// second) at ×1, and the shared meteor-camera clip re-encoded by GStreamer's VP8 encoder with its
// default settings (a keyframe every 128 frames, so 2 in its 201 frames) at ×1 and ×2, over the
// loopback bridge, without a test hook or an intercepted request. Goals: the report counts every
// frame of the clip, the whole analysis (start to results) takes at most 1.5× the clip's duration
// at ×1 on a quiet machine, and ×2 is faster than ×1 where the engine pushes faster than the
// clip's rate. Also timed: the page's share of one push (draw, read back, luma), the seeks the
// pump made and their time, and the bridge round trip of video_push_frame.
//   node e2e/bench/video_pump.mjs [seconds]    (HC_BUILD_DIR as for the browser tests;
//   HC_TESTDATA_DIR for the shared data, default ../shared/testdata beside the checkout)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { REPO, startApp, openBrowser } from '../tests/harness.mjs';
import { encodeWebm, starFieldClip } from '../tests/clips.mjs';

const seconds = Number(process.argv[2]) || 8;
const sizes = [[640, 480], [1280, 720]];
const rows = [];
const TESTDATA = process.env.HC_TESTDATA_DIR || path.join(REPO, '..', 'shared', 'testdata');
const REAL_CLIP = path.join(TESTDATA, 'realvideo', 'vid01_rms_cz0003_meteor_20210307.mp4');

// The shared clip as a user's default export would make it: VP8 with the encoder's defaults.
function defaultEncodedRealClip(out) {
  if (!fs.existsSync(REAL_CLIP)) return `no shared clip at ${REAL_CLIP}`;
  const r = spawnSync('gst-launch-1.0', ['-q', 'filesrc', `location=${REAL_CLIP}`, '!', 'decodebin', '!', 'videoconvert', '!', 'vp8enc', '!', 'webmmux', '!',
    'filesink', `location=${out}`], { encoding: 'utf8' });
  if (r.error || r.status !== 0) return `gst-launch-1.0 could not re-encode the shared clip: ${r.error ? r.error.message : r.stderr}`;
  return null;
}

const cases = sizes.map(([width, height]) => ({ width, height, rate: '1', name: `bench-${width}x${height}.webm`,
  make(file) {
    const clip = starFieldClip({ width, height, seconds, fps: 25, start: 45, from: [0.2, 0.7], to: [0.6, 0.4], ra0: 80, dec0: 20, fovX: 55 });
    encodeWebm(clip.frames, width, height, 25, file);
    return { frames: clip.frames.length, seconds };
  } }));
for (const rate of ['1', '2']) {
  cases.push({ width: 1280, height: 720, rate, name: 'meteor-default.webm', real: true,
    make(file) {
      const why = defaultEncodedRealClip(file);
      if (why) return { skip: why };
      return { frames: 201, seconds: 201 / 25 };
    } });
}

// HC_BENCH_ONLY=meteor (or 640, 1280) runs the rows whose size or name holds that text.
// HC_BENCH_RATE=1 (or 2) runs the rows at that speed only.
const only = process.env.HC_BENCH_ONLY;
const onlyRate = process.env.HC_BENCH_RATE;
for (const { width, height, rate, name, real, make } of cases.filter((c) => (!only || `${c.width}x${c.height} ${c.name}`.includes(only))
  && (!onlyRate || c.rate === onlyRate))) {
  const app = await startApp();
  const browser = await openBrowser({ storage: { hc_welcome_v1: '1' }, intercept: false });
  try {
    const file = path.join(app.home, 'Videos', name);
    const clip = make(file);
    if (clip.skip) {
      console.log(`skipped ${name}: ${clip.skip}`);
      continue;
    }
    const { page } = browser;
    await page.goto(app.address);
    await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
    await page.click('[data-nav="video"]');
    await app.queueOpen(file);
    await page.click('#btn-video-pick');
    await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 30000 });
    await page.selectOption('#video-rate', rate);
    // The pump's own timings: each push's page share and its bridge call, in the page.
    await page.evaluate(() => {
      const f = window.fetch;
      window.__bench = { calls: [], callbacks: 0, presented: 0, seeks: [] };
      // Each seek's time from the new position to its `seeked`.
      const v = document.getElementById('video-el');
      let asked = 0;
      v.addEventListener('seeking', () => { asked = performance.now(); });
      v.addEventListener('seeked', () => { if (asked) window.__bench.seeks.push(performance.now() - asked); });
      // Counts the per-frame callbacks the player makes, and the frames it says it presented.
      const rvfc = HTMLVideoElement.prototype.requestVideoFrameCallback;
      if (rvfc) {
        HTMLVideoElement.prototype.requestVideoFrameCallback = function (cb) {
          return rvfc.call(this, (now, meta) => {
            window.__bench.callbacks++;
            window.__bench.presented = meta.presentedFrames;
            cb(now, meta);
          });
        };
      }
      window.fetch = async (...a) => {
        if (!String(a[0]).includes('/ipc/video_push_frame')) return f(...a);
        const t = performance.now();
        if (!window.__bench.first) window.__bench.first = t;
        try {
          return await f(...a);
        } finally {
          window.__bench.last = performance.now();
          window.__bench.calls.push(window.__bench.last - t);
        }
      };
    });
    const t0 = Date.now();
    await page.click('#btn-video-start');
    await page.waitForFunction(() => !document.getElementById("video-results").classList.contains("hidden"), null, { timeout: 600000, polling: 200 });
    const wall = (Date.now() - t0) / 1000;
    const out = await page.evaluate(async ({ w, h }) => {
      const m = { ...(await import('/video_state.js')), ...(await import('/video_luma.js')), ...(await import('/probes.js')) };
      const v = document.getElementById('video-el');
      // The page's share of a push (the picture's luma as the pump reads it), measured apart on
      // the same element and size; then the canvas draw and read-back alone, for comparison.
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d', { willReadFrequently: true });
      const luma = new Uint8Array(w * h);
      const n = 30;
      let a = performance.now();
      for (let i = 0; i < n; i++) await m.pictureLuma(v, w, h, g, luma);
      const page = (performance.now() - a) / n;
      a = performance.now();
      for (let i = 0; i < n; i++) {
        g.drawImage(v, 0, 0, w, h);
        m.lumaFromRgba(g.getImageData(0, 0, w, h).data, luma);
      }
      const canvasMs = (performance.now() - a) / n;
      const calls = window.__bench.calls.slice().sort((x, y) => x - y);
      const seeks = window.__bench.seeks.slice().sort((x, y) => x - y);
      const pump = m.pumpReport ? m.pumpReport() : { seeks: window.__bench.seeks.length };
      return { frames: m.videoState.videoReport.frames, fileFrames: m.videoState.videoReport.file_frames, mode: m.pumpMode(), pump, pageMs: page, canvasMs,
        callbacks: window.__bench.callbacks, presented: window.__bench.presented, pushSpan: (window.__bench.last - window.__bench.first) / 1000,
        pushSum: calls.reduce((a, b) => a + b, 0) / 1000,
        callMedian: calls[Math.floor(calls.length / 2)], callP90: calls[Math.floor(calls.length * 0.9)],
        seekMedian: seeks[Math.floor(seeks.length / 2)] || 0, seekP90: seeks[Math.floor(seeks.length * 0.9)] || 0 };
    }, { w: Math.min(width, 1280), h: Math.min(height, 720) });
    rows.push({ size: `${width}×${height}${real ? ' meteor' : ''}`, rate, clipFrames: clip.frames, seconds: clip.seconds, ...out, wall });
  } finally {
    await browser.close();
    await app.stop();
  }
}

console.log('size               speed  clip  report  share   wall / clip   pushes s (sum of calls)  page ms/frame (canvas)  seeks  seek ms (median / p90)  push call ms (median / p90)  pump');
for (const r of rows) {
  const ratio = r.wall / r.seconds;
  const goal = r.frames !== r.clipFrames ? '   (goal missed: every frame)' : r.rate === '1' && ratio > 1.5 ? '   (goal missed: within 1.5× the clip at ×1)' : '';
  console.log(`${r.size.padEnd(18)} ×${r.rate.padEnd(5)} ${String(r.clipFrames).padStart(4)}  ${String(r.frames).padStart(6)}  ${(100 * r.frames / r.clipFrames).toFixed(1).padStart(5)} %  `
    + `${ratio.toFixed(2).padStart(5)} (${r.wall.toFixed(1)} s)  ${r.pushSpan.toFixed(1).padStart(8)} (${r.pushSum.toFixed(1)})  ${r.pageMs.toFixed(1).padStart(13)} (${r.canvasMs.toFixed(1)})  ${String(r.pump.seeks).padStart(5)}  ${r.seekMedian.toFixed(1)} / ${r.seekP90.toFixed(1)}  `
    + `${r.callMedian.toFixed(1)} / ${r.callP90.toFixed(1)}   ${r.mode}${r.pump.rate ? ` (${r.pump.gaps} gaps${r.pump.gaps ? ` at ${r.pump.gapAt.join(', ')}` : ''}, ${r.pump.holds} pauses, ended at ×${r.pump.rate}${r.pump.waitMs !== undefined ? `, engine waited ${(r.pump.waitMs / 1000).toFixed(1)} s` : ''})` : ''}${goal}`);
}
// ×2 against ×1 on the same clip.
const real1 = rows.find((r) => r.size.endsWith('meteor') && r.rate === '1');
const real2 = rows.find((r) => r.size.endsWith('meteor') && r.rate === '2');
if (real1 && real2) console.log(`meteor clip: ×2 takes ${(real2.wall / real1.wall).toFixed(2)} of the ×1 time`);
