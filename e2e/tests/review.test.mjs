// The morning review of a seeded night: cards and their counter-checks (passes, aircraft, the
// active shower from the native radiant table), the HTML export through the save dialog, the
// publication (the native command answered at the bridge), and a full local storage.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal } from './harness.mjs';

const T = (hms) => Date.parse(`2026-12-16T${hms}Z`);
const PASS = { name: 'ISS <b>&', start_utc: '2026-12-16T21:00:00+00:00', end_utc: '2026-12-16T21:10:00+00:00', az_start: 200, az_end: 300, max_el: 60 };

function ev(id, cls, start, extra = {}) {
  return {
    id, class: cls, label: `Verdict ${id} <i>`, start_ms: 1000 * id, end_ms: 1000 * id + 4000, duration_s: 4, deg_per_s_estimate: 1.5,
    straightness: 0.98, n_points: 12, points: [[0, 10, 10, 50], [100, 20, 12, 50]], blink: { periodic: false },
    abs_start: start, abs_end: start + 4000, seg_width: 640, seg_height: 360, ...extra,
  };
}

/** 55 events: five with counter-checks, then 50 fixed sources (reviewed last). */
function seededNight() {
  const events = [
    ev(1, 'satellite', T('21:05:00'), { azel: { az: 250, el: 40, ra: 1, dec: 2, anchor_age_s: 60 } }), // time and direction
    ev(2, 'satellite', T('21:04:00'), { azel: { az: 60, el: 40, ra: 1, dec: 2, anchor_age_s: 60 } }), // in time, elsewhere
    ev(3, 'a_revoir', T('21:30:00'), { azel: { az: 104, el: 12, ra: 1, dec: 2, anchor_age_s: 60 } }), // aircraft within 15°
    ev(4, 'meteore', T('21:40:00'), { azel: { az: 80, el: 40, ra: 1, dec: 2, anchor_age_s: 60 } }),
    ev(5, 'satellite', T('21:02:00')), // no direction
  ];
  for (let i = 0; i < 50; i++) events.push(ev(10 + i, 'fixe', T('20:00:00') + i * 60000));
  return {
    started: T('19:50:00'), events, snapshots: [{ t: T('21:31:00'), blobs: 2, jpg: 'data:image/jpeg;base64,AAAA' }], frames: 12345, segments: 4,
    passes: [PASS], anchor: { sol: { solved: true, residual_arcmin: 2.34 }, at: T('21:00:00'), tried: T('21:00:00') },
    aircraft: [
      { t: T('21:28:00'), list: [{ c: 'AFR123', az: 100, el: 10, d: 30, alt: 9000.4 }] },
      { t: T('21:32:00'), list: [{ c: 'AFR123', az: 106, el: 14, d: 20, alt: 9500.6 }] },
    ],
  };
}

async function reviewSession(t, extraStorage = {}) {
  const s = await session(t, {
    storage: { hc_welcome_v1: '1', hc_night_v1: JSON.stringify(seededNight()), hc_station_gps_v1: '44.03, 3.36', ...extraStorage },
  });
  await s.page.goto(s.app.address);
  await s.page.click('[data-nav="video"]');
  await s.page.waitForSelector('#cam-review:not(.hidden)');
  await s.page.waitForFunction(() => document.querySelectorAll('#cam-events > *').length > 40);
  return s;
}

const cardOf = (page, id) => page.$eval(`#cam-events [data-event-id="${id}"]`, (c) => Array.from(c.children).map((x) => x.textContent));

test('the aircraft counter-check: a plane 20° from the event is no match, in the card and the export', async (t) => {
  // AFR123 sits at az 103°, el 12° at the event's middle (between its two snapshots).
  const n = seededNight();
  const e3 = n.events.find((e) => e.id === 3);
  e3.azel = { ...e3.azel, az: 123, el: 12 };
  const s = await reviewSession(t, { hc_night_v1: JSON.stringify(n) });
  const { page, app, errors } = s;
  const c3 = await cardOf(page, 3);
  assert.ok(c3.includes('✈️ Contre-enquête avions : 1 avion en vol à cette heure, aucun dans cette direction.'), c3.join('\n'));
  assert.ok(!c3.some((x) => x.includes('AFR123')), c3.join('\n'));
  const target = path.join(app.home, 'Documents', 'nuit.html');
  await app.queueSave(target);
  await page.click('#btn-night-export');
  await page.waitForFunction(() => /Revue du matin exportée/.test(document.getElementById('event-log').textContent));
  const html = fs.readFileSync(target, 'utf8');
  assert.ok(!html.includes('AFR123'), 'no aircraft named for an event 20° away');
  assert.deepEqual(errors, []);
});

test('review of a seeded night: 40 cards, counter-checks, export of all 55', async (t) => {
  const s = await reviewSession(t);
  const { page, app, errors } = s;
  assert.match(await page.textContent('#cam-review-summary'), /^Nuit du 16\/12\/2026 20:50:00 — 12\s345 images, 4 segments\. 3 satellites probables · 1 signal à revoir · 1 météore probable · 50 sources fixes$/);
  assert.equal(await page.$$eval('#cam-events [data-event-id]', (c) => c.length), 40);
  const last = await page.$eval('#cam-events', (l) => l.lastElementChild.textContent);
  assert.equal(last, '… et 15 autres (dans l\'export HTML).');
  // Review order: a_revoir, meteore, then the satellites in night order, then the fixed sources.
  const ids = await page.$$eval('#cam-events [data-event-id]', (c) => c.slice(0, 6).map((x) => x.getAttribute('data-event-id')));
  assert.deepEqual(ids, ['3', '4', '1', '2', '5', '10']);

  const c1 = await cardOf(page, 1);
  assert.match(c1[1], /^🕐 22:05:00 → 22:05:04$/);
  const green = c1.find((x) => x.startsWith('🛰️'));
  assert.equal(green, '🛰️ Contre-enquête : ISS <b>& passait à cette heure ET dans cette direction (az observé 250°, attendu ~250°) — compatible ne veut pas dire confirmé.');
  assert.ok(c1.includes('📍 az 250.0° · él 40.0° (mesurés par ancrage ciel)'));
  const c2 = await cardOf(page, 2);
  assert.ok(c2.includes('🛰️ Contre-enquête : ISS <b>& passait à cette heure mais AILLEURS dans le ciel (az observé 60°, attendu ~240°) — l\'événement reste à expliquer.'), c2.join('\n'));
  const c3 = await cardOf(page, 3);
  assert.ok(c3.includes('✈️ Contre-enquête avions : AFR123 était dans cette direction (az 103°, altitude 9501 m, position ±2 min) — explication très probable.'), c3.join('\n'));
  assert.ok(c3.includes('🛰️ Contre-enquête : aucun passage de satellite brillant connu à cette heure — événement à recouper.'));
  const c4 = await cardOf(page, 4);
  const shower = c4.find((x) => x.startsWith('☄️'));
  assert.match(shower, /^☄️ Essaim actif : Géminides \(autour du pic !\) — radiant à \d+° de hauteur, az \d+° · (l'événement est à \d+° du radiant : compatible Géminides|événement loin du radiant \(\d+°\))\.$/);
  const c5 = await cardOf(page, 5);
  assert.ok(c5.includes('🛰️ Contre-enquête : ISS <b>& passait à cette heure (culmine 60°, azimut 200°→300°) — compatible ne veut pas dire confirmé.'), c5.join('\n'));
  // Names and labels reach the cards as text, never as markup.
  assert.equal(await page.$$eval('#cam-events b b, #cam-events i', (x) => x.length), 0);

  // The export lists all 55 events by time, with the names escaped.
  const target = path.join(app.home, 'Documents', 'nuit.html');
  await app.queueSave(target);
  await page.click('#btn-night-export');
  await page.waitForFunction(() => /Revue du matin exportée/.test(document.getElementById('event-log').textContent));
  const html = fs.readFileSync(target, 'utf8');
  const rows = html.match(/<tr><td>\d\d:\d\d:\d\d<\/td>/g);
  assert.equal(rows.length, 55);
  const times = rows.map((r) => r.slice(8, 16));
  assert.deepEqual(times, times.slice().sort());
  assert.ok(html.includes('ISS &lt;b&gt;&amp; <em>(heure + direction)</em>'));
  assert.ok(html.includes('ISS &lt;b&gt;&amp; <em>(heure seule — ailleurs dans le ciel)</em>'));
  assert.ok(html.includes('✈️ AFR123 dans cette direction'));
  assert.ok(!html.includes('<b>&'));
  assert.ok(html.includes('Verdict 1 &lt;i&gt;'));
  assert.ok(html.includes('résidu 2.3′'));
  assert.ok(html.includes('<title>Revue du matin — nuit du 16/12/2026</title>'));
  const log = await app.shellLog();
  assert.ok(JSON.stringify(log).includes('corvada-nuit-2026-12-16.html'), JSON.stringify(log));
  assert.deepEqual(errors, []);
});

test('publication: rounded position, at most 12 events by rank, a refusal sends nothing', async (t) => {
  const s = await reviewSession(t);
  const { page, dialogs } = s;
  const sent = [];
  await s.context.route('**/ipc/publish_night', (route) => {
    sent.push(route.request().postDataJSON());
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, page: 'http://127.0.0.1:9/nuits/42' }) });
  });
  page.promptAnswer = '  Station des Cévennes 🌌🌌 avec un nom bien trop long pour tenir  ';
  page.confirmAnswer = false;
  await page.click('#btn-night-publish');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(sent.length, 0, 'a refused confirmation sends nothing');
  const confirm = dialogs.find((d) => d.type === 'confirm');
  assert.match(confirm.message, /^Publier cette nuit sur la page publique « Cette nuit au-dessus de chez vous » \?\n\nSera transmis : position ARRONDIE \(44, 3\.4 — jamais l'adresse\), nom de station « Station des Cévennes 🌌🌌 avec un nom bien », /);
  const stored = await page.evaluate(() => localStorage.getItem('hc_station_name'));
  assert.equal(Array.from(stored).length, 40);
  page.confirmAnswer = true;
  await page.click('#btn-night-publish');
  await page.waitForFunction(() => /Nuit publiée/.test(document.getElementById('event-log').textContent));
  assert.equal(dialogs.filter((d) => d.type === 'prompt').length, 1, 'the stored name is not asked again');
  assert.equal(sent.length, 1);
  const r = sent[0].report;
  assert.equal(r.lat, 44);
  assert.equal(r.lon, 3.4);
  assert.equal(r.station, stored);
  assert.equal(r.app_version, '0.45.0');
  assert.equal(r.frames, 12345);
  assert.equal(r.events.length, 12);
  assert.deepEqual(r.events.slice(0, 5).map((e) => e.class), ['a_revoir', 'meteore', 'satellite', 'satellite', 'satellite']);
  assert.equal(r.events[2].sat, 'ISS <b>&');
  assert.equal(r.events[3].sat, undefined);
  assert.equal(r.events[2].azel, 'az 250° él 40°');
  assert.deepEqual(r.counts, { satellite: 3, a_revoir: 1, meteore: 1, fixe: 50 });
  const line = (await journal(page)).find((e) => e.text.startsWith('🌍'));
  assert.equal(line.text, '🌍 Nuit publiée : http://127.0.0.1:9/nuits/42');
});

test('publication: Cancel on the station-name prompt cancels it', async (t) => {
  const s = await reviewSession(t);
  const { page, dialogs, errors } = s;
  const sent = [];
  await s.context.route('**/ipc/publish_night', (route) => {
    sent.push(route.request().postDataJSON());
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, page: 'http://127.0.0.1:9/nuits/42' }) });
  });
  page.promptAnswer = null; // the prompt is dismissed
  await page.click('#btn-night-publish');
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(dialogs.map((d) => d.type), ['prompt']);
  assert.equal(sent.length, 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('hc_station_name')), null);
  assert.ok(!(await journal(page)).some((e) => e.text.startsWith('🌍')));
  assert.deepEqual(errors, []);
});

test('a full local storage drops snapshots, then keeps the night in memory and says so once', async (t) => {
  const s = await session(t, { storage: { hc_welcome_v1: '1' } });
  const { page } = s;
  await page.goto(s.app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  const r = await page.evaluate(async () => {
    const w = await import('/watch.js');
    const big = 'data:image/jpeg;base64,' + 'A'.repeat(400000);
    const n = w.newNight(Date.now());
    for (let i = 0; i < 60; i++) n.snapshots.push({ t: i, blobs: 1, jpg: big });
    for (let i = 0; i < 300; i++) n.events.push({ id: i, class: 'avion', abs_start: i, abs_end: i + 1 });
    w.setNight(n);
    const ok = w.saveNight();
    const stored = JSON.parse(localStorage.getItem('hc_night_v1'));
    // Events alone too large for the storage: nothing fits any more.
    const huge = w.newNight(Date.now());
    huge.events.push({ id: 0, class: 'a_revoir', label: 'x'.repeat(12 * 1024 * 1024) });
    w.setNight(huge);
    const first = w.saveNight();
    huge.events.push({ id: 1, class: 'meteore' });
    const second = w.saveNight();
    const kept = w.night.events.length;
    const logs = Array.from(document.querySelectorAll('#event-log .log-entry')).filter((e) => e.textContent.includes('Nuit non enregistrée : stockage local plein.')).length;
    // Once it fits again, it is written and a later refusal is reported again.
    huge.events[0].label = 'court';
    const third = w.saveNight();
    return { ok, snaps: stored.snapshots.length, events: stored.events.length, first, second, kept, logs, third, after: JSON.parse(localStorage.getItem('hc_night_v1')).events.length };
  });
  assert.equal(r.ok, true);
  assert.ok(r.snaps < 60 && r.snaps > 0, String(r.snaps));
  assert.equal(r.events, 300);
  assert.equal(r.first, false);
  assert.equal(r.second, false);
  assert.equal(r.kept, 2);
  assert.equal(r.logs, 1);
  assert.equal(r.third, true);
  assert.equal(r.after, 2);
});

test('English: the review, its counter-checks and the watch panel read in English', async (t) => {
  const s = await reviewSession(t, { hc_lang: 'en' });
  const { page } = s;
  assert.match(await page.textContent('#cam-review-summary'), /^Night of 16\/12\/2026, 20:50:00 — 12,345 frames, 4 segments\. 3 probable satellites · 1 signal to re-examine · 1 probable meteor · 50 fixed sources$/);
  const c1 = await cardOf(page, 1);
  assert.ok(c1.includes('🛰️ Counter-check: ISS <b>& was passing at that time AND in that direction (observed az 250°, expected ~250°) — compatible does not mean confirmed.'), c1.join('\n'));
  assert.ok(c1.includes('📍 az 250.0° · el 40.0° (measured by sky anchoring)'));
  const c3 = await cardOf(page, 3);
  assert.ok(c3.includes('✈️ Aircraft counter-check: AFR123 was in that direction (az 103°, altitude 9501 m, position ±2 min) — very likely explanation.'), c3.join('\n'));
  assert.equal(await page.$eval('#cam-events', (l) => l.lastElementChild.textContent), '… and 15 more (in the HTML export).');
  const texts = await page.$$eval('.watch-block h2, .watch-block .lead, #btn-cam-open, #cam-review h3, #btn-night-export, #btn-night-publish, #btn-night-clear, .cam-hint, #btn-cam-start, label[title] ', (els) => els.map((e) => e.textContent.trim()));
  assert.deepEqual(texts.slice(0, 3), ['Surveillance station — night watch', 'Plug in a camera. Corvada watches the sky all night.', 'Open the camera']);
  assert.ok(texts.some((x) => x.includes('(power settings)')), texts.join('\n'));
  assert.ok(!texts.some((x) => /Paramètres|réglages|veille|Revue/.test(x)), texts.join('\n'));
  assert.equal(await page.getAttribute('#cam-gps', 'title'), 'Approximate camera position — enables the morning review satellite counter-check');
});
