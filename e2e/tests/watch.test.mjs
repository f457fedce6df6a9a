// The night watch on Chromium's fake camera: a Y4M star field with a known pointing and a dot
// crossing it, a fresh element-set cache in the temporary HOME, the network commands answered
// by route interception at the bridge, and the page clock where time matters.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { session, until } from './harness.mjs';
import { pixelToSky, skySep } from './camclip.mjs';
import { T0, watchSession, texts, waitJournal, startWatch, openCam, hudFrames, waitFrames } from './watchkit.mjs';
import { englishTexts, htmlTexts, frenchIn } from './english.mjs';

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
  await waitFrames(page, 260);
  assert.match(await page.textContent('#cam-hud-engine'), /^(CPU|CUDA)$/);
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  j = await texts(page);
  const done = j.find((x) => x.startsWith('☀️ Veille terminée'));
  const m = done.match(/^☀️ Veille terminée : (\d+) événements? sur 1 segment, (\d+) images? analysées?\.$/);
  assert.ok(m, done);
  assert.ok(done.includes(Number(m[1]) <= 1 ? `${m[1]} événement ` : `${m[1]} événements `) && done.includes(`${m[2]} images analysées`), done);
  assert.ok(Number(m[1]) >= 1, done);
  assert.ok(Number(m[2]) >= 260, done);
  const night = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.deepEqual(Object.keys(night).sort(), ['anchor', 'events', 'frames', 'offered', 'passes', 'segments', 'snapshots', 'started']);
  // Every analysed frame was offered by the camera; the HUD says how many were offered.
  assert.ok(night.offered >= night.frames, `${night.offered} < ${night.frames}`);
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
  assert.match(await page.textContent('#cam-review-summary'), /^Nuit du .* — [\d\s  ]+ images, 1 segment\. /);
  assert.ok(!calls.includes('dovrenet_passes'));
  assert.ok(!calls.includes('adsb_snapshot'));
  assert.deepEqual(errors, []);
});

const PASS = {
  name: 'ISS <b>&', start_utc: '2026-12-16T21:00:00+00:00', end_utc: '2026-12-16T21:10:00+00:00',
  az_start: 200, az_end: 300, max_el: 60,
};

function fulfillJson(obj) {
  return (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(obj) });
}

const positionRoutes = (bodies) => ({
  dovrenet_passes: (route) => {
    bodies.passes.push(route.request().postDataJSON());
    return fulfillJson({ passes: [PASS], source: 'local', tle_age_h: 3.21 })(route);
  },
  adsb_snapshot: (route) => {
    bodies.adsb.push(route.request().postDataJSON());
    return fulfillJson({ ok: true, reason: '', aircraft: [{ callsign: 'AFR123', az: 100, el: 10, dist_km: 30, alt_m: 9000 }] })(route);
  },
});

// Smallest angular distance of a sky position to the dot's path (consecutive positions joined).
function distanceToPath(clip, p) {
  let best = Infinity;
  const pts = clip.dotPath;
  for (let i = 0; i + 1 < pts.length; i++) {
    for (let k = 0; k <= 10; k++) {
      const x = pts[i][0] + ((pts[i + 1][0] - pts[i][0]) * k) / 10;
      const y = pts[i][1] + ((pts[i + 1][1] - pts[i][1]) * k) / 10;
      best = Math.min(best, skySep(pixelToSky(clip.camera, x, y), p));
    }
  }
  return best;
}

test('watch with a station position: passes once, ADS-B every 5 minutes, station solve and event directions', async (t) => {
  const bodies = { passes: [], adsb: [] };
  const s = await watchSession(t, { routes: positionRoutes(bodies) });
  const { page, calls, clip, errors } = s;
  await startWatch(s, '44.03, 3.36');
  await waitJournal(page, /Contre-enquête armée/);
  let j = await texts(page);
  assert.ok(j.includes('🛰️ Contre-enquête armée : 1 passages (SGP4 local, TLE 3.2 h) sur les 12 prochaines heures.'), j.join('\n'));
  assert.deepEqual(bodies.passes, [{ lat: 44.03, lon: 3.36, hours: 12 }]);
  assert.equal(await page.evaluate(() => localStorage.getItem('hc_station_gps_v1')), '44.03, 3.36');
  await waitJournal(page, /🎯 Ancrage ciel : champ résolu/);
  j = await texts(page);
  const solved = j.find((x) => x.startsWith('🎯 Ancrage ciel'));
  assert.match(solved, /^🎯 Ancrage ciel : champ résolu \(\d+ étoiles, résidu \d+\.\d′, (solide|incertaine)\) — pointage az \d+° él \d+°\.$/);
  assert.match(await page.textContent('#cam-hud-point'), /^🎯 az \d+° él \d+° \(résolu \d\d:\d\d\)$/);
  const el = Number(solved.match(/él (\d+)°/)[1]);
  assert.ok(el > 80, 'the clip points at the zenith: ' + solved);
  assert.equal(bodies.adsb.length, 1);
  assert.deepEqual(bodies.adsb[0], { lat: 44.03, lon: 3.36, radiusKm: 120 });
  await page.clock.fastForward('04:00');
  await waitFrames(page, (await hudFrames(page)) + 16);
  assert.equal(bodies.adsb.length, 1, 'no second poll within 5 minutes');
  await page.clock.fastForward('01:30');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('hc_night_v1')).aircraft.length >= 2, null, { timeout: 120000 });
  assert.equal(bodies.adsb.length, 2);
  await waitFrames(page, 260);
  // The watch asked its passes once; the review then asks those of its events' hours.
  assert.equal(calls.filter((c) => c === 'dovrenet_passes').length, 1);
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  const night = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.equal(night.passes.length, 1);
  assert.ok(night.anchor.sol.solved);
  assert.deepEqual(night.aircraft[0].list, [{ c: 'AFR123', az: 100, el: 10, d: 30, alt: 9000 }]);
  const anchored = night.events.filter((e) => e.azel);
  assert.ok(anchored.length >= 1, JSON.stringify(night.events.map((e) => e.class)));
  for (const e of anchored) {
    const d = distanceToPath(clip, e.azel);
    assert.ok(d < 1, `event at RA ${e.azel.ra} Dec ${e.azel.dec} lies ${d.toFixed(2)}° from the dot's path`);
    assert.ok(e.azel.anchor_age_s >= 0 && e.azel.anchor_age_s < 2700);
    assert.ok(Number.isFinite(e.azel.az) && Number.isFinite(e.azel.el));
  }
  for (const b of bodies.passes.slice(1)) {
    assert.deepEqual(Object.keys(b).sort(), ['fromMs', 'hours', 'lat', 'lon', 'minEl', 'toMs'], JSON.stringify(b));
    assert.equal(b.minEl, 10);
    assert.equal(b.toMs - b.fromMs, 3600000);
  }
  assert.deepEqual(errors, []);
});

test('an unreadable station position refuses the start; a position given during the watch arms the counter-checks', async (t) => {
  const bodies = { passes: [], adsb: [] };
  const s = await watchSession(t, { routes: positionRoutes(bodies) });
  const { page, dialogs, errors } = s;
  await openCam(s);
  // Half a position: not a night without counter-checks, a mistake to mend.
  await page.fill('#cam-gps', '44.03');
  await page.dispatchEvent('#cam-gps', 'change');
  await page.click('#btn-cam-start');
  await until(() => dialogs.some((d) => d.type === 'alert'));
  assert.deepEqual(dialogs.filter((d) => d.type === 'alert').map((d) => d.message),
    ['Position de la station illisible (« 44.03 ») — écris-la « lat, lon », par exemple 44.03, 3.36, ou vide le champ pour veiller sans contre-enquête.']);
  assert.equal(await page.isHidden('#btn-cam-stop'), true);
  assert.ok(!(await texts(page)).some((x) => x.includes('Veille de nuit démarrée')));
  // An empty field: the watch starts and says the counter-checks wait for a position.
  await page.fill('#cam-gps', '');
  await page.dispatchEvent('#cam-gps', 'change');
  await page.click('#btn-cam-start');
  await waitJournal(page, /Veille de nuit démarrée/);
  assert.ok((await texts(page)).some((x) => x.startsWith('💡 Renseigne la position de la station (lat, lon)')));
  assert.deepEqual(bodies.passes, []);
  // The position typed during the watch is taken at once: passes for it, then the aircraft poll.
  await page.fill('#cam-gps', '44,03; 3,36');
  await page.dispatchEvent('#cam-gps', 'change');
  await waitJournal(page, /Contre-enquête armée/);
  const j = await texts(page);
  assert.ok(j.includes('📍 Position de la station prise en compte : 44.03, 3.36.'), j.slice(0, 6).join('\n'));
  assert.deepEqual(bodies.passes, [{ lat: 44.03, lon: 3.36, hours: 12 }]);
  await page.clock.fastForward('05:01');
  await page.waitForFunction(() => (JSON.parse(localStorage.getItem('hc_night_v1')).aircraft || []).length >= 1, null, { timeout: 120000 });
  assert.deepEqual(bodies.adsb[0], { lat: 44.03, lon: 3.36, radiusKm: 120 });
  // The same position again asks nothing more: the change is handled at once (a new position
  // is said in the journal before it is asked for), and no second ask has reached the bridge
  // when the watch has ended.
  const taken = async () => (await texts(page)).filter((x) => x.startsWith('📍 Position de la station prise en compte')).length;
  const said = await taken();
  await page.dispatchEvent('#cam-gps', 'change');
  assert.equal(await taken(), said);
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  assert.equal(bodies.passes.length, 1);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1'))).passes.length, 1);
  assert.deepEqual(errors, []);
});

test('segments: a new session past 30 minutes, a stale solution, a failed push', async (t) => {
  const bodies = { passes: [], adsb: [] };
  let solveUnsolved = false;
  const begins = [];
  const s = await watchSession(t, {
    routes: {
      ...positionRoutes(bodies),
      solve_luma: (route) => (solveUnsolved ? fulfillJson({ solved: false, n_detected: 3, reason: 'nuages' })(route) : route.continue()),
    },
  });
  const { page, calls } = s;
  await s.context.route('**/ipc/video_begin', async (route) => {
    await route.continue();
    begins.push(await page.evaluate(() => Date.now()));
  });
  await startWatch(s, '44.03, 3.36');
  await waitJournal(page, /🎯 Ancrage ciel : champ résolu/);
  solveUnsolved = true;
  await waitFrames(page, 260);
  // Past 30 minutes: the segment is finalised and a new session begins; the solution is 31
  // minutes old and still annotates.
  await page.clock.fastForward('31:00');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('hc_night_v1')).segments === 1, null, { timeout: 120000 });
  assert.equal(calls.filter((c) => c === 'video_finalize').length, 1);
  const firstSeg = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.ok(firstSeg.events.length >= 1);
  assert.ok(firstSeg.events.some((e) => e.azel), 'a 31-minute-old solution annotates');
  await waitFrames(page, (await hudFrames(page)) + 200);
  assert.equal(begins.length, 2);
  // 15 more minutes: the solution is 46 minutes old when the stop finalises the second segment.
  await page.clock.fastForward('15:00');
  await waitFrames(page, (await hudFrames(page)) + 4);
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  const night = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.equal(night.segments, 2);
  const second = night.events.slice(firstSeg.events.length);
  assert.ok(second.length >= 1, 'the dot crossed the second segment');
  for (const e of second) {
    assert.equal(e.azel, undefined, 'a 46-minute-old solution gives no direction');
    const segStart = e.abs_start - e.start_ms;
    assert.ok(Math.abs(segStart - begins[1]) < 2000, `segment start ${segStart} vs begin ${begins[1]}`);
    assert.equal(e.abs_end - e.end_ms, segStart);
    assert.ok(segStart > begins[0] + 30 * 60000);
  }
  for (const e of firstSeg.events) {
    const segStart = e.abs_start - e.start_ms;
    assert.ok(Math.abs(segStart - begins[0]) < 2000, `segment start ${segStart} vs begin ${begins[0]}`);
    assert.ok(segStart < begins[1] - 30 * 60000);
  }
  const j = await texts(page);
  assert.equal(j.filter((x) => x.startsWith('Ancrage ciel : nuages — nouvel essai dans 2 min.')).length, 1, 'an unsolved reply is logged once');

  // A failed push ends the watch at once and leaves it armed.
  await s.context.route('**/ipc/video_push_frame', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'Aucune session vidéo' }));
  await page.click('#btn-cam-start');
  await waitJournal(page, /Veille interrompue : Aucune session vidéo/);
  await page.waitForSelector('#btn-cam-stop.hidden', { state: 'attached' });
  const armed = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_watch_armed_v1')));
  assert.equal(armed.on, true);
  assert.equal((await texts(page)).filter((x) => x.startsWith('☀️ Veille terminée')).length, 1, 'no review after an interruption');
});

test("the tray's start opens the camera quietly and starts the watch in automatic mode", async (t) => {
  const s = await watchSession(t);
  const { page, app, dialogs } = s;
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await app.tray('start');
  await waitJournal(page, /Veille de nuit démarrée/);
  const j = await texts(page);
  assert.ok(j.includes('Tray : démarrage de la veille de nuit…'));
  assert.ok(j.includes('Caméra ouverte — cadre le ciel puis démarre la veille.'));
  assert.ok(await page.isVisible('#cam-panel'));
  assert.ok(await page.isVisible('#btn-cam-stop'));
  await waitFrames(page, 10);
  // A second tray start while watching changes nothing; a marathon without position is refused in the journal.
  await app.tray('start');
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  await page.check('#cam-marathon');
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('hc-start-night-watch', { detail: { auto: true } })));
  await waitJournal(page, /Le mode marathon a besoin de la position de la station/);
  assert.equal(dialogs.filter((d) => d.type === 'alert').length, 0, 'automatic mode never alerts');
});

test('a camera that cannot open: journal error and an alert naming the system settings', async (t) => {
  const s = await session(t, { storage: { hc_welcome_v1: '1' } });
  const { page, app, dialogs } = s;
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  });
  await page.click('[data-nav="video"]');
  await page.click('#btn-cam-open');
  await waitJournal(page, /Caméra inaccessible : /);
  assert.ok((await texts(page)).includes('Caméra inaccessible : Permission denied'));
  const alert = dialogs.find((d) => d.type === 'alert');
  assert.equal(alert.message, "Caméra inaccessible. Vérifie qu'elle n'est pas utilisée par une autre application et que le système autorise l'accès caméra.");
  assert.ok(await page.isHidden('#cam-panel'));
  assert.match(await page.textContent('.cam-hint'), /\(réglages d'alimentation\)/);
});

test('one push in flight: slow pushes drop ticks; a dead camera feed is reacquired by the watchdog', async (t) => {
  let inflight = 0;
  let maxInflight = 0;
  let slow = true;
  const s = await watchSession(t, {
    routes: {
      video_push_frame: async (route) => {
        inflight++;
        maxInflight = Math.max(maxInflight, inflight);
        if (slow) await new Promise((r) => setTimeout(r, 400));
        try {
          await route.continue();
        } finally {
          inflight--;
        }
      },
    },
  });
  const { page } = s;
  await startWatch(s, null);
  await waitFrames(page, 6);
  const stats = await page.evaluate(async () => ({ ...(await import('/watch.js')).camStats }));
  assert.equal(maxInflight, 1);
  assert.ok(stats.dropped >= stats.pushed, JSON.stringify(stats));
  slow = false;
  // The track ends: the next watchdog round (15 s) reacquires the camera and the watch goes on.
  await page.evaluate(() => document.getElementById('cam-el').srcObject.getVideoTracks()[0].stop());
  await page.clock.fastForward('00:16');
  await waitJournal(page, /📵 Flux caméra perdu — tentative de réacquisition…/);
  await waitJournal(page, /✅ Caméra réacquise — la veille continue\./);
  const n = await hudFrames(page);
  await waitFrames(page, n + 8);
  assert.ok(await page.isVisible('#btn-cam-stop'));
});

test('a reload mid-segment loses nothing: the segment is stored as it goes and the resume finalises its session', async (t) => {
  const order = [];
  const track = (name) => (route) => {
    const body = route.request().postData() || '';
    order.push(name === 'video_finalize' && body.includes('"peek":true') ? 'peek' : name);
    return route.continue();
  };
  const s = await watchSession(t, { routes: { video_begin: track('video_begin'), video_finalize: track('video_finalize') } });
  const { page, errors } = s;
  await startWatch(s, null);
  const night = () => page.evaluate(() => JSON.parse(localStorage.getItem('hc_night_v1')));
  // The dot crosses the settled session once per pass of the clip (its frames 60 to 105) and
  // the running segment is stored every 30 s. A busy machine drops ticks and opens the camera
  // late, so the first store holding the dot's event may count fewer frames: wait for a store
  // with the event and the frames of a clip pass up to the dot, however many stores that takes.
  await page.waitForFunction(() => {
    const seg = JSON.parse(localStorage.getItem('hc_night_v1')).seg || {};
    return (seg.events || []).length >= 1 && Number(seg.frames) >= 60;
  }, null, { timeout: 300000 });
  const before = await night();
  assert.equal(before.events.length, 0);
  assert.equal(before.segments, 0);
  assert.equal(before.seg.width, 640);
  // The stored count is the segment's own: never more than the frames the page has pushed.
  const pushed = await hudFrames(page);
  assert.ok(before.seg.frames >= 60 && before.seg.frames <= pushed, `${before.seg.frames} of ${pushed}`);
  for (const e of before.seg.events) assert.ok(e.abs_start >= before.seg.start && e.abs_end >= e.abs_start);
  // The HUD counts the segment's events while it runs.
  const hud = parseInt(await page.textContent('#cam-hud-events'), 10);
  assert.ok(hud >= before.seg.events.length, await page.textContent('#cam-hud-events'));
  assert.deepEqual(order.filter((x) => x !== 'peek'), ['video_begin']);
  assert.ok(order.includes('peek'));

  const mark = order.length;
  await page.reload();
  await waitJournal(page, /🔁 Nuit reprise là où elle s'était arrêtée/);
  await waitJournal(page, /Veille de nuit démarrée/);
  const j = await texts(page);
  const m = j.find((x) => x.startsWith('🔁 Nuit reprise')).match(/\((\d+) événements? déjà enregistrés?\)\.$/);
  assert.ok(Number(m[1]) >= before.seg.events.length, m[0]);
  // The old session was finalised (not peeked) before the new one began.
  assert.deepEqual(order.slice(mark).filter((x) => x !== 'peek'), ['video_finalize', 'video_begin']);
  const after = await night();
  assert.equal(after.started, before.started);
  assert.equal(after.resumed, 1);
  assert.equal(after.segments, 1);
  assert.equal(after.events.length, Number(m[1]));
  assert.ok(after.frames >= before.seg.frames);
  assert.ok(after.seg.start > before.seg.start && after.seg.events.length === 0);
  for (const e of after.events) assert.ok(e.abs_start >= before.seg.start && e.abs_start < after.seg.start);
  assert.equal(parseInt(await page.textContent('#cam-hud-events'), 10), after.events.length);

  await page.click('[data-nav="video"]');
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  const done = (await texts(page)).find((x) => x.startsWith('☀️ Veille terminée'));
  const k = done.match(/^☀️ Veille terminée : (\d+) événements? sur 2 segments, (\d+) images? analysées?\.$/);
  assert.ok(k && Number(k[1]) >= after.events.length, done);
  assert.equal((await night()).seg, undefined);
  assert.deepEqual(errors, []);
});

test('English: the night watch journal, its HUD and the exported morning review read in English', async (t) => {
  const bodies = { passes: [], adsb: [] };
  const s = await watchSession(t, { storage: { hc_lang: 'en' }, routes: positionRoutes(bodies) });
  const { page, app, errors } = s;
  await openCam(s);
  await page.fill('#cam-gps', '44.03, 3.36');
  await page.dispatchEvent('#cam-gps', 'change');
  await page.click('#btn-cam-start');
  await waitJournal(page, /🌙 Night watch started \(640×360 at 8 fps, 30-min segments\)\./);
  await waitJournal(page, /🛰️ Counter-check armed: 1 passes \(local SGP4, TLE 3\.2 h\) over the next 12 hours\./);
  await waitJournal(page, /🎯 Sky anchoring: field solved \(\d+ stars, residual \d+\.\d′, (solid|uncertain)\) — pointing az \d+° el \d+°\./);
  await waitFrames(page, 130);
  const found = new Map();
  for (const x of frenchIn(await englishTexts(page))) found.set(x, 'watch panel');
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Watch finished: (?:1 event|\d+ events) across 1 segment, (?:1 frame|\d+ frames) analyzed\./);
  await page.waitForSelector('#cam-review:not(.hidden)');
  for (const x of frenchIn(await englishTexts(page))) found.set(x, 'morning review');
  const file = path.join(app.home, 'Documents', 'night.html');
  await app.queueSave(file);
  await page.click('#btn-night-export');
  await waitJournal(page, /Morning review exported: /);
  for (const x of frenchIn(htmlTexts(file))) found.set(x, 'night HTML');
  for (const x of frenchIn(await texts(page), [app.home])) found.set(x, 'journal');
  assert.deepEqual(Object.fromEntries(found), {});
  assert.deepEqual(errors, []);
});
