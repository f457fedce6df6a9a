// Benchmark of the video runner's frame pump in headless Chromium at ×1: a 25 frames/s clip at
// 640×480 and at 1280×720 (a star field with a satellite crossing, VP8/WebM) is stepped through
// frame by frame over the loopback bridge, without a test hook or an intercepted request. Goals: the report counts every frame of the clip,
// and the whole analysis (start to results) takes at most 1.5× the clip's duration. Also timed:
// the page's share of one push (draw, read back, luma), the seek to a frame, and the bridge
// round trip of video_push_frame.
//   node e2e/bench/video_pump.mjs [seconds]    (HC_BUILD_DIR as for the browser tests)
import fs from 'node:fs';
import path from 'node:path';
import { startApp, openBrowser } from '../tests/harness.mjs';
import { encodeWebm, starFieldClip } from '../tests/clips.mjs';

const seconds = Number(process.argv[2]) || 8;
const sizes = [[640, 480], [1280, 720]];
const rows = [];

for (const [width, height] of sizes) {
  const clip = starFieldClip({ width, height, seconds, fps: 25, start: 45, from: [0.2, 0.7], to: [0.6, 0.4], ra0: 80, dec0: 20, fovX: 55 });
  const app = await startApp();
  const browser = await openBrowser({ storage: { hc_welcome_v1: '1' }, intercept: false });
  try {
    const file = path.join(app.home, 'Videos', `bench-${width}x${height}.webm`);
    encodeWebm(clip.frames, width, height, 25, file);
    const { page } = browser;
    await page.goto(app.address);
    await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
    await page.click('[data-nav="video"]');
    await app.queueOpen(file);
    await page.click('#btn-video-pick');
    await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 30000 });
    await page.selectOption('#video-rate', '1');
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
        try {
          return await f(...a);
        } finally {
          window.__bench.calls.push(performance.now() - t);
        }
      };
    });
    const t0 = Date.now();
    await page.click('#btn-video-start');
    await page.waitForFunction(() => !document.getElementById("video-results").classList.contains("hidden"), null, { timeout: 600000, polling: 200 });
    const wall = (Date.now() - t0) / 1000;
    const out = await page.evaluate(async ({ w, h }) => {
      const m = await import('/video.js');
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
      return { frames: m.videoState.videoReport.frames, fileFrames: m.videoState.videoReport.file_frames, mode: m.pumpMode(), pageMs: page, canvasMs,
        callbacks: window.__bench.callbacks, presented: window.__bench.presented,
        callMedian: calls[Math.floor(calls.length / 2)], callP90: calls[Math.floor(calls.length * 0.9)],
        seekMedian: seeks[Math.floor(seeks.length / 2)] || 0, seekP90: seeks[Math.floor(seeks.length * 0.9)] || 0 };
    }, { w: Math.min(width, 1280), h: Math.min(height, 720) });
    rows.push({ size: `${width}×${height}`, clipFrames: clip.frames.length, ...out, wall });
  } finally {
    await browser.close();
    await app.stop();
  }
}

console.log('size        clip  report  share   wall / clip   page ms/frame (canvas)  seek ms (median / p90)  push call ms (median / p90)');
for (const r of rows) {
  const ratio = r.wall / seconds;
  console.log(`${r.size.padEnd(11)} ${String(r.clipFrames).padStart(4)}  ${String(r.frames).padStart(6)}  ${(100 * r.frames / r.clipFrames).toFixed(1).padStart(5)} %  `
    + `${ratio.toFixed(2).padStart(5)} (${r.wall.toFixed(1)} s)  ${r.pageMs.toFixed(1).padStart(13)} (${r.canvasMs.toFixed(1)})  ${r.seekMedian.toFixed(1)} / ${r.seekP90.toFixed(1)}  `
    + `${r.callMedian.toFixed(1)} / ${r.callP90.toFixed(1)}   ${r.mode}${r.frames === r.clipFrames && ratio <= 1.5 ? '' : '   (goal missed: every frame within 1.5× the clip)'}`);
}
