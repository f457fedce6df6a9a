// The video runner through the loopback bridge: clips made here (the native clip tool's
// frames, or a star field at catalogue positions with a satellite crossing it) encoded to
// VP8/WebM into the temporary Videos folder, picked through the dialog queue and played by
// Chromium; the pump, HUD, journal, summary, event cards, stack panel, exports, anchoring,
// the authenticity stamp, the investigation report and the FITS export.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, waitJournal, screenshot, fakeService, ANALYSIS_MS } from './harness.mjs';
import { encodeWebm, toolClip, starFieldClip, shadowClip } from './clips.mjs';
import { gmstDeg } from './sky.mjs';
import { englishTexts, htmlTexts, frenchIn } from './english.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
// The place and time of the star field: the field's centre stands high in the sky there.
const STATION = '44.0200, 3.3000';


function writeClip(app, name, clip) {
  const p = path.join(app.home, 'Videos', name);
  encodeWebm(clip.frames, clip.width, clip.height, clip.fps, p);
  return p;
}

async function openVideoView(page, app) {
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="video"]');
}

// Loaded means this file: the player of a clip loaded before is ready too, so the wait names
// the file and waits for the start button that its load enables.
async function loadClip(page, app, p) {
  await app.queueOpen(p);
  await page.click('#btn-video-pick');
  await page.waitForFunction((want) => {
    const v = document.getElementById('video-el');
    const src = new URL(v?.src || 'about:blank').searchParams.get('path') || '';
    return src.split('/').pop() === want && !document.getElementById('btn-video-start').disabled && v.readyState >= 2 && v.videoWidth > 0;
  }, path.basename(p), { timeout: 120000 });
}

const finishedCount = (page) => page.$$eval('#event-log .log-entry', (els) => els.filter((e) => e.textContent.includes('Analyse vidéo terminée')).length);

// Waits for one more "finished" journal line than `before`.
async function waitFinished(page, before) {
  await page.waitForFunction((k) => [...document.querySelectorAll('#event-log .log-entry')].filter((e) => e.textContent.includes('Analyse vidéo terminée')).length > k, before, { timeout: ANALYSIS_MS });
}

async function runToReport(page, rate = '2') {
  const before = await finishedCount(page);
  await page.selectOption('#video-rate', rate);
  await page.click('#btn-video-start');
  await waitFinished(page, before);
}

const state = (page) => page.evaluate(async () => {
  const m = await import('/video_state.js');
  const s = m.videoState;
  return { pushed: s.videoFramesPushed, running: s.videoRunning, pending: s.videoPushPending, procW: s.videoProcW, procH: s.videoProcH, report: s.videoReport, ctx: s.videoVerifyCtx };
});

test('a satellite clip end to end: busy states, HUD, journal, summary, event card, exports escaped', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED });
  const name = 'a<b>&"c.webm';
  const p = writeClip(app, name, toolClip('satellite'));
  await openVideoView(page, app);
  assert.equal(await page.isHidden('#video-stage'), true);
  await loadClip(page, app, p);
  let j = await journal(page);
  assert.equal(j[0].text, `Vidéo chargée : ${name}. Lance l'analyse quand tu veux.`);
  assert.equal(await page.textContent('#vhud-blobs'), 'prêt');
  assert.equal(await page.textContent('#vhud-engine'), '—');
  assert.equal(await page.isVisible('#btn-video-start'), true);
  assert.equal(await page.isHidden('#btn-video-stop'), true);

  await page.selectOption('#video-rate', '1');
  await page.click('#btn-video-start');
  await waitJournal(page, (l) => l.text.startsWith('Analyse vidéo lancée'));
  j = await journal(page);
  assert.equal(j.find((l) => l.text.startsWith('Analyse vidéo lancée')).text, 'Analyse vidéo lancée : 320×240, champ 70°, vitesse ×1.');
  // While running: stop shown, start hidden, the HUD counts pushed frames and shows the engine.
  assert.equal(await page.isVisible('#btn-video-stop'), true);
  assert.equal(await page.isHidden('#btn-video-start'), true);
  assert.equal(await page.textContent('#vhud-engine'), 'CPU');
  await page.waitForFunction(() => /^\d+ frames$/.test(document.getElementById('vhud-blobs').textContent)
    && parseInt(document.getElementById('vhud-blobs').textContent, 10) > 5);
  assert.match(await page.textContent('#vhud-time'), /^0:0\d \/ 0:06$/);
  await waitJournal(page, (l) => l.text.startsWith('Analyse vidéo terminée'));
  const s = await state(page);
  assert.equal(s.running, false);
  assert.equal(s.pending, false);
  const r = s.report;
  assert.equal(r.file, name);
  assert.equal(r.frames, s.pushed);
  assert.ok(r.frames > 20, `frames ${r.frames}`);
  const sat = r.events.filter((e) => e.class === 'satellite');
  assert.equal(sat.length, 1, JSON.stringify(r.counts));
  const done = (await journal(page)).find((l) => l.text.startsWith('Analyse vidéo terminée'));
  assert.equal(done.text, `Analyse vidéo terminée : ${r.frames} frames, ${r.events.length} ${r.events.length <= 1 ? 'événement' : 'événements'} — moteur ${r.engine}.`);
  assert.match(done.cls, /anomaly/);
  // Beside the results the HUD counts the tracks the report kept, not the last frame's.
  assert.equal(await page.textContent('#vhud-tracks'), `${r.events.length} ${r.events.length > 1 ? 'pistes' : 'piste'}`);
  assert.equal(await page.isVisible('#btn-video-start'), true);
  assert.equal(await page.isHidden('#btn-video-stop'), true);

  // Summary and counts; the file name is shown as text.
  const words = { satellite: ['satellite probable', 'satellites probables'], avion: ['avion probable', 'avions probables'], meteore: ['météore probable', 'météores probables'],
    proche: ['objet proche probable', 'objets proches probables'], fixe: ['source fixe', 'sources fixes'], a_revoir: ['signal à revoir', 'signaux à revoir'] };
  const counts = Object.entries(r.counts).map(([k, n]) => `${n} ${(words[k] || [k, k])[n > 1 ? 1 : 0]}`).join(' · ');
  // Every frame of the file, at the file's own rate.
  assert.equal(r.frames, 170);
  assert.equal(await page.textContent('#video-summary'),
    `${name} — ${r.frames} / 170 frames analysées (6.8 s à 25 img/s), moteur ${r.engine}. ${counts}`);
  assert.equal(await page.$$eval('#video-summary *', (els) => els.length), 0);

  // The event card: chip, label, metrics, two canvases with drawing on them.
  const card = await page.$eval(`#video-events .video-card.event[data-event-id="${sat[0].id}"]`, (c) => {
    const chip = c.querySelector('.video-chip');
    const ink = [...c.querySelectorAll('canvas')].map((cv) => {
      const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
      let blue = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 160) blue++;
      return { w: cv.width, h: cv.height, blue };
    });
    return { chip: chip.textContent, color: chip.style.color, bg: chip.style.background, head: c.querySelector('.video-card-head b').textContent, metrics: c.querySelector('.video-metrics').textContent, ink, buttons: [...c.querySelectorAll('button')].map((b) => b.textContent) };
  });
  assert.equal(card.chip, 'Satellite probable');
  assert.equal(card.color, 'rgb(125, 211, 252)');
  assert.equal(card.head, sat[0].label);
  const e = sat[0];
  const clock = (ms) => `${Math.floor(ms / 60000)}:${String(Math.floor(ms / 1000) % 60).padStart(2, '0')}`;
  assert.equal(card.metrics.startsWith(`${clock(e.start_ms)} → ${clock(e.end_ms)} (${e.duration_s.toFixed(1)} s) · ${e.deg_per_s_estimate.toFixed(2)} °/s · rectitude ${(e.straightness * 100).toFixed(1)} % · ${e.n_points} points`), true, card.metrics);
  assert.deepEqual(card.ink.map((c) => [c.w, c.h]), [[300, 170], [300, 170]]);
  assert.ok(card.ink.every((c) => c.blue > 50), JSON.stringify(card.ink));
  assert.equal(card.buttons.includes("📋 Rapport d'enquête"), 'flux_signature' in e);
  // No stack asked of a clip without stars to align: the tool's clip aligns too few frames.
  assert.equal(await page.isHidden('#video-stack-panel'), true);

  // JSON and HTML exports through the save queue.
  const jsonPath = path.join(app.home, 'Documents', 'v.json');
  await app.queueSave(jsonPath);
  await page.click('#btn-video-export-json');
  await waitJournal(page, (l) => l.text === 'Rapport vidéo JSON exporté : ' + jsonPath);
  const saved = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
  assert.equal(saved.file, name);
  assert.equal(saved.events.length, r.events.length);
  assert.equal(fs.readFileSync(jsonPath, 'utf8'), JSON.stringify(r, null, 2));
  const htmlPath = path.join(app.home, 'Documents', 'v.html');
  await app.queueSave(htmlPath);
  await page.click('#btn-video-export-html');
  await waitJournal(page, (l) => l.text === 'Rapport vidéo HTML exporté : ' + htmlPath);
  const html = fs.readFileSync(htmlPath, 'utf8');
  assert.ok(html.includes('<title>Analyse vidéo — a&lt;b&gt;&amp;&quot;c.webm</title>'), html.slice(0, 300));
  assert.ok(!html.includes(name));
  assert.ok(html.includes(`<h2>Événements (${r.events.length})</h2>`));
  assert.ok(html.includes('Satellite probable'));
  await screenshot(page, 'video-satellite.png');
  assert.deepEqual(errors, []);
});

// A star field at the zenith of the station at the recording start, with a satellite crossing.
const LAT = 44.02;
const LON = 3.3;
const T0 = Date.UTC(2026, 11, 16, 21, 0, 0); // 22:00:00 in Paris
const T0_LOCAL = '2026-12-16T22:00:00';

function zenithClip(opts = {}) {
  return starFieldClip({ ra0: (gmstDeg(T0) + LON + 360) % 360, dec0: LAT, fovX: 55, width: 640, height: 480, seconds: 8, start: 45, from: [0.2, 0.7], to: [0.6, 0.4], ...opts });
}

async function addStationInput(page, text) {
  // The night watch's station field, which getStationGps reads.
  await page.evaluate((v) => {
    let i = document.getElementById('cam-gps');
    if (!i) {
      i = document.createElement('input');
      i.id = 'cam-gps';
      document.body.appendChild(i);
    }
    i.value = v;
  }, text);
}

async function anchor(page) {
  // The busy label is set in the click itself, before any command answers.
  const busy = await page.evaluate(() => {
    const b = document.getElementById('btn-video-anchor');
    b.click();
    return { label: b.textContent, disabled: b.disabled };
  });
  assert.deepEqual(busy, { label: 'Ancrage…', disabled: true });
  await page.waitForFunction(() => /^(✓|✕)/.test(document.getElementById('video-anchor-status').textContent), null, { timeout: 180000 });
  await page.waitForFunction(() => !document.getElementById('btn-video-anchor').disabled, null, { timeout: 60000 });
  return page.textContent('#video-anchor-status');
}

test('anchoring a star-field clip with a station: two solutions, anchor and orbit lines, stamp, investigation report, send, FITS with and then without WCS', async (t) => {
  // The maker's web service on 127.0.0.1: a satellite near the track, and the new record's number.
  const bodies = [];
  const web = await fakeService((req, res, body) => {
    bodies.push({ url: req.url, body: body.toString('utf8') });
    res.writeHead(req.url.startsWith('/api/') ? 200 : 404, { 'Content-Type': 'application/json' });
    if (req.url.startsWith('/api/identify')) res.end(JSON.stringify({ matches: [{ name: 'ISS <ZARYA>', sep_deg: 1.234 }] }));
    else if (req.url.startsWith('/api/observations')) res.end(JSON.stringify({ observation: { id: 4242 } }));
    else res.end('{}');
  });
  t.after(() => web.close());
  const { page, app, errors, dialogs } = await session(t, { storage: WELCOMED, services: { web: web.origin } });
  const p = writeClip(app, 'champ.webm', zenithClip());
  // Made before the page runs: a pause of seconds between two test hooks can meet the server
  // closing the idle keep-alive connection that node's fetch is about to reuse.
  const p2 = writeClip(app, 'second.webm', zenithClip({ seed: 9, satellite: false }));
  await openVideoView(page, app);
  await addStationInput(page, STATION);
  await page.selectOption('#video-fov', '55');
  await loadClip(page, app, p);
  await runToReport(page, '1');
  let s = await state(page);
  assert.ok(s.report.events.length >= 1, JSON.stringify(s.report.counts));
  // The stack aligned on the stars: the panel is offered.
  await page.waitForSelector('#video-stack-panel:not(.hidden)', { timeout: 60000 });
  assert.match(await page.textContent('#stack-info'), /^\d+ frames alignées( · \d+ écartées)? — bruit ÷\d+\.\d théorique$/);
  assert.equal(await page.isHidden('#video-anchor-bar'), true);
  // The start input sits in the anchor bar, hidden before the first anchoring: set as typed there.
  await page.$eval('#video-datetime', (i, v) => { i.value = v; }, T0_LOCAL);
  const status = await anchor(page);
  // The stack's solution is the reference unless the frame's own is better; the last frame's
  // own solution dates the sky at the end.
  assert.match(status, /^✓ ancré \(\d+ étoiles, résidu \d+\.\d′, (solide|incertaine)\)( · ancré sur l'empilement de \d+ frames \(meilleur que la frame seule, résidu \d+\.\d′\))? · dérive caméra \d+\.\d′$/, status);
  s = await state(page);
  const sav = s.report.sky_anchor_video;
  assert.equal(sav.mode, 'double');
  assert.equal(sav.t0_unix_ms, T0);
  assert.deepEqual(sav.gps, { lat: LAT, lon: LON });
  assert.equal(s.ctx.w, 640);
  assert.ok(s.ctx.wcsB && s.ctx.dtS > 3, JSON.stringify(s.ctx));
  const e = s.report.events.find((x) => x.anchor && x.anchor.points_sky.length >= 8);
  assert.ok(e, 'an anchored event');
  assert.ok(e.anchor.points_sky.every((q) => typeof q.ra === 'number' && typeof q.az === 'number'));
  // Orbit test for satellite-like classes with 8 anchored points or more.
  assert.equal('orbit' in e, ['satellite', 'a_revoir', 'meteore'].includes(e.class));
  const card = await page.$eval(`.video-card.event[data-event-id="${e.id}"]`, (c) => ({
    lines: [...c.querySelectorAll('.video-line')].map((l) => ({ text: l.textContent, color: l.style.color })),
    buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
  }));
  const first = e.anchor.points_sky[0];
  assert.deepEqual(card.lines[0], {
    text: `🎯 mesuré aux étoiles : ${e.anchor.deg_per_s_measured.toFixed(3)} °/s · trace ${e.anchor.path_deg.toFixed(2)}° · départ az ${first.az.toFixed(1)}° él ${first.el.toFixed(1)}°`,
    color: 'rgb(102, 242, 178)',
  });
  assert.deepEqual(card.buttons.slice(0, 2), ["📋 Rapport d'enquête", '📡 Envoyer à Dovrenet (visées)']);
  // Still one authenticity card after the second render.
  assert.ok((await page.$$('#video-auth-card')).length <= 1);
  let j = await journal(page);
  assert.equal(j.find((l) => l.text.startsWith('🎯')).text, '🎯 Vidéo ancrée aux étoiles : vitesses angulaires MESURÉES disponibles, visées Dovrenet exportables.');
  // The stamp block opens with the claimed place and time filled in.
  assert.equal(await page.isVisible('#verify-block'), true);
  assert.equal(await page.inputValue('#verify-latlon'), STATION);
  assert.match(await page.inputValue('#verify-datetime'), /^2026-12-16T22:00(:00)?$/);

  // JSON export of the anchored video.
  const jsonPath = path.join(app.home, 'Documents', 'anchored.json');
  await app.queueSave(jsonPath);
  await page.click('#btn-video-export-json');
  await waitJournal(page, (l) => l.text === 'Rapport vidéo JSON exporté : ' + jsonPath);
  const saved = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
  assert.equal(saved.sky_anchor_video.mode, 'double');
  assert.deepEqual(saved.events.find((x) => x.id === e.id).anchor, e.anchor);

  // The stamp: one block per check in the reply's order, then the moving object.
  await page.click('#btn-sky-verify');
  await waitJournal(page, (l) => l.text.startsWith('🔎 Tampon'));
  s = await state(page);
  const checks = s.report.sky_authenticity.checks;
  const blocks = await page.$$eval('#verify-result .verify-check', (b) => b.map((x) => ({ key: x.getAttribute('data-check'), head: x.querySelector('.verify-head').textContent })));
  const keys = Object.keys(checks);
  assert.deepEqual(blocks.filter((b) => b.key !== 'moving_object').map((b) => b.key), keys);
  const labels = { horizon: 'Horizon', sidereal_drift: 'Rotation du ciel', bright_bodies: 'Astres brillants' };
  const icons = { compatible: '✅', contredit: '⛔', a_confirmer: '👁', intestable: '⚪' };
  blocks.filter((b) => b.key !== 'moving_object').forEach((b) => {
    const v = checks[b.key].verdict;
    assert.equal(b.head, `${icons[v] || '⚪'} ${labels[b.key] || b.key} — ${v.replace('_', ' ')}`);
  });
  j = await journal(page);
  // The satellite cross-check: no element-set catalogue here, so identify_remote asks the
  // maker's service with the claimed place, the time of the track's middle and its direction,
  // and the service's name reaches the page as text. No error line stands in for it.
  const cross = j.find((l) => l.text.startsWith('Croisement satellite du tampon : '));
  assert.equal(cross, undefined, cross && cross.text);
  const moving = blocks.find((b) => b.key === 'moving_object');
  assert.ok(moving, JSON.stringify(blocks));
  assert.equal(moving.head, '✅ Objet mobile — compatible');
  const body = await page.$eval('#verify-result [data-check="moving_object"] .verify-detail', (d) => ({ text: d.textContent, children: d.children.length }));
  assert.deepEqual(body, { text: 'ISS <ZARYA> passait à 1.2° de la trajectoire au moment revendiqué — compatible ne veut pas dire confirmé.', children: 0 });
  const asked = bodies.filter((b) => b.url.startsWith('/api/identify'));
  assert.equal(asked.length, 1);
  const q = new URL('http://x' + asked[0].url).searchParams;
  assert.deepEqual([...q.keys()], ['lat', 'lon', 't', 'az', 'el', 'max_sep']);
  assert.equal(q.get('lat'), LAT.toFixed(5));
  assert.equal(q.get('lon'), LON.toFixed(5));
  assert.match(q.get('t'), /^2026-12-16T21:00:0\d\.\d{3}Z$/);
  assert.match(q.get('az'), /^\d{1,3}\.\d$/);
  assert.match(q.get('el'), /^\d{1,2}\.\d$/);
  assert.ok(Number(q.get('el')) > 45, 'the clip looks at the zenith: el ' + q.get('el'));
  assert.equal(q.get('max_sep'), '6');
  assert.ok(await page.$('#verify-result .verify-note'));

  // The investigation report: fingerprint row, measures, one row per check of the stamp.
  const reportPath = path.join(app.home, 'Documents', 'rapport.html');
  await app.queueSave(reportPath);
  await page.click(`.video-card.event[data-event-id="${e.id}"] .video-report-btn`);
  await waitJournal(page, (l) => l.text === `📋 Rapport d'enquête généré : ${reportPath} — ouvre-le et imprime en PDF.`);
  const rep = fs.readFileSync(reportPath, 'utf8');
  const sha = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
  assert.ok(rep.includes(`<tr><th>Empreinte SHA-256</th><td><code>${sha}</code></td><td class="m">intégrité vérifiable par quiconque</td></tr>`));
  assert.ok(rep.includes('<tr><th>Fichier original</th><td>champ.webm</td>'));
  assert.ok(rep.includes('<th>Vitesse MESURÉE (ancrage étoiles)</th>'));
  assert.ok(rep.includes('<th>Départ (mesuré)</th>'));
  // Each check by its label and its verdict in words, never the raw keys.
  const words = { compatible: 'compatible', contredit: 'contredit', a_confirmer: 'à confirmer', intestable: 'intestable' };
  for (const k of keys) assert.ok(rep.includes(`<tr><th>Authenticité — ${labels[k]}</th><td>${words[checks[k].verdict]}</td>`), k);
  assert.ok(!/bright_bodies|bright bodies|sidereal|a_confirmer/.test(rep));
  assert.ok(rep.includes('<title>Rapport d&#39;enquête') || rep.includes("<title>Rapport d'enquête Halvorn — champ.webm</title>"));

  // Sending: confirmed, then the maker's service records it; a failure line does not pass.
  await page.click(`.video-card.event[data-event-id="${e.id}"] .video-send-btn`);
  const sent = await waitJournal(page, (l) => l.text.startsWith('📡 Trajectoire envoyée') || l.text.startsWith('Envoi Dovrenet : '));
  const confirm = dialogs.find((d) => d.type === 'confirm');
  assert.match(confirm.message, /^Envoyer cette trajectoire \(\d+ visées\) au réseau Dovrenet \?\nRien d'autre ne sera transmis\.$/);
  assert.equal(sent.text, '📡 Trajectoire envoyée à Dovrenet (fiche #4242) — identifiable et triangulable sur https://corvada.halvorn.fr.');
  assert.match(sent.cls, /anomaly/);
  const form = bodies.find((b) => b.url === '/api/observations').body;
  assert.ok(form.includes('Trajectoire vidéo ancrée — 44.020,3.300'), form.slice(0, 400));
  assert.ok(form.includes('44.02000, 3.30000 (ancrage vidéo Corvada)'));
  assert.ok(/Visée 1 \[2026-12-16T21:00:\d\d\.\d{3}Z\] : azimut [\d.]+° \((N|NE|E|SE|S|SO|O|NO)\), élévation [\d.]+° \[video-anchor\]/.test(form), form.slice(0, 600));
  assert.ok(form.includes('\n[Corvada — trajectoire vidéo ancrée aux étoiles, https://corvada.halvorn.fr/corvada]'));

  // FITS with the anchoring's solution.
  const fitsA = path.join(app.home, 'Documents', 'a.fits');
  await app.queueSave(fitsA);
  await page.click('#btn-stack-fits');
  const fa = await waitJournal(page, (l) => l.text.startsWith('💾 FITS exporté'));
  assert.match(fa.text, /^💾 FITS exporté \(\d+ frames, WCS astrométrique embarqué — s'ouvre déjà résolu\) : /);
  assert.ok(fs.readFileSync(fitsA).toString('latin1').includes('CTYPE1  = \'RA---TAN'));

  // A second video, analysed and not anchored: its FITS carries no WCS and the stamp asks to anchor.
  await loadClip(page, app, p2);
  assert.equal((await state(page)).ctx, null);
  await runToReport(page, '1');
  await page.waitForSelector('#video-stack-panel:not(.hidden)', { timeout: 60000 });
  const fitsB = path.join(app.home, 'Documents', 'b.fits');
  await app.queueSave(fitsB);
  await page.click('#btn-stack-fits');
  const fb = await waitJournal(page, (l) => l.text.startsWith('💾 FITS exporté') && l.text.endsWith(fitsB));
  assert.match(fb.text, /^💾 FITS exporté \(\d+ frames\) : /);
  const cards = fs.readFileSync(fitsB).subarray(0, 2880 * 4).toString('latin1');
  assert.ok(!cards.includes('CTYPE1') && !cards.includes('CRVAL1'));
  await page.evaluate(() => import('/video_stamp.js').then((m) => m.runSkyVerify()));
  assert.equal(dialogs.at(-1).message, "Ancre d'abord la vidéo aux étoiles.");
  assert.deepEqual(errors, []);
});

test('processing size, "Terminer maintenant", the night watch exclusion and a push refused mid-run', async (t) => {
  const { page, app, errors, dialogs } = await session(t, { storage: WELCOMED });
  const big = writeClip(app, 'big.webm', starFieldClip({ width: 1920, height: 1080, seconds: 6, fps: 5, satellite: false, blank: true }));
  const tiny = writeClip(app, 'tiny.webm', starFieldClip({ width: 50, height: 40, seconds: 4, fps: 25, satellite: false, blank: true }));
  const long = writeClip(app, 'long.webm', toolClip('satellite'));
  await openVideoView(page, app);
  // Nothing loaded: the start says so and nothing begins.
  await page.evaluate(() => import('/video.js').then((m) => m.startVideoAnalysis()));
  assert.equal((await journal(page))[0].text, "Choisis d'abord une vidéo (et attends son chargement).");

  for (const [p, w, h] of [[big, 1280, 720], [tiny, 64, 64]]) {
    await loadClip(page, app, p);
    await page.selectOption('#video-rate', '1');
    await page.click('#btn-video-start');
    await waitJournal(page, (l) => l.text.startsWith(`Analyse vidéo lancée : ${w}×${h},`));
    const s = await state(page);
    assert.deepEqual([s.procW, s.procH], [w, h]);
    await page.waitForFunction(() => parseInt(document.getElementById('vhud-blobs').textContent, 10) >= 1);
    // Finish now: the frames pushed so far are finalised.
    const before = await finishedCount(page);
    await page.click('#btn-video-stop');
    await waitFinished(page, before);
    const after = await state(page);
    assert.equal(after.running, false);
    assert.equal(after.report.frames, after.pushed);
    assert.equal(after.report.width, w);
    assert.equal(await page.evaluate(() => document.getElementById('video-el').paused), true);
    // Pressing it again when nothing runs does nothing.
    const n = (await journal(page)).length;
    await page.evaluate(() => import('/video.js').then((m) => m.stopVideoAnalysis()));
    assert.equal((await journal(page)).length, n);
  }

  // While the night watch runs the analysis refuses to start.
  await page.evaluate(() => import('/video_state.js').then((m) => m.setNightWatchRunning(true)));
  await page.click('#btn-video-start');
  await page.waitForFunction(() => true);
  assert.equal(dialogs.at(-1).message, "Termine d'abord la veille caméra.");
  assert.equal((await state(page)).running, false);
  await page.evaluate(() => import('/video_state.js').then((m) => m.setNightWatchRunning(false)));

  // A session of another size opened mid-run: the next push fails, the pump stops, the video
  // plays on and its end still finalises (the new, empty session).
  await loadClip(page, app, long);
  const before = await finishedCount(page);
  await page.selectOption('#video-rate', '2');
  await page.click('#btn-video-start');
  await page.waitForFunction(() => parseInt(document.getElementById('vhud-blobs').textContent, 10) >= 3);
  await page.evaluate(() => window.HALVORN_CORVADA.invoke('video_begin', { width: 64, height: 64, forceCpu: false }));
  const failed = await waitJournal(page, (l) => l.text.startsWith('Frame vidéo : '));
  assert.match(failed.cls, /error/);
  const mid = await state(page);
  assert.equal(mid.running, false);
  assert.equal(await page.evaluate(() => document.getElementById('video-el').paused), false);
  const pushedThen = mid.pushed;
  await waitFinished(page, before);
  const end = await state(page);
  assert.equal(end.pending, false);
  assert.equal(end.pushed, pushedThen);
  assert.equal(end.report.width, 64);
  assert.equal(end.report.frames, 0);
  assert.deepEqual(errors, []);
});

test('a report without events or indicators; the authenticity card once per render; the stack from 10 aligned frames, not 9', async (t) => {
  const { page, app, errors, context } = await session(t, { storage: WELCOMED });
  const calm = writeClip(app, 'calme.webm', starFieldClip({ width: 320, height: 240, seconds: 3, satellite: false }));
  // The native report as received, without its authenticity indicators.
  await context.route('**/ipc/video_finalize', async (route) => {
    const res = await route.fetch();
    const r = await res.json();
    if (r.authenticity) r.authenticity.indicators = [];
    await route.fulfill({ response: res, json: r });
  });
  fs.writeFileSync(path.join(app.home, 'Videos', 'abîmée.webm'), Buffer.from('pas une vidéo du tout'));
  await openVideoView(page, app);
  // A file the player cannot decode says so.
  await app.queueOpen(path.join(app.home, 'Videos', 'abîmée.webm'));
  await page.click('#btn-video-pick');
  const bad = await waitJournal(page, (l) => l.text.startsWith('Impossible de lire'));
  assert.equal(bad.text, 'Impossible de lire abîmée.webm — codec non supporté par le lecteur intégré. Convertis la vidéo en MP4 (H.264), le format des smartphones Android et des exports standard.');
  assert.match(bad.cls, /error/);
  await loadClip(page, app, calm);
  await runToReport(page, '2');
  // The HUD shows the pushed frames once finished.
  assert.equal(await page.textContent('#vhud-blobs'), `${(await state(page)).pushed} frames`);
  const s = await state(page);
  assert.deepEqual(s.report.events, []);
  assert.equal(await page.textContent('#video-events'), 'Aucun objet mobile détecté au-dessus du bruit. Ciel calme, ou mouvement trop faible pour cette résolution.');
  assert.equal(await page.$$eval('#video-events .video-card', (c) => c.length), 0);
  assert.equal(await page.$('#video-auth-card'), null);
  assert.match(await page.textContent('#video-summary'), / Aucun objet mobile\.$/);

  // The same report with indicators rendered twice: one card, styled by the atypical count.
  const cards = await page.evaluate(async () => {
    const m = { ...(await import('/video_state.js')), ...(await import('/video_results.js')) };
    const r = { ...m.videoState.videoReport, authenticity: { atypical: 2, summary: 'deux indices', note: 'note <b>x</b>', indicators: [
      { status: 'coherent', label: 'Bruit', detail: 'ok' }, { status: 'atypique', label: '<i>Cadence</i>', detail: 'figée' }, { status: 'non_mesurable', label: 'Ciel', detail: '—' }] } };
    m.renderVideoResults(r);
    m.renderVideoResults(r);
    const c = document.querySelectorAll('#video-auth-card');
    return { n: c.length, cls: c[0].className, head: c[0].querySelector('.video-card-head').textContent,
      rows: [...c[0].querySelectorAll('.auth-row')].map((x) => x.textContent), italics: c[0].querySelectorAll('i, b').length };
  });
  assert.deepEqual(cards, { n: 1, cls: 'video-card auth bad', head: '⚠ Authenticité : profil atypique',
    rows: ['✓ Bruit — ok', '✗ <i>Cadence</i> — figée', '○ Ciel — —'], italics: 0 });

  // The stack panel: a session that aligned 9 frames is not offered, one with 10 is.
  const clip = starFieldClip({ width: 320, height: 240, seconds: 1, fps: 12, satellite: false, ra0: 80, dec0: 20, fovX: 30 });
  for (const n of [9, 10]) {
    const out = await page.evaluate(async ({ frames, n }) => {
      const m = await import('/video_stack.js');
      const inv = window.HALVORN_CORVADA.invoke;
      await inv('video_begin', { width: 320, height: 240, fovDeg: 30, forceCpu: false, stack: true });
      for (let i = 0; i < n; i++) await inv('video_push_frame', new Uint8Array(frames[i]), { headers: { 't-ms': (i * 40).toFixed(3) } });
      const r = await inv('video_finalize', {});
      await m.renderStackPanel(r);
      return { stack: r.stack, hidden: document.getElementById('video-stack-panel').classList.contains('hidden'), info: document.getElementById('stack-info').textContent,
        mean: document.getElementById('stack-mean-img').src.slice(0, 22) };
    }, { frames: clip.frames.map((f) => Array.from(f)), n });
    if (n === 9) {
      assert.equal(out.hidden, true, JSON.stringify(out.stack));
      assert.equal((await journal(page))[0].text, `Empilement : seulement ${out.stack.n_used} ${out.stack.n_used <= 1 ? 'frame alignée' : 'frames alignées'} — trop peu (nuages ou pas d'étoiles nettes).`);
    } else {
      assert.equal(out.hidden, false, JSON.stringify(out.stack));
      assert.equal(out.info, '10 frames alignées — bruit ÷3.2 théorique');
      assert.equal(out.mean, 'data:image/png;base64,');
      assert.equal((await journal(page))[0].text, '🧬 Empilement : 10 frames alignées sur les étoiles — image profonde et traînées prêtes.');
    }
  }
  // The stacked image goes to the studio as a new case.
  const busy = await page.evaluate(() => {
    const b = document.getElementById('btn-stack-analyze');
    b.click();
    return { label: b.textContent, disabled: b.disabled };
  });
  assert.deepEqual(busy, { label: 'Analyse…', disabled: true });
  const line = await waitJournal(page, (l) => l.text.startsWith('🔬 Image profonde analysée : '));
  assert.match(line.text, /^🔬 Image profonde analysée : \d+ sources — dossier créé \(ancrable aux étoiles\)\.$/);
  assert.equal(await page.textContent('#nav-case-count'), '1');
  assert.deepEqual(errors, []);
});

test('without a station: RA/Dec only, no orbit, no send button; bearing lines; a starless clip is not anchored', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED });
  const p = writeClip(app, 'champ.webm', zenithClip());
  const blank = writeClip(app, 'vide.webm', zenithClip({ blank: true, seconds: 4 }));
  const short = writeClip(app, 'court.webm', zenithClip({ seconds: 2.4, satellite: false }));
  await openVideoView(page, app);
  await page.selectOption('#video-fov', '55');
  await loadClip(page, app, p);
  await runToReport(page, '1');
  await page.$eval('#video-datetime', (i, v) => { i.value = v; }, T0_LOCAL);
  const status = await anchor(page);
  assert.match(status, /^✓ ancré /, status);
  const s = await state(page);
  assert.equal(s.report.sky_anchor_video.gps, null);
  const anchored = s.report.events.filter((e) => e.anchor);
  assert.ok(anchored.length >= 1);
  for (const e of anchored) {
    assert.ok(e.anchor.points_sky.every((q) => typeof q.ra === 'number' && typeof q.dec === 'number' && q.az === undefined), JSON.stringify(e.anchor.points_sky[0]));
    assert.equal('orbit' in e, false);
  }
  assert.equal(await page.$$eval('.video-send-btn', (b) => b.length), 0);
  assert.equal(await page.inputValue('#verify-latlon'), '');
  assert.equal((await journal(page)).find((l) => l.text.startsWith('🎯')).text,
    "🎯 Vidéo ancrée aux étoiles : vitesses angulaires MESURÉES disponibles (position station + heure requises pour l'export Dovrenet).");

  // Bearing lines: 45 points with azimuths give 15 lines (step 3), 100 give 20 (step 5).
  const lines = await page.evaluate(async () => {
    const m = await import('/video_send.js');
    const ev = (n) => ({ anchor: { points_sky: Array.from({ length: n }, (_, i) => ({ t_ms: i * 100, ra: 1, dec: 2, az: i === 0 ? 123.04 : 350 + i * 0.25, el: 45.55 })) } });
    return { l45: m.buildViseeLines(ev(45), Date.UTC(2026, 11, 16, 21, 0, 0)), l100: m.buildViseeLines(ev(100), 0), none: m.buildViseeLines({ anchor: { points_sky: [{ t_ms: 0, ra: 1, dec: 2 }] } }, 0) };
  });
  assert.equal(lines.l45.length, 15);
  assert.equal(lines.l100.length, 20);
  assert.equal(lines.none.length, 0);
  assert.equal(lines.l45[0], 'Visée 1 [2026-12-16T21:00:00.000Z] : azimut 123° (SE), élévation 45.6° [video-anchor]');
  assert.equal(lines.l45[1], 'Visée 2 [2026-12-16T21:00:00.300Z] : azimut 350.8° (N), élévation 45.6° [video-anchor]');
  assert.equal(lines.l100[19], 'Visée 20 [1970-01-01T00:00:09.500Z] : azimut 373.8° (N), élévation 45.6° [video-anchor]');

  // Kept frames less than 3 s apart: one solution, "simple" anchoring.
  await loadClip(page, app, short);
  await runToReport(page, '1');
  const st1 = await anchor(page);
  assert.match(st1, /^✓ ancré \(\d+ étoiles, résidu \d+\.\d′, (solide|incertaine)\)( · ancré sur l'empilement de \d+ frames \(meilleur que la frame seule, résidu \d+\.\d′\))? · ancrage simple \(début seul\)$/, st1);
  const one = await state(page);
  assert.equal(one.report.sky_anchor_video.mode, 'simple');
  assert.equal(one.ctx.wcsB, null);
  assert.equal(one.ctx.dtS, 0);

  // A clip without stars: the field is not solved and nothing is anchored.
  await loadClip(page, app, blank);
  await runToReport(page, '2');
  const st2 = await anchor(page);
  assert.match(st2, /^✕ champ non résolu : ./, st2);
  const err = (await journal(page)).find((l) => l.text.startsWith('Ancrage vidéo : '));
  assert.equal(err.text, 'Ancrage vidéo : ' + st2);
  assert.match(err.cls, /error/);
  assert.equal((await state(page)).ctx, null);
  assert.deepEqual(errors, []);
});

// Both pumps: playback with the per-frame callback and the frame's media time, and one seek per
// frame paced by animation frames where the callback is absent (a time already pushed skipped).
for (const mode of ['play', 'animation-frame']) {
  test(`the frame pump on ${mode === 'play' ? 'requestVideoFrameCallback' : 'requestAnimationFrame'}: one push in flight, t-ms to three decimals, no time pushed twice`, async (t) => {
    const { page, app, errors, context } = await session(t, { storage: WELCOMED });
    if (mode === 'animation-frame') await context.addInitScript(() => { delete HTMLVideoElement.prototype.requestVideoFrameCallback; });
    const times = [];
    await context.route('**/ipc/video_push_frame', (route) => {
      times.push(route.request().headers()['t-ms']);
      return route.continue();
    });
    // Counts the push calls in flight as the page makes them.
    await context.addInitScript(() => {
      const f = window.fetch;
      window.__push = { now: 0, max: 0 };
      window.fetch = async (...a) => {
        const push = String(a[0]).includes('/ipc/video_push_frame');
        if (push) window.__push.max = Math.max(window.__push.max, ++window.__push.now);
        try {
          return await f(...a);
        } finally {
          if (push) window.__push.now--;
        }
      };
    });
    const clip = toolClip('satellite');
    const p = writeClip(app, 'sat.webm', clip);
    await openVideoView(page, app);
    await loadClip(page, app, p);
    await page.selectOption('#video-rate', '2');
    await page.click('#btn-video-start');
    await page.waitForFunction(() => parseInt(document.getElementById('vhud-blobs').textContent, 10) >= 3);
    assert.equal(await page.evaluate(() => import('/probes.js').then((m) => m.pumpMode())), mode);
    await waitFinished(page, 0);
    const s = await state(page);
    assert.ok(s.pushed > 10, String(s.pushed));
    assert.equal(times.length, s.pushed);
    assert.ok(times.every((x) => /^\d+\.\d{3}$/.test(x)), times.slice(0, 5).join(' '));
    const ms = times.map(Number);
    assert.ok(ms.every((x, i) => i === 0 || x > ms[i - 1]), ms.join(' '));
    assert.equal(s.report.frames, s.pushed);
    assert.equal(s.report.frames, clip.frames.length);
    assert.equal(await page.evaluate(() => window.__push.max), 1);
    assert.deepEqual(errors, []);
  });
}

test('a kept frame that does not solve: the clip is anchored on its stack, the status says so, the stack is no second anchor', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED });
  const p = writeClip(app, 'voile.webm', zenithClip({ seed: 5 }));
  await openVideoView(page, app);
  await addStationInput(page, STATION);
  await page.selectOption('#video-fov', '55');
  await loadClip(page, app, p);
  await runToReport(page, '1');
  await page.waitForSelector('#video-stack-panel:not(.hidden)', { timeout: 60000 });
  // Every kept frame reaches the solver black, as under a passing cloud: only the stack holds stars.
  let veiled = 0;
  await page.route('**/ipc/solve_luma', (route) => {
    veiled += 1;
    route.continue({ postData: Buffer.alloc(route.request().postDataBuffer().length) });
  });
  await page.$eval('#video-datetime', (i, v) => { i.value = v; }, T0_LOCAL);
  const status = await anchor(page);
  assert.ok(veiled >= 1);
  const s = await state(page);
  const sav = s.report.sky_anchor_video;
  assert.equal(sav.anchored_on, 'stack');
  assert.ok(sav.stack_frames >= 10, JSON.stringify(sav));
  assert.equal(status, `✓ ancré (${sav.n_matched} étoiles, résidu ${sav.residual_arcmin.toFixed(1)}′, ${sav.quality}) · ancré sur l'empilement de ${sav.stack_frames} frames (la frame seule n'était pas résolue) · ancrage simple (début seul)`);
  assert.equal(sav.mode, 'simple');
  assert.equal(s.ctx.wcsB, null);
  assert.ok(s.report.events.some((e) => e.anchor && e.anchor.points_sky.length), 'an event anchored on the stack');
  assert.deepEqual(errors, []);
});

test('English: the video view, its anchoring, the stamp, the journal and the video reports read in English', async (t) => {
  const web = await fakeService((req, res) => {
    res.writeHead(req.url.startsWith('/api/identify') ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(req.url.startsWith('/api/identify') ? JSON.stringify({ matches: [{ name: 'ISS (ZARYA)', sep_deg: 1.2 }] }) : '{}');
  });
  t.after(() => web.close());
  const { page, app, errors } = await session(t, { storage: { ...WELCOMED, hc_lang: 'en' }, services: { web: web.origin } });
  const p = writeClip(app, 'champ.webm', zenithClip());
  await openVideoView(page, app);
  await addStationInput(page, STATION);
  await page.selectOption('#video-fov', '55');
  await loadClip(page, app, p);
  await page.selectOption('#video-rate', '1');
  await page.click('#btn-video-start');
  await waitJournal(page, (l) => l.text.startsWith('Video analysis finished: '));
  await page.waitForSelector('#video-stack-panel:not(.hidden)', { timeout: 60000 });
  await page.$eval('#video-datetime', (i, v) => { i.value = v; }, T0_LOCAL);
  await page.click('#btn-video-anchor');
  await page.waitForFunction(() => /^(✓|✕)/.test(document.getElementById('video-anchor-status').textContent), null, { timeout: 180000 });
  await page.waitForFunction(() => !document.getElementById('btn-video-anchor').disabled, null, { timeout: 60000 });
  assert.match(await page.textContent('#video-anchor-status'), /^✓ anchored/);
  await page.click('#btn-sky-verify');
  await waitJournal(page, (l) => l.text.startsWith('🔎 Authenticity stamp'));
  const s = await state(page);
  const checks = s.report.sky_authenticity.checks;
  // Every check's detail and the reply's note are in English, not as the program wrote them.
  const details = await page.$$eval('#verify-result .verify-check:not([data-check="moving_object"]) .verify-detail', (d) => d.map((x) => x.textContent));
  assert.equal(details.length, Object.keys(checks).length);
  details.forEach((d, i) => assert.notEqual(d, Object.values(checks)[i].detail));
  // The user's file name, the engine's name and the satellite's name are data.
  const native = ['champ.webm', String(s.report.engine), 'ISS (ZARYA)'];
  const found = new Map();
  for (const x of frenchIn(await englishTexts(page), native)) found.set(x, 'video view');

  const htmlPath = path.join(app.home, 'Documents', 'video.html');
  await app.queueSave(htmlPath);
  await page.click('#btn-video-export-html');
  await waitJournal(page, (l) => l.text === 'Video HTML report exported: ' + htmlPath);
  for (const x of frenchIn(htmlTexts(htmlPath), native)) found.set(x, 'video HTML');

  const e = s.report.events.find((x) => x.anchor && x.anchor.points_sky.length >= 8);
  assert.ok(e, 'an anchored event');
  const reportPath = path.join(app.home, 'Documents', 'report.html');
  await app.queueSave(reportPath);
  await page.click(`.video-card.event[data-event-id="${e.id}"] .video-report-btn`);
  await waitJournal(page, (l) => l.text.startsWith('📋 Investigation report'));
  for (const x of frenchIn(htmlTexts(reportPath), native)) found.set(x, 'investigation report');

  for (const l of frenchIn((await journal(page)).map((x) => x.text), [...native, app.home])) found.set(l, 'journal');
  assert.deepEqual(Object.fromEntries(found), {});
  assert.deepEqual(errors, []);
});

test("English: the shadow watch's card reads in English", async (t) => {
  const { page, app, errors } = await session(t, { storage: { ...WELCOMED, hc_lang: 'en' } });
  const p = writeClip(app, 'ombre.webm', shadowClip());
  await openVideoView(page, app);
  await loadClip(page, app, p);
  await page.selectOption('#video-rate', '1');
  await page.click('#btn-video-start');
  await waitJournal(page, (l) => l.text.startsWith('Video analysis finished: '));
  const shadow = (await state(page)).report.shadow;
  assert.equal(shadow.shadow, true, JSON.stringify(shadow));
  const card = await page.textContent('#video-events .video-card.warn');
  assert.ok(card.startsWith('🕳️ Candidate MOVING SHADOW'), card);
  assert.ok(!card.includes(shadow.note), 'the note in English: ' + card);
  const found = new Map();
  for (const x of frenchIn(await englishTexts(page), ['ombre.webm', String((await state(page)).report.engine)])) found.set(x, 'video view');
  for (const l of frenchIn((await journal(page)).map((x) => x.text), ['ombre.webm', app.home])) found.set(l, 'journal');
  assert.deepEqual(Object.fromEntries(found), {});
  assert.deepEqual(errors, []);
});
