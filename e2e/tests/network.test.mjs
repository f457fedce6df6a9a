// The network panel through the loopback bridge against a fake maker service: the status rows,
// the registration (refused without a real position), the instructions, the version line read
// by the page itself, the sharing of a case file and the network triangulation with its full
// track and fall zone.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { session, journal, waitJournal, screenshot, until } from './harness.mjs';
import { makerService, meteorTracks, candidate, f32text } from './maker.mjs';
import { englishTexts, frenchIn } from './english.mjs';

const STATION = { hc_station_gps_v1: '45.1880, 5.7245' };

async function networkSession(t, { storage = {}, maker = {} } = {}) {
  const fake = await makerService(maker);
  const s = await session(t, { storage: { hc_welcome_v1: '1', ...storage }, services: { web: fake.origin } });
  t.after(() => fake.close());
  await s.load(s.app);
  await s.page.click('[data-nav="reseau"]');
  return { ...s, fake, host: new URL(fake.origin).host };
}


const rows = (page) => page.evaluate(() => Object.fromEntries(['status', 'node', 'sync', 'events', 'appver']
  .map((k) => [k, document.getElementById('dovrenet-' + k).textContent])));

test('network panel: initial rows, no registration without a position, then "<system> + <shell>" registered', async (t) => {
  const { page, fake, host, errors } = await networkSession(t);
  assert.deepEqual(await rows(page), { status: 'Non connecté', node: 'En attente', sync: 'Jamais', events: '0', appver: '—' });
  assert.equal((await page.textContent('#site-commands')).trim(), 'Aucune commande reçue.');
  const sub = (await page.textContent('#network-panel > p.muted')).replace(/\s+/g, ' ').trim();
  assert.equal(sub, `Partage volontaire des meilleurs dossiers vers ${host}. Aucun envoi automatique.`);
  assert.equal((await page.textContent('#triangulation-results')).trim(),
    `Pas encore de recherche. Les visées viennent des stations témoin mobiles (${host}/temoin).`);

  await page.click('#btn-dovrenet-connect');
  const refused = await waitJournal(page, (e) => e.text.startsWith('Dovrenet a besoin'));
  assert.equal(refused.text, "Dovrenet a besoin de la position de la station (lat, lon) — renseigne-la dans l'onglet Vidéo, ou dans le dossier témoin. Rien n'est envoyé à Paris par défaut.");
  assert.match(refused.cls, /\berror\b/);
  assert.equal(await page.textContent('#dovrenet-status'), 'Non connecté');
  assert.deepEqual(fake.received.filter((r) => r.path.startsWith('/api/')), [], 'nothing reaches the service');

  await page.evaluate(() => localStorage.setItem('hc_station_gps_v1', '45.1880, 5.7245'));
  // A refusal whose body is markup: shown as text in the journal, and the station stays out.
  const evil = '<img src=x onerror="window.__pwned=1">';
  Object.assign(fake.state, { registerStatus: 400, registerBody: evil });
  await page.click('#btn-dovrenet-connect');
  const failed = await waitJournal(page, (e) => e.text.startsWith('Connexion Halvorn impossible'));
  assert.equal(failed.text, 'Connexion Halvorn impossible : register failed: ' + evil);
  assert.equal(await page.$$eval('#event-log img', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.textContent('#dovrenet-status'), 'Non connecté');
  fake.state.registerStatus = 200;
  await page.click('#btn-dovrenet-connect');
  await page.waitForFunction(() => document.getElementById('dovrenet-status').textContent === 'Connecté');
  const r = await rows(page);
  assert.equal(r.node, fake.state.cameraId.slice(0, 18));
  assert.match(r.sync, /^\d\d:\d\d:\d\d$/);
  const reg = fake.on('/api/dovrenet/cameras/register');
  assert.equal(reg.length, 2, 'the refused registration, then this one');
  assert.deepEqual(reg[1].body, { label: 'Linux + loopback Corvada v0.45 Lumivard', latitude: 45.188, longitude: 5.7245, camera_type: 'desktop_cuda_corvada' });
  assert.doesNotMatch(reg[1].body.label, /Windows/);
  assert.equal((await journal(page))[0].text, 'Connecté à Halvorn en tant que station : ' + fake.state.cameraId);
  await page.click('#btn-dovrenet-connect');
  await waitJournal(page, (e) => e.text === 'Dovrenet déjà actif.');
  assert.equal(fake.on('/api/dovrenet/cameras/register').length, 2);
  assert.deepEqual(errors, []);
  await screenshot(page, 'network-connected.png');
});

test('instructions: the first 8 of 10 keys as text, none for {}; the version line by the page\'s own uncached request', async (t) => {
  // Ten keys (the program's reply keeps them sorted), one of them markup, values of markup and
  // a long object.
  const config = { k0: 'v0', 'k1<i>x</i>': '<img src=x onerror="window.__pwned=1">' };
  config.k2 = { seuils: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], texte: 'long', zone: 'alpes' };
  for (let i = 3; i < 10; i++) config['k' + i] = 'v' + i;
  const { page, fake, host, errors } = await networkSession(t, { storage: STATION, maker: { config, version: { version: 0.46 } } });

  await page.click('#btn-fetch-config');
  await waitJournal(page, (e) => e.text === 'Consignes réseau reçues.');
  const items = await page.$$eval('#site-commands li', (els) => els.map((e) => ({ text: e.textContent, bold: e.querySelector('b')?.textContent })));
  assert.equal(items.length, 8);
  assert.deepEqual(items.map((i) => i.text.split(' ')[0]), ['k0', 'k1<i>x</i>', 'k2', 'k3', 'k4', 'k5', 'k6', 'k7']);
  assert.equal(items[1].text, 'k1<i>x</i> <img src=x onerror="window.__pwned=1">');
  assert.equal(items[1].bold, '<img src=x onerror="window.__pwned=1">');
  assert.equal(items[2].bold, JSON.stringify(config.k2).slice(0, 60));
  assert.equal(await page.$$eval('#site-commands img, #site-commands i', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The version line: a number in place of a text leaves it alone; then 0.46.0, 0.45.0, 0.5.0.
  // The page's own requests carry its origin (the program's update check at start does not).
  const pageAsked = () => fake.on('/telechargements/version.json').filter((r) => r.headers.origin);
  const waitVersionRequests = async (n) => {
    await until(() => pageAsked().length >= n);
    await page.waitForTimeout(300);
  };
  await waitVersionRequests(1);
  assert.equal(await page.textContent('#dovrenet-appver'), '—');
  // An answer the page may not read (no CORS header) fails as silently as any other.
  Object.assign(fake.state, { version: { version: '0.46.0' }, versionCors: false });
  await page.click('#btn-fetch-config');
  await waitVersionRequests(2);
  assert.equal(await page.textContent('#dovrenet-appver'), '—');
  assert.ok(!(await journal(page)).some((e) => /version/i.test(e.text)));
  fake.state.versionCors = true;
  const cases = [
    ['0.46.0', `0.45.0 → 0.46.0 disponible sur ${host}/corvada`],
    ['0.45.0', '0.45.0 — à jour'],
    ['0.5.0', '0.45.0 — à jour'],
  ];
  for (const [i, [version, line]] of cases.entries()) {
    fake.state.version = { version };
    await page.click('#btn-fetch-config');
    await waitVersionRequests(i + 3);
    assert.equal(await page.textContent('#dovrenet-appver'), line, version);
  }
  const announced = (await journal(page)).filter((e) => e.text.startsWith('Nouvelle version'));
  assert.equal(announced.length, 1);
  assert.equal(announced[0].text, `Nouvelle version disponible : 0.46.0 (tu as la 0.45.0) — ${host}/corvada`);
  assert.match(announced[0].cls, /\banomaly\b/);
  // The service says "keep an hour", yet every check asks again, bypassing the cache.
  const asked = pageAsked();
  assert.equal(asked.length, 5);
  for (const r of asked) assert.equal(r.headers['cache-control'], 'no-cache');

  fake.state.config = {};
  await page.click('#btn-dovrenet-sync');
  await page.waitForFunction(() => document.getElementById('site-commands').textContent === 'Aucune consigne reçue.');
  assert.deepEqual(errors, []);
});

test('sharing: score and size from the case, a bare report with 0 and none, and no case at all', async (t) => {
  const { page, context, fake, errors, dialogs } = await networkSession(t, { storage: STATION });
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/ipc/submit_detection_to_backend')) sent.push(JSON.parse(r.postData())); });

  await page.click('#btn-dovrenet-share-latest');
  await page.waitForFunction(() => true);
  await until(() => dialogs.length);
  assert.deepEqual(dialogs, [{ type: 'alert', message: 'Aucun dossier à partager.' }]);
  assert.deepEqual(fake.received.filter((r) => r.path.startsWith('/api/')), []);

  await page.click('[data-nav="analyse"]');
  await page.click('#btn-demo-sky');
  await page.waitForFunction(() => document.getElementById('nav-case-count').textContent === '1', null, { timeout: 120000 });
  const report = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.ok(report.detections.length > 0 && report.sky.max_snr > 0);
  await page.click('[data-nav="reseau"]');
  assert.equal(await page.textContent('#dovrenet-events'), '1');
  await page.click('[data-nav="dossiers"]');
  await page.click('.case-card .case-share');
  await waitJournal(page, (e) => e.text.startsWith('Dossier partagé à Halvorn'));
  const j = await journal(page);
  assert.equal(j[0].text, 'Dossier partagé à Halvorn. Référence : capture: ok detection: true');
  assert.ok(j.some((e) => e.text === 'Activation Dovrenet avant partage…'));
  const capture = fake.on('/api/dovrenet/capture');
  assert.equal(capture.length, 1);
  assert.equal(capture[0].body.motion_score, f32text(report.sky.max_snr));
  assert.equal(capture[0].body.object_size, f32text(Math.fround(report.detections.length) * Math.fround(0.1)));
  assert.equal(capture[0].body.latitude, '45.188');
  assert.equal(capture[0].body.longitude, '5.7245');
  assert.equal(sent[0].hotPixels, report.counts.total);
  assert.match(sent[0].timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

  // A report without sky, counts or detections, shared from the studio.
  await context.route('**/ipc/analyze_demo_sky', async (route) => {
    const res = await route.fetch();
    const r = await res.json();
    delete r.sky;
    delete r.counts;
    delete r.detections;
    await route.fulfill({ response: res, json: r });
  });
  await page.click('[data-nav="analyse"]');
  await page.click('#btn-new-analysis');
  await page.click('#btn-demo-sky');
  await page.waitForFunction(() => document.getElementById('nav-case-count').textContent === '2', null, { timeout: 120000 });
  await page.click('#btn-share-report');
  await page.waitForFunction(() => true);
  await until(() => fake.on('/api/dovrenet/capture').length >= 2);
  const bare = fake.on('/api/dovrenet/capture')[1];
  assert.equal(bare.body.motion_score, '0');
  assert.equal(bare.body.object_size, '0');
  assert.equal(sent[1].score, 0);
  assert.equal(sent[1].hotPixels, 0);
  assert.deepEqual(sent[1].detections, []);
  assert.equal(fake.on('/api/dovrenet/cameras/register').length, 1, 'connected once');

  // The station's position gone (the case has none of its own): refused before any command.
  // The night watch's station field holds it too, filled from storage at start-up.
  await page.evaluate(() => {
    localStorage.removeItem('hc_station_gps_v1');
    const field = document.getElementById('cam-gps');
    if (field) field.value = '';
  });
  await page.click('#btn-share-report');
  await waitJournal(page, (e) => e.text.startsWith('Partage refusé'));
  assert.equal((await journal(page))[0].text, "Partage refusé : aucune position réelle (station ou dossier). Corvada n'invente pas de coordonnées.");
  await page.waitForTimeout(300);
  assert.equal(sent.length, 2);
  assert.equal(fake.on('/api/dovrenet/capture').length, 2);
  assert.deepEqual(errors, []);
});

test('triangulation: none, unreachable, and candidates with 2-point and full tracks, fall zone only when the end qualifies', async (t) => {
  const { page, fake, errors } = await networkSession(t);
  const calls = { triangulate_tracks: 0, dark_flight: 0 };
  page.on('request', (r) => {
    for (const k of Object.keys(calls)) if (r.url().endsWith('/ipc/' + k)) calls[k]++;
  });
  const results = () => page.$$eval('#triangulation-results .tri-row', (els) => els.map((e) => Array.from(e.children).map((c) => c.textContent)));
  const placeholder = () => page.textContent('#triangulation-results');

  await page.click('#btn-triangulate');
  await waitJournal(page, (e) => e.text === 'Triangulation : aucune correspondance récente.');
  assert.equal(await placeholder(), "Aucune correspondance sur les 7 derniers jours — il faut au moins deux témoins à plus de 150 m l'un de l'autre visant dans la même fenêtre de 3 minutes.");
  assert.deepEqual(fake.on('/api/triangulate')[0].query, { days: '7' });

  fake.state.triangulateStatus = 500;
  await page.click('#btn-triangulate');
  await page.waitForFunction(() => document.getElementById('triangulation-results').textContent.startsWith('Réseau injoignable : '));
  assert.equal(await placeholder(), 'Réseau injoignable : API triangulation: HTTP 500 Internal Server Error');

  fake.state.triangulateStatus = 200;
  const evil = '<img src=x onerror="window.__pwned=1">';
  fake.state.candidates = [
    candidate({ tracks: meteorTracks({ n: 2 }), satellite_match: { name: '<b>STARLINK-1234</b>' }, quality: evil, note: evil, obs_ids: [evil, 12] }),
    // Dark flight needs the luminous flight over (at most 8 km/s at its end): a slow fireball.
    candidate({ tracks: meteorTracks({ startKm: 30, speedKms: 4 }), satellite_match: 'ISS (ZARYA)' }),
    candidate({ tracks: meteorTracks({ startKm: 100 }) }),
  ];
  await page.click('#btn-triangulate');
  await waitJournal(page, (e) => e.text === 'Triangulation : 3 correspondances candidates.');
  const [two, low, high] = await results();
  assert.equal(two.length, 4, two.join(' | '));
  assert.match(two[0], new RegExp(` — altitude ≈ 84\\.2 km \\(${evil.replace(/[()[\]?.*+^$]/g, '\\$&')}\\)$`));
  assert.equal(two[1], `Portées 112.3 et 98.8 km · base 78000 m · écart rayons 420 m (ratio 0.004) · position sol 45.21, 5.47 · fiches #${evil} & #12`);
  assert.equal(two[2], '🛰️ Correspondance satellite : <b>STARLINK-1234</b>');
  assert.equal(two[3], evil);
  assert.equal(low.length, 6, low.join(' | '));
  assert.match(low[2], /^📐 Pleine trajectoire \(40 instants\) : altitude \d+\.\d km \[\d+\.\d–\d+\.\d\], vitesse \d+ km\/h, parallaxe \d+\.\d° — (solide|incertaine)$/);
  assert.match(low[3], /^🪨 Zone de chute estimée \(sans vent\) : 10 g → -?\d+\.\d{3}, -?\d+\.\d{3} \(\d+\.\d km\) · 100 g → .+ · 1 kg → .+ · 10 kg → -?\d+\.\d{3}, -?\d+\.\d{3} \(\d+\.\d km\)\. /);
  assert.equal(low[4], '🛰️ Correspondance satellite : ISS (ZARYA)');
  assert.equal(low[5], 'Deux témoins, fenêtre de 40 s.');
  assert.equal(high.length, 4, high.join(' | '));
  assert.match(high[2], /^📐 Pleine trajectoire \(40 instants\) : altitude/);
  assert.ok(!high.some((l) => l.startsWith('🪨')));
  assert.deepEqual(calls, { triangulate_tracks: 2, dark_flight: 1 });
  assert.equal(await page.$$eval('#triangulation-results img, #triangulation-results b', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const greens = await page.$$eval('#triangulation-results .tri-track', (els) => els.map((e) => getComputedStyle(e).color));
  assert.deepEqual(greens, ['rgb(102, 242, 178)', 'rgb(102, 242, 178)']);
  assert.deepEqual(errors, []);
  await screenshot(page, 'network-triangulation.png');
});

test('English: the triangulation results, their refusals and the dark flight read in English', async (t) => {
  const { page, context, fake, errors } = await networkSession(t, { storage: { hc_lang: 'en' } });
  const results = () => page.$$eval('#triangulation-results .tri-row', (els) => els.map((e) => Array.from(e.children).map((c) => c.textContent)));
  const found = new Map();
  const scan = async (where, native) => {
    for (const x of frenchIn(await englishTexts(page), native)) found.set(x, where);
  };

  fake.state.triangulateStatus = 500;
  await page.click('#btn-triangulate');
  await page.waitForFunction(() => document.getElementById('triangulation-results').textContent.startsWith('Network unreachable: '));
  assert.equal(await page.textContent('#triangulation-results'), 'Network unreachable: triangulation API: HTTP 500 Internal Server Error');
  fake.state.triangulateStatus = 200;

  // A slow fireball's fall zone; stations 10 m apart; tracks sharing two instants; a track
  // listed backwards; a body so far that both stations see one direction; a fast fireball
  // whose luminous flight was not over; and a fall asked from 70 km, above the dark flight.
  const slow = () => meteorTracks({ startKm: 30, speedKms: 4 });
  const close = slow();
  close.b = { ...close.a, lon: close.a.lon + 0.0001, points: close.b.points };
  const brief = slow();
  brief.a.points = brief.a.points.slice(0, 3);
  brief.b.points = brief.b.points.slice(0, 3);
  const backwards = slow();
  backwards.a.points.reverse();
  fake.state.candidates = [slow(), close, brief, backwards, meteorTracks({ startKm: 2000 }), meteorTracks({ startKm: 50, speedKms: 20 }), slow()]
    .map((tracks) => candidate({ tracks }));
  // The page asks for a fall only from 5 to 60 km: the last candidate's ask is raised to 70 km.
  let falls = 0;
  await context.route('**/ipc/dark_flight', (route) => {
    falls += 1;
    if (falls < 3) return route.continue();
    const args = JSON.parse(route.request().postData());
    return route.continue({ postData: JSON.stringify({ ...args, altKm: 70 }) });
  });
  await page.click('#btn-triangulate');
  await waitJournal(page, (e) => e.text === 'Triangulation: 7 candidate matches.');
  const rows = await results();
  assert.equal(falls, 3);
  const [zone, near, shared, reversed, far, fast, high] = rows.map((r) => r.find((l) => /^(📐|🪨)/.test(l) && !/^📐 Full/.test(l)));
  assert.match(zone, /^🪨 Estimated fall zone \(no wind\): 10 g → /);
  const full = rows.flat().filter((l) => l.startsWith('📐 Full trajectory'));
  assert.equal(full.length, 3, full.join(' | '));
  for (const l of full) assert.match(l, / — (solid|uncertain)$/);
  assert.equal(near, '📐 stations less than 50 m apart — no usable parallax');
  assert.equal(shared, '📐 fewer than 3 instants common to both tracks (insufficient synchronisation or overlap)');
  assert.equal(reversed, '📐 tracks not in time order (track A)');
  assert.match(far, /^📐 the two stations see nearly identical directions \(median gap \d+\.\d° for a compass error of 3°\) — object too far for this 78 km baseline/);
  assert.equal(fast, '🪨 Dark flight not computed: speed at the end point > 8 km/s — the luminous flight was not over, the extinction point is further on');
  assert.equal(high, '🪨 Dark flight not computed: extinction altitude outside the dark-flight domain (5-60 km)');
  // The service's own texts (its quality word and its note) are its data, shown as it sent them.
  await scan('triangulation results', ['bonne', 'Deux témoins, fenêtre de 40 s.']);
  for (const l of frenchIn((await journal(page)).map((e) => e.text))) found.set(l, 'journal');
  assert.deepEqual(Object.fromEntries(found), {});
  assert.deepEqual(errors, []);
});
