// The night watch on Chromium's fake camera: a Y4M star field with a known pointing and a dot
// crossing it, a fresh element-set cache in the temporary HOME, the network commands answered
// by route interception at the bridge, and the page clock where time matters.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { session, journal } from './harness.mjs';
import { writeCamClip, fakeCameraArgs, pixelToSky, skySep } from './camclip.mjs';
import { gmstDeg } from './sky.mjs';

const T0 = Date.parse('2026-12-16T21:00:00Z');
const GPS = { lat: 44.03, lon: 3.36 };

// Pointing near the zenith of the station at T0 (the clip is a still sky: the test lasts seconds).
function zenithClip() {
  return writeCamClip({ ra0: (gmstDeg(T0) + GPS.lon + 360) % 360, dec0: GPS.lat });
}

async function watchSession(t, { storage = {}, clock = T0, routes = {} } = {}) {
  const clip = zenithClip();
  t.after(() => clip.remove());
  const s = await session(t, { storage: { hc_welcome_v1: '1', ...storage }, args: fakeCameraArgs(clip.file), clock });
  const calls = [];
  s.page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/ipc\/(.+)$/);
    if (m) calls.push(m[1]);
  });
  for (const [cmd, fn] of Object.entries(routes)) {
    await s.context.route(`**/ipc/${cmd}`, fn);
  }
  return { ...s, clip, calls };
}

const texts = async (page) => (await journal(page)).map((e) => e.text);

async function waitJournal(page, re, timeout = 30000) {
  await page.waitForFunction((src) => {
    const r = new RegExp(src);
    return Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => r.test(e.textContent));
  }, re.source, { timeout });
}

async function startWatch(s, gps) {
  const { page, app } = s;
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('[data-nav="video"]');
  await page.click('#btn-cam-open');
  await page.waitForSelector('#cam-panel:not(.hidden)');
  await page.waitForFunction(() => document.getElementById('cam-el').videoWidth > 0);
  if (gps) {
    await page.fill('#cam-gps', gps);
    await page.dispatchEvent('#cam-gps', 'change');
  }
  await page.click('#btn-cam-start');
  await waitJournal(page, /Veille de nuit démarrée/);
}

const hudFrames = (page) => page.$eval('#cam-hud-frames', (e) => parseInt(e.textContent.replace(/\D/g, ''), 10) || 0);

async function waitFrames(page, n, timeout = 60000) {
  await page.waitForFunction((k) => (parseInt(document.getElementById('cam-hud-frames').textContent.replace(/\D/g, ''), 10) || 0) >= k, n, { timeout });
}

test('watch without a station position: hint, frames, events, stored night and armed flag', async (t) => {
  const s = await watchSession(t);
  const { page, calls, errors } = s;
  await startWatch(s, null);
  let j = await texts(page);
  assert.ok(j.some((x) => x.includes('💡 Renseigne la position de la station (lat, lon) pour armer la contre-enquête')), j.join('\n'));
  assert.ok(j.some((x) => /Veille de nuit démarrée \(640×360 à 8 img\/s, segments de 30 min\)\./.test(x)), j.join('\n'));
  const armed = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_watch_armed_v1')));
  assert.equal(armed.on, true);
  assert.equal(armed.marathon, false);
  assert.ok(Math.abs(armed.at - T0) < 120000, String(armed.at));
  // Two full passes of the clip (15 s each): the dot crosses a settled session at least once.
  await waitFrames(page, 260, 90000);
  assert.match(await page.textContent('#cam-hud-engine'), /^(CPU|CUDA)$/);
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  j = await texts(page);
  const done = j.find((x) => x.startsWith('☀️ Veille terminée'));
  const m = done.match(/^☀️ Veille terminée : (\d+) événement\(s\) sur 1 segment\(s\), (\d+) images analysées\.$/);
  assert.ok(m, done);
  assert.ok(Number(m[1]) >= 1, done);
  assert.ok(Number(m[2]) >= 260, done);
  const night = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.deepEqual(Object.keys(night).sort(), ['anchor', 'events', 'frames', 'passes', 'segments', 'snapshots', 'started']);
  assert.ok(night.started <= armed.at && armed.at - night.started < 5000);
  assert.equal(night.segments, 1);
  assert.equal(night.frames, Number(m[2]));
  assert.deepEqual(night.passes, []);
  assert.equal(night.events.length, Number(m[1]));
  for (const e of night.events) {
    assert.ok(e.abs_start >= night.started && e.abs_end >= e.abs_start);
    assert.equal(e.seg_width, 640);
    assert.equal(e.seg_height, 360);
    assert.equal(e.azel, undefined, 'no station position: no direction');
  }
  assert.ok(night.snapshots.length >= 1);
  assert.match(night.snapshots[0].jpg, /^data:image\/jpeg;base64,/);
  assert.ok(night.snapshots[0].blobs > 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('hc_watch_armed_v1')), null);
  // The review shows the night.
  await page.waitForSelector('#cam-review:not(.hidden)');
  assert.match(await page.textContent('#cam-review-summary'), /^Nuit du .* — [\d\s  ]+ images, 1 segment\(s\)\. /);
  assert.ok(!calls.includes('dovrenet_passes'));
  assert.ok(!calls.includes('adsb_snapshot'));
  assert.deepEqual(errors, []);
});
