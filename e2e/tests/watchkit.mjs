// Shared steps of the night-watch browser tests: the fake camera's clip pointed at the
// station's zenith, a session with the page clock, journal and HUD waits.
import { session, journal } from './harness.mjs';
import { writeCamClip, fakeCameraArgs } from './camclip.mjs';
import { gmstDeg } from './sky.mjs';

export const T0 = Date.parse('2026-12-16T21:00:00Z');
export const GPS = { lat: 44.03, lon: 3.36 };

// Pointing near the zenith of the station at T0 (the clip is a still sky: the test lasts seconds).
// Written once per test file and read, never written, by its tests: the same clip at the same
// path also lets them share one Chromium (its fake camera is a command-line switch).
let zenith = null;
export function zenithClip() {
  if (!zenith) {
    zenith = writeCamClip({ ra0: (gmstDeg(T0) + GPS.lon + 360) % 360, dec0: GPS.lat });
    process.once('exit', () => zenith.remove());
  }
  return zenith;
}

export async function watchSession(t, { storage = {}, clock = T0, routes = {}, services, fixtures, pageDialogs = false } = {}) {
  const clip = zenithClip();
  const s = await session(t, { storage: { hc_welcome_v1: '1', ...storage }, args: fakeCameraArgs(clip.file), clock, services, fixtures, pageDialogs });
  const calls = [];
  // A peek at the running segment (video_finalize with "peek") is not its finalisation.
  s.page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/ipc\/(.+)$/);
    if (!m) return;
    const peek = m[1] === 'video_finalize' && /"peek":true/.test(r.postData() || '');
    calls.push(peek ? 'video_finalize:peek' : m[1]);
  });
  for (const [cmd, fn] of Object.entries(routes)) {
    await s.context.route(`**/ipc/${cmd}`, fn);
  }
  return { ...s, clip, calls };
}

export const texts = async (page) => (await journal(page)).map((e) => e.text);

export async function waitJournal(page, re, timeout = 30000) {
  await page.waitForFunction((src) => {
    const r = new RegExp(src);
    return Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => r.test(e.textContent));
  }, re.source, { timeout });
}

export async function openCam(s) {
  const { page, app } = s;
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('[data-nav="video"]');
  await page.click('#btn-cam-open');
  await page.waitForSelector('#cam-panel:not(.hidden)');
  await page.waitForFunction(() => document.getElementById('cam-el').videoWidth > 0);
}

/** Loads the page, opens the fake camera, fills the station position and starts the watch. */
export async function startWatch(s, gps, { marathon = false, before } = {}) {
  const { page } = s;
  await openCam(s);
  if (before) await before();
  if (gps) {
    await page.fill('#cam-gps', gps);
    await page.dispatchEvent('#cam-gps', 'change');
  }
  if (marathon) await page.check('#cam-marathon');
  await page.click('#btn-cam-start');
  await waitJournal(page, /Veille de nuit démarrée/);
}

export const hudFrames = (page) => page.$eval('#cam-hud-frames', (e) => parseInt(e.textContent.replace(/\D/g, ''), 10) || 0);

// A live camera feed under load delivers its frames late: five minutes at most.
export async function waitFrames(page, n, timeout = 300000) {
  await page.waitForFunction((k) => (parseInt(document.getElementById('cam-hud-frames').textContent.replace(/\D/g, ''), 10) || 0) >= k, n, { timeout });
}

/** Opens a user folder in the page's own chooser (already shown) and waits for its listing. */
export async function chooserRoot(page, label) {
  await page.waitForSelector('#chooser');
  // A save form may open in the folder of the last save: the roots are beside it all the same.
  await page.waitForFunction(() => document.querySelector('#chooser .chooser-crumb')?.textContent === 'Dossiers');
  await page.click(`#chooser .chooser-root >> text=${label}`);
  await page.waitForFunction((l) => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === 'Dossiers › ' + l, label);
  await page.waitForSelector('#chooser-list .chooser-entry, #chooser-list .chooser-empty');
}
