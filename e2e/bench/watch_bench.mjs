// Night-watch frame pump benchmark, run by hand (not part of the tests):
//   node bench/watch_bench.mjs [--seconds 60] [--rates 8,15]
// Chromium's fake camera plays a 1280×720 star-field clip; the watch runs at each rate for the
// given time; the page's counters give the share of ticks that pushed a frame (aim: 15 img/s
// reached with ≥ 95 % of ticks pushed), the rate reached, and the mean cost per frame of
// drawing, read-back, luma and the push round trip (a picture copied out of the camera's frame
// counts whole as read-back). Nothing leaves 127.0.0.1.
import os from 'node:os';
import { session } from '../tests/harness.mjs';
import { writeCamClip, fakeCameraArgs } from '../tests/camclip.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}

const seconds = Math.max(5, Math.min(600, Number(arg('--seconds', '60')) || 60));
const rates = String(arg('--rates', '8,15')).split(',').map(Number).filter((r) => [4, 8, 15].includes(r));

async function runRate(fps, clip) {
  // The harness's session wants a test context: a small stand-in that collects the teardown.
  const after = [];
  const t = { after: (fn) => after.push(fn) };
  const s = await session(t, { storage: { hc_welcome_v1: '1' }, args: fakeCameraArgs(clip.file), intercept: false });
  try {
    const { page, app } = s;
    await page.goto(app.address);
    await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
    await page.click('[data-nav="video"]');
    await page.click('#btn-cam-open');
    await page.waitForFunction(() => document.getElementById('cam-el').videoWidth > 0, null, { timeout: 30000 });
    await page.selectOption('#cam-fps', String(fps));
    await page.click('#btn-cam-start');
    await page.waitForFunction(() => /Veille de nuit démarrée/.test(document.getElementById('event-log').textContent));
    // Counters from a clean start, after the first second.
    await new Promise((r) => setTimeout(r, 1000));
    const before = await page.evaluate(async () => ({ ...(await import('/watch.js')).camStats, t: performance.now() }));
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const after2 = await page.evaluate(async () => ({ ...(await import('/watch.js')).camStats, t: performance.now() }));
    await page.click('#btn-cam-stop');
    const d = {};
    for (const k of Object.keys(before)) d[k] = after2[k] - before[k];
    const n = Math.max(1, d.pushed);
    return {
      fps,
      size: await page.evaluate(() => `${document.getElementById('cam-el').videoWidth}×${document.getElementById('cam-el').videoHeight}`),
      ticks: d.ticks,
      pushed: d.pushed,
      dropped: d.dropped,
      pushedShare: d.ticks ? (100 * d.pushed) / d.ticks : 0,
      rate: (1000 * d.pushed) / d.t,
      drawMs: d.drawMs / n,
      readMs: d.readMs / n,
      lumaMs: d.lumaMs / n,
      pushMs: d.pushMs / n,
    };
  } finally {
    for (const fn of after.reverse()) await fn();
  }
}

const clip = writeCamClip({ ra0: 80, dec0: 20, width: 1280, height: 720, fps: 8, frames: 24, dotFrom: 4, dotTo: 20, start: [200, 200], step: [20, 8] });
try {
  console.log(`watch_bench: ${os.cpus().length} cores, fake camera 1280×720, ${seconds} s per rate`);
  for (const fps of rates) {
    const r = await runRate(fps, clip);
    console.log(`${r.fps} img/s (${r.size}): ${r.ticks} ticks, ${r.pushed} pushed (${r.pushedShare.toFixed(1)} %), ${r.dropped} dropped, `
      + `rate ${r.rate.toFixed(2)} img/s; per frame: draw ${r.drawMs.toFixed(2)} ms, read-back ${r.readMs.toFixed(2)} ms, `
      + `luma ${r.lumaMs.toFixed(2)} ms, push round trip ${r.pushMs.toFixed(2)} ms`
      + (r.fps === 15 && (r.pushedShare < 95 || r.rate < 14.25) ? '   (goal missed: 15 img/s, ≥ 95 % pushed)' : ''));
  }
} finally {
  clip.remove();
}
