// Marathon mode and auto-resume on the fake camera, with the page clock at the station's
// dawn and dusk: the dawn stop writes the review and the recap into the folder picked through
// the dialog, the day pause restarts the watch at dusk, a refused folder is a journal error
// that does not stop the pause, and an armed watch resumes at start-up.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { watchSession, texts, waitJournal, startWatch, openCam, waitFrames, hudFrames, chooserRoot } from './watchkit.mjs';

const NIGHT_END = Date.parse('2026-12-17T05:30:00Z');
const unsolved = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ solved: false, n_detected: 0, reason: 'test' }) });
const noPasses = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ passes: [], source: 'local' }) });
const noAircraft = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, reason: '', aircraft: [] }) });
const routes = { solve_luma: unsolved, dovrenet_passes: noPasses, adsb_snapshot: noAircraft };

/** Milliseconds from the page's now to the first minute when the sun is above (or below) alt. */
async function untilSun(page, alt, above) {
  return page.evaluate(async ([a, up]) => {
    const m = await import('/marathon.js');
    const now = Date.now();
    for (let t = now; t < now + 26 * 3600000; t += 60000) {
      const s = m.sunAltitudeDeg(44.03, 3.36, t);
      if (up ? s > a : s < a) return t - now;
    }
    return null;
  }, [alt, above]);
}

const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);

test('marathon: dawn writes the review and the recap, the day pause restarts the watch at dusk', async (t) => {
  const s = await watchSession(t, { clock: NIGHT_END, routes, storage: {} });
  const { page, app } = s;
  const folder = path.join(app.home, 'Documents', 'revues');
  fs.mkdirSync(folder);
  await openCam(s);
  await app.queueOpen(folder);
  await page.click('#btn-marathon-dir');
  await waitJournal(page, /📁 Dossier marathon : /);
  assert.equal(await page.textContent('#marathon-status'), '📁 …' + folder.slice(-28));
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('[data-nav="video"]');
  assert.equal(await page.textContent('#marathon-status'), '📁 …' + folder.slice(-28), 'the folder label is restored at start-up');
  await startWatch(s, '44.03, 3.36', { marathon: true });
  assert.equal(await page.textContent('#marathon-status'), '🌙 nuit en cours');
  assert.equal((await stored(page, 'hc_watch_armed_v1')).marathon, true);
  await waitFrames(page, 40);
  // Something moved (a snapshot is stored), so the night has a review to show.
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('hc_night_v1')).snapshots.length > 0, null, { timeout: 300000 });
  // Sun still low: the first check (immediate) did nothing. Move to two minutes past dawn.
  const toDawn = await untilSun(page, -8, true);
  assert.ok(toDawn > 0 && toDawn < 4 * 3600000, String(toDawn));
  await page.clock.fastForward(toDawn + 120000);
  await waitJournal(page, /🗓️ Récap marathon mis à jour \(marathon-recap\.html\)\./);
  const j = await texts(page);
  assert.ok(j.includes('🌅 Marathon : aube détectée — clôture de la nuit et écriture de la revue du matin.'));
  const written = j.find((x) => x.startsWith('📝 Revue du matin écrite : '));
  const reviewPath = written.slice('📝 Revue du matin écrite : '.length);
  assert.equal(path.dirname(reviewPath), folder);
  assert.equal(path.basename(reviewPath), 'corvada-nuit-2026-12-17.html');
  assert.match(fs.readFileSync(reviewPath, 'utf8'), /☀️ Revue du matin — nuit du 17\/12\/2026/);
  const recap = fs.readFileSync(path.join(folder, 'marathon-recap.html'), 'utf8');
  assert.match(recap, /🏃 Récap marathon — 1 nuit de veille automatique/);
  assert.match(recap, /Aucune récurrence nette pour l&#39;instant|Aucune récurrence nette pour l'instant/);
  const m = await stored(page, 'hc_marathon_v1');
  assert.equal(m.nights.length, 1);
  assert.equal(m.dir, folder);
  assert.ok(m.nights[0].frames >= 40);
  assert.equal(m.nights[0].segments, 1);
  assert.equal(m.nights[0].resumed, 0);
  assert.ok((await stored(page, 'hc_watch_armed_v1')).on, 'the dawn stop stays armed');
  assert.match(await page.textContent('#marathon-status'), /^☀️ pause diurne — reprise vers \d\d:\d\d$/);
  assert.ok(j.some((x) => /^☀️ Marathon : pause diurne, reprise automatique de la veille vers \d\d:\d\d\.$/.test(x)));
  assert.ok(j.some((x) => x.startsWith('☀️ Veille terminée')));
  assert.ok(await page.isVisible('#cam-review'), 'the dawn shows the review');

  // Dusk: the day timer starts a new watch on its own.
  const toDusk = await untilSun(page, -9, false);
  assert.ok(toDusk > 6 * 3600000, String(toDusk));
  await page.clock.fastForward(toDusk + 60000);
  await waitJournal(page, /🌙 Marathon : crépuscule — la veille a redémarré toute seule\./);
  assert.equal(await page.textContent('#marathon-status'), '🌙 nuit en cours');
  const before = await hudFrames(page);
  await waitFrames(page, before + 8);

  // The stored folder is only a hint: a folder the guard refuses is a journal error, and the
  // day pause goes on.
  await page.evaluate(() => {
    const v = JSON.parse(localStorage.getItem('hc_marathon_v1'));
    v.dir = '/etc';
    localStorage.setItem('hc_marathon_v1', JSON.stringify(v));
  });
  const toDawn2 = await untilSun(page, -8, true);
  await page.clock.fastForward(toDawn2 + 120000);
  await waitJournal(page, /Écriture revue marathon : /);
  const j2 = await texts(page);
  assert.match(j2.find((x) => x.startsWith('Écriture revue marathon : ')), /^Écriture revue marathon : Le dossier doit être sous /);
  await page.waitForFunction(() => /^☀️ pause diurne/.test(document.getElementById('marathon-status').textContent));
  assert.equal((await stored(page, 'hc_marathon_v1')).nights.length, 2);
  assert.ok((await stored(page, 'hc_watch_armed_v1')).on);
  assert.ok(!fs.existsSync('/etc/marathon-recap.html'));

  // Unticking the box during the day pause ends the chain: no armed flag, no restart at dusk.
  await page.uncheck('#cam-marathon');
  assert.equal(await page.textContent('#marathon-status'), '—');
  assert.equal(await page.evaluate(() => localStorage.getItem('hc_watch_armed_v1')), null);
  await page.clock.fastForward((await untilSun(page, -9, false)) + 120000);
  // Past dusk: no day check is at work, none is scheduled, so no restart is still to come.
  await page.waitForFunction(async () => (await import('/probes.js')).marathonProbe().dayChecks === 0);
  assert.equal((await page.evaluate(async () => (await import('/probes.js')).marathonProbe())).dayTimer, false);
  assert.equal((await texts(page)).filter((x) => x.startsWith('🌙 Marathon : crépuscule')).length, 1);
});

test('auto-resume: an armed watch under 24 hours resumes the stored night; a 25-hour flag is removed', async (t) => {
  const now = Date.parse('2026-12-16T23:00:00Z');
  const events = [1, 2].map((i) => ({ id: i, class: 'avion', label: 'x', start_ms: 0, end_ms: 1000, abs_start: now - 3600000 * i, abs_end: now - 3600000 * i + 1000, seg_width: 640, seg_height: 360, duration_s: 1 }));
  const nightRec = { started: now - 3 * 3600000, events, snapshots: [], frames: 500, segments: 2, passes: [{ name: 'X', start_utc: 'a', end_utc: 'b' }], anchor: { sol: null, at: 0, tried: 0 } };
  const s = await watchSession(t, {
    clock: now, routes,
    storage: {
      hc_night_v1: JSON.stringify(nightRec),
      hc_watch_armed_v1: JSON.stringify({ on: true, marathon: false, at: now - 2 * 3600000 }),
      hc_station_gps_v1: '44.03, 3.36',
    },
  });
  const { page, app, calls } = s;
  await page.goto(app.address);
  await waitJournal(page, /🔁 La veille était active à la fermeture — reprise automatique…/);
  await waitJournal(page, /🔁 Nuit reprise là où elle s'était arrêtée \(2 événements déjà enregistrés\)\./);
  await waitJournal(page, /Veille de nuit démarrée/);
  const n = await stored(page, 'hc_night_v1');
  assert.equal(n.started, nightRec.started);
  assert.equal(n.resumed, 1);
  assert.equal(n.events.length, 2);
  assert.ok(!calls.includes('dovrenet_passes'), 'a resumed night with passes keeps them');
  assert.ok((await stored(page, 'hc_watch_armed_v1')).at >= now);

  // A 25-hour-old flag: removed at start-up, nothing resumes.
  const s2 = await watchSession(t, {
    clock: now, routes,
    storage: { hc_night_v1: JSON.stringify(nightRec), hc_watch_armed_v1: JSON.stringify({ on: true, marathon: true, at: now - 25 * 3600000 }) },
  });
  await s2.page.goto(s2.app.address);
  await s2.page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await s2.page.waitForFunction(() => localStorage.getItem('hc_watch_armed_v1') === null, null, { timeout: 120000 });
  // The start-up resume has done all it will do: nothing more of it is to come.
  await s2.page.waitForFunction(async () => (await import('/probes.js')).marathonProbe().autoResumeEnded, null, { timeout: 120000 });
  const j = await texts(s2.page);
  assert.ok(!j.some((x) => x.includes('reprise automatique')), j.join('\n'));
  assert.ok(!j.some((x) => x.includes('Veille de nuit démarrée')));
});

test('auto-resume: a marathon flag in daylight enters the day pause; a night over 20 hours old is not resumed', async (t) => {
  const noon = Date.parse('2026-12-17T12:00:00Z');
  const nightRec = { started: noon - 21 * 3600000, events: [{ id: 1, class: 'avion', abs_start: noon - 20 * 3600000, abs_end: noon - 20 * 3600000 + 1000 }], snapshots: [], frames: 5, segments: 1, passes: [], anchor: { sol: null, at: 0, tried: 0 } };
  const storage = (marathon) => ({
    hc_night_v1: JSON.stringify(nightRec),
    hc_watch_armed_v1: JSON.stringify({ on: true, marathon, at: noon - 3600000 }),
    hc_station_gps_v1: '44.03, 3.36',
    hc_marathon_v1: JSON.stringify({ on: false, dir: '', nights: [] }),
  });
  const s = await watchSession(t, { clock: noon, routes, storage: storage(true) });
  await s.page.goto(s.app.address);
  await waitJournal(s.page, /☀️ Marathon : pause diurne, reprise automatique de la veille vers \d\d:\d\d\./);
  assert.equal(await s.page.isChecked('#cam-marathon'), true);
  assert.equal((await stored(s.page, 'hc_marathon_v1')).on, false, 'the stored state is not rewritten');
  assert.match(await s.page.textContent('#marathon-status'), /^☀️ pause diurne — reprise vers \d\d:\d\d$/);
  assert.ok(!(await texts(s.page)).some((x) => x.includes('Veille de nuit démarrée')));

  // Without the marathon the watch starts at once, on a new night: the stored one is 21 hours old.
  const s2 = await watchSession(t, { clock: noon, routes, storage: storage(false) });
  await s2.page.goto(s2.app.address);
  await waitJournal(s2.page, /Veille de nuit démarrée/);
  const n = await stored(s2.page, 'hc_night_v1');
  assert.ok(n.started >= noon);
  assert.equal(n.events.length, 0);
  assert.equal(n.resumed, undefined);
  assert.ok(!(await texts(s2.page)).some((x) => x.startsWith('🔁 Nuit reprise')));
});

test('marathon started by day beside a saved review: it waits for dusk, and the dawn keeps the saved review whole', async (t) => {
  const day = Date.parse('2026-12-17T09:41:00Z');
  const saved = '<!doctype html><title>revue du matin gardée</title>' + 'x'.repeat(72000);
  const s = await watchSession(t, { clock: day, routes, pageDialogs: true, fixtures: { 'Documents/corvada-nuit-2026-12-17.html': saved } });
  const { page, app } = s;
  const folder = path.join(app.home, 'Documents');
  const savedPath = path.join(folder, 'corvada-nuit-2026-12-17.html');
  await openCam(s);
  // The folder picked in the page's own chooser.
  await page.click('#btn-marathon-dir');
  await chooserRoot(page, 'Documents');
  await page.click('#chooser-ok');
  await waitJournal(page, /📁 Dossier marathon : /);
  assert.ok((await texts(page)).includes('📁 Dossier marathon : ' + folder));
  await page.fill('#cam-gps', '44.03, 3.36');
  await page.dispatchEvent('#cam-gps', 'change');
  await page.check('#cam-marathon');
  await page.click('#btn-cam-start');
  await waitJournal(page, /☀️ Marathon : il fait jour — la veille démarrera d'elle-même au crépuscule\./);
  assert.match(await page.textContent('#marathon-status'), /^☀️ pause diurne — reprise vers \d\d:\d\d$/);
  let j = await texts(page);
  assert.ok(!j.some((x) => x.startsWith('🌙 Veille de nuit démarrée')), j.join('\n'));
  assert.ok(!j.some((x) => x.startsWith('🌅 Marathon : aube détectée')), j.join('\n'));
  assert.equal(await page.isVisible('#btn-cam-start'), true, 'no watch runs by day');
  assert.ok((await stored(page, 'hc_watch_armed_v1')).marathon, 'the day pause is armed');
  // A second click by day changes nothing.
  await page.click('#btn-cam-start');
  assert.equal((await texts(page)).filter((x) => x.startsWith('☀️ Marathon : il fait jour')).length, 1);
  assert.equal(fs.readFileSync(savedPath, 'utf8'), saved);

  // Dusk starts the night; dawn writes its review beside the saved one, under a name of its own.
  await page.clock.fastForward((await untilSun(page, -9, false)) + 60000);
  await waitJournal(page, /🌙 Marathon : crépuscule — la veille a redémarré toute seule\./, 30000);
  await waitFrames(page, (await hudFrames(page)) + 8);
  await page.clock.fastForward((await untilSun(page, -8, true)) + 120000);
  await waitJournal(page, /🗓️ Récap marathon mis à jour \(marathon-recap\.html\)\./, 30000);
  j = await texts(page);
  const written = j.find((x) => x.startsWith('📝 Revue du matin écrite : ')).slice('📝 Revue du matin écrite : '.length);
  assert.equal(written, path.join(folder, 'corvada-nuit-2026-12-17-2.html'));
  assert.match(fs.readFileSync(written, 'utf8'), /☀️ Revue du matin — nuit du 17\/12\/2026/);
  assert.equal(fs.readFileSync(savedPath, 'utf8'), saved, 'the saved review is intact');
  assert.equal((await stored(page, 'hc_marathon_v1')).nights.length, 1);
});
