// An anchored star-field clip and what the page says after it, every file picked through the
// page's own chooser: the HTML report holds the anchoring (measured speed, trace, recording
// start, stack images); element sets far from the claimed date make the stamp say the sets are
// too old, not "no known satellite"; a language switch keeps the anchoring line and the
// recording start; the send to the network then asks and reports in English.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, waitJournal, fakeService } from './harness.mjs';
import { encodeWebm, starFieldClip } from './clips.mjs';
import { gmstDeg } from './sky.mjs';
import { tleText } from './tletext.mjs';
import { writeCamClip, fakeCameraArgs } from './camclip.mjs';
import { chooserRoot } from './watchkit.mjs';
import { frenchIn, htmlTexts } from './english.mjs';

const LAT = 44.02;
const LON = 3.3;
const T0 = Date.UTC(2026, 11, 16, 21, 0, 0); // 22:00:00 in Paris
const T0_LOCAL = '2026-12-16T22:00:00';
const DAY = 86400000;

function zenithClip() {
  return starFieldClip({ ra0: (gmstDeg(T0) + LON + 360) % 360, dec0: LAT, fovX: 55, width: 640, height: 480, seconds: 8, start: 45, from: [0.2, 0.7], to: [0.6, 0.4] });
}

test('after anchoring: the report holds the measured speed, old sets are said old, a switch keeps the anchoring, the send reads in English', async (t) => {
  const bodies = [];
  const web = await fakeService((req, res, body) => {
    bodies.push({ url: req.url, body: body.toString('utf8') });
    res.writeHead(req.url.startsWith('/api/') ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(req.url.startsWith('/api/observations') ? JSON.stringify({ observation: { id: 77 } }) : '{}');
  });
  t.after(() => web.close());
  // The element-set import sits in the camera panel: a fake camera opens it.
  const cam = writeCamClip({ ra0: 80, dec0: 20, frames: 8 });
  t.after(() => cam.remove());
  // Sets of a year after the clip: every one is too far from the claimed date to be used.
  const sets = tleText(Array.from({ length: 10 }, (_, i) => 30001 + i), T0 + 400 * DAY);
  const { page, app, errors, dialogs } = await session(t, {
    storage: { hc_welcome_v1: '1', hc_station_gps_v1: `${LAT}, ${LON}` },
    pageDialogs: true,
    args: fakeCameraArgs(cam.file),
    services: { web: web.origin },
    fixtures: { 'Documents/later.tle': sets },
  });
  const clip = zenithClip();
  encodeWebm(clip.frames, clip.width, clip.height, clip.fps, path.join(app.home, 'Videos', 'champ.webm'));
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="video"]');
  await page.click('#btn-cam-open');
  await page.waitForSelector('#cam-panel:not(.hidden)');
  await page.click('#btn-tle-import');
  await chooserRoot(page, 'Documents');
  await page.dblclick('#chooser-list .chooser-entry >> text=later.tle');
  await waitJournal(page, (l) => l.text === 'TLE importé : 10 satellites.');

  await page.click('#btn-video-pick');
  await chooserRoot(page, 'Vidéos');
  await page.dblclick('#chooser-list .chooser-entry >> text=champ.webm');
  await page.waitForFunction(() => !document.getElementById('btn-video-start').disabled && document.getElementById('video-el').videoWidth > 0, null, { timeout: 30000 });
  await page.selectOption('#video-fov', '55');
  await page.selectOption('#video-rate', '1');
  await page.click('#btn-video-start');
  await waitJournal(page, (l) => l.text.startsWith('Analyse vidéo terminée'), 180000);
  await page.waitForSelector('#video-stack-panel:not(.hidden)', { timeout: 60000 });
  await page.$eval('#video-datetime', (i, v) => { i.value = v; }, T0_LOCAL);
  await page.click('#btn-video-anchor');
  await page.waitForFunction(() => /^(✓|✕)/.test(document.getElementById('video-anchor-status').textContent), null, { timeout: 180000 });
  await page.waitForFunction(() => !document.getElementById('btn-video-anchor').disabled, null, { timeout: 60000 });
  assert.match(await page.textContent('#video-anchor-status'), /^✓ ancré/);
  const report = await page.evaluate(async () => (await import('/video_state.js')).videoState.videoReport);
  const e = report.events.find((x) => x.anchor && x.anchor.points_sky.length >= 8);
  assert.ok(e, 'an anchored event');

  // The HTML report, saved through the chooser: the anchoring it was made after.
  await page.click('#btn-video-export-html');
  await chooserRoot(page, 'Documents');
  const name = await page.inputValue('#chooser-name');
  await page.click('#chooser-ok');
  await waitJournal(page, (l) => l.text.startsWith('Rapport vidéo HTML exporté : '));
  const html = fs.readFileSync(path.join(app.home, 'Documents', name), 'utf8');
  const speed = `${e.anchor.deg_per_s_measured.toFixed(3)} °/s (mesurée)`;
  assert.ok(html.includes(speed), speed);
  assert.ok(html.includes(`trace ${e.anchor.path_deg.toFixed(2)}°`));
  assert.ok(html.includes('<h2>Ancrage aux étoiles</h2>'));
  assert.ok(html.includes("<tr><th>Début de l&#39;enregistrement</th><td>2026-12-16T21:00:00Z (UTC)</td></tr>")
    || html.includes("<tr><th>Début de l'enregistrement</th><td>2026-12-16T21:00:00Z (UTC)</td></tr>"), html.slice(0, 3000));
  assert.match(html, /<img src="data:image\/png;base64,[A-Za-z0-9+/=]{100,}" alt="Image profonde/);
  assert.match(html, /<img src="data:image\/png;base64,[A-Za-z0-9+/=]{100,}" alt="Traînées/);
  assert.ok(!html.includes('La vitesse en °/s dépend du champ estimé de la caméra.'), 'an anchored report does not call its speeds estimated');

  // The stamp on sets a year away from the claimed date: said too old, never "no known satellite".
  await page.click('#btn-sky-verify');
  await waitJournal(page, (l) => l.text.startsWith('🔎 Tampon'), 60000);
  const moving = await page.$eval('#verify-result [data-check="moving_object"]', (b) => ({
    head: b.querySelector('.verify-head').textContent, detail: b.querySelector('.verify-detail').textContent, sets: b.getAttribute('data-sets'),
  }));
  assert.equal(moving.head, '👁 Objet mobile — éléments orbitaux trop anciens');
  assert.equal(moving.sets, 'too-old');
  assert.match(moving.detail, /^Les éléments orbitaux disponibles sont trop anciens pour la date revendiquée \(âge médian 400 j · 100 % anciens ou écartés\)/);
  assert.ok(!/Aucun satellite brillant connu/.test(moving.detail));
  assert.ok(!(await journal(page)).some((l) => l.text.startsWith('Croisement satellite du tampon : ')));

  // The switch: the anchoring line and the recording start stay, in English.
  await Promise.all([page.waitForNavigation(), page.click('#btn-lang')]);
  await page.waitForFunction(() => document.getElementById('btn-lang').textContent === '🇫🇷 FR');
  await page.waitForSelector('#video-anchor-bar:not(.hidden)', { timeout: 30000 });
  assert.match(await page.textContent('#video-anchor-status'), /^✓ anchored \(\d+ stars, residual \d+\.\d′, (solid|uncertain)\)/);
  assert.match(await page.inputValue('#video-datetime'), /^2026-12-16T22:00(:00)?$/);

  // The send: the question, and the journal line, in English.
  await page.waitForSelector(`.video-card.event[data-event-id="${e.id}"] .video-send-btn`);
  await page.click(`.video-card.event[data-event-id="${e.id}"] .video-send-btn`);
  await waitJournal(page, (l) => l.text.startsWith('📡 Track sent') || l.text.startsWith('Dovrenet send: '));
  const confirm = dialogs.find((d) => d.type === 'confirm');
  assert.match(confirm.message, /^Send this track \(\d+ bearings\) to the Dovrenet network\?\nNothing else will be sent\.$/);
  const sent = (await journal(page)).find((l) => l.text.startsWith('📡 Track sent'));
  assert.ok(sent, 'sent');
  assert.match(sent.text, /^📡 Track sent to Dovrenet \(record #77\) — identifiable and triangulable on .+\.$/);
  assert.ok(bodies.some((b) => b.url === '/api/observations'));
  // The report of the English page is English too.
  await page.click('#btn-video-export-html');
  await page.waitForSelector('#chooser');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).length >= 1);
  await page.click('#chooser .chooser-root >> text=Documents');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === 'Folders › Documents');
  await page.fill('#chooser-name', 'video-en.html');
  await page.click('#chooser-ok');
  await waitJournal(page, (l) => l.text.startsWith('Video HTML report exported: '));
  const en = path.join(app.home, 'Documents', 'video-en.html');
  assert.ok(fs.readFileSync(en, 'utf8').includes(`${e.anchor.deg_per_s_measured.toFixed(3)} °/s (measured)`));
  assert.deepEqual(frenchIn(htmlTexts(en), ['champ.webm', String(report.engine)]), []);
  assert.deepEqual(errors, []);
});
