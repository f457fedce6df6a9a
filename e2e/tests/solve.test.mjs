// Putting photos on the sky, and case exports: a star field rendered from the catalogue for a
// known pointing is solved from the studio; zenith photos of a known place give a fix near it;
// a case is exported as JSON and as a self-contained HTML report through the save dialog.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { session, journal, screenshot, until } from './harness.mjs';
import { renderSky, gmstDeg } from './sky.mjs';
import { starFieldPng } from './png.mjs';

const WELCOMED = { hc_welcome_v1: '1' };

async function ready(page, app) {
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
}

async function analysePath(page, p, n) {
  if (await page.isVisible('#btn-new-analysis')) await page.click('#btn-new-analysis');
  await page.fill('#input-image-path', p);
  await page.click('#btn-analyze-path');
  await page.waitForFunction((k) => document.getElementById('nav-case-count').textContent === String(k), n, { timeout: 120000 });
  await page.waitForSelector('#analyze-progress.hidden', { state: 'attached' });
}

function angularSep(ra1, dec1, ra2, dec2) {
  const d = Math.PI / 180;
  const c = Math.sin(dec1 * d) * Math.sin(dec2 * d) + Math.cos(dec1 * d) * Math.cos(dec2 * d) * Math.cos((ra1 - ra2) * d);
  return Math.acos(Math.min(1, Math.max(-1, c))) / d;
}

test('a star field is solved from the studio and the solution stays with its case', async (t) => {
  const sky = renderSky({ ra0: 80, dec0: 20, fovX: 55, width: 1600, height: 1067 });
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { 'Pictures/champ.png': sky.png } });
  await ready(page, app);
  await analysePath(page, path.join(app.pictures, 'champ.png'), 1);
  assert.equal(await page.textContent('#anchor-status'), 'non résolu');
  await page.selectOption('#solve-fov', '55');
  await page.click('#btn-solve');
  await page.waitForFunction(() => /résolu ✓|résolution incertaine|non résolu|erreur moteur/.test(document.getElementById('anchor-status').textContent)
    && !document.getElementById('btn-solve').disabled, null, { timeout: 120000 });
  const sol = await page.evaluate(() => window.HALVORN_CORVADA.current().solution);
  assert.equal(sol.solved, true, JSON.stringify(sol).slice(0, 300));
  assert.ok(angularSep(sol.ra_center, sol.dec_center, 80, 20) < 1, `${sol.ra_center} ${sol.dec_center}`);
  assert.ok(Math.abs(sol.fov_x_deg - 55) < 2, String(sol.fov_x_deg));
  const report = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.equal(report.sky_anchor.ra_center, sol.ra_center);
  const labels = await page.$$eval('#anchor-result .anchor-row .anchor-label', (l) => l.map((x) => x.textContent));
  for (const l of ['Centre du champ', 'Champ mesuré', 'Étoiles appariées', 'Résidu']) assert.ok(labels.includes(l), l);
  const centre = await page.textContent('#anchor-result .anchor-row .anchor-value');
  assert.match(centre, /^\d{1,2}h\d\dm · [+−]\d+°\d\d′$/);
  assert.equal(await page.isVisible('#toggle-skygrid'), true);
  assert.equal(await page.textContent('#toggle-skygrid'), 'Ciel ✓');
  const line = (await journal(page)).find((e) => e.text.startsWith('🎯 Champ résolu : centre '));
  assert.ok(line, 'journal line of the solution');
  assert.match(line.cls, /anomaly/);
  await new Promise((r) => setTimeout(r, 300));
  await screenshot(page, 'studio-solved.png');

  // A second case opens unsolved; the first keeps its solution.
  await analysePath(page, path.join(app.pictures, 'champ.png'), 2);
  assert.equal(await page.textContent('#anchor-status'), 'non résolu');
  assert.equal(await page.isVisible('#toggle-skygrid'), false);
  const solvedFlags = await page.evaluate(() => window.HALVORN_CORVADA.cases().map((c) => !!(c.solution && c.solution.solved)));
  assert.deepEqual(solvedFlags, [false, true]);
});

// A real all-sky screenshot (where the shared data is present): its sky fills the height of a
// frame twice as wide. The analysis finds its sky circle and the page hands it to the solver
// with the sources, as the lens's scale is the circle's, not the width's. Solved from the studio
// at the page's all-sky choice, it is a fisheye answer, "solide", within a degree of the
// reference at the crop centre the reference was solved on (whose own fit is a few tenths of a
// degree off: not the judge to the arcminute).
const REALSKY = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../shared/testdata/realsky');
test('an all-sky photo is solved from the studio through its sky circle', async (t) => {
  const name = 'fe03_masn_fireball_moon_planets_20151108.png';
  const file = path.join(REALSKY, name);
  if (!fs.existsSync(file)) {
    t.skip(`${file} is absent`);
    return;
  }
  const truth = JSON.parse(fs.readFileSync(path.join(REALSKY, 'truth.json'), 'utf8')).entries.find((e) => e.id === 'fe03');
  const { page, app } = await session(t, { storage: WELCOMED });
  fs.copyFileSync(file, path.join(app.pictures, name));
  await ready(page, app);
  await analysePath(page, path.join(app.pictures, name), 1);
  const circle = await page.evaluate(() => window.HALVORN_CORVADA.current().report.sky_circle);
  assert.ok(circle && circle.r > 300 && circle.r < 1079, JSON.stringify(circle));
  // What the page hands to the solver goes out as one request on the bridge.
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/ipc/solve_field')) sent.push(JSON.parse(r.postData())); });
  await page.selectOption('#solve-fov', '185');
  await page.click('#btn-solve');
  await page.waitForFunction(() => /résolu ✓|résolution incertaine|non résolu|erreur moteur/.test(document.getElementById('anchor-status').textContent)
    && !document.getElementById('btn-solve').disabled, null, { timeout: 120000 });
  const sol = await page.evaluate(() => window.HALVORN_CORVADA.current().solution);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].skyCircle, circle);
  assert.equal(sol.solved, true, JSON.stringify(sol).slice(0, 300));
  assert.equal(sol.quality, 'solide', JSON.stringify(sol).slice(0, 300));
  assert.equal(await page.textContent('#anchor-status'), 'résolu ✓');
  assert.ok(sol.fisheye, 'a fisheye answer');
  // The reference's sky point placed by the page's own mapping of the answer, against the crop
  // centre it belongs to (first pixel centre 0): a degree is about 8.6 pixels of this lens.
  const a = truth.answer;
  const at = await page.evaluate(async ([s, ra, dec]) => (await import('/sky_marks.js')).solutionToPixel(s, ra, dec),
    [sol, a.ra_deg, a.dec_deg]);
  assert.ok(at, 'the reference point lies on the answer\'s frame');
  const px = Math.hypot(at.x - (a.crop_box_px.centre_x - 0.5), at.y - (a.crop_box_px.centre_y - 0.5));
  assert.ok(px * a.pixscale_arcsec / 3600 < 1, `${px.toFixed(1)} px from the crop centre`);
  assert.equal(await page.textContent('#toggle-skygrid'), 'Ciel ✓');
});

test('fewer than 8 point sources: no solver call', async (t) => {
  const stars = [[60, 60], [200, 80], [330, 200], [90, 250], [250, 260]].map(([x, y]) => ({ x, y, amp: 180 }));
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { 'Pictures/cinq.png': starFieldPng(400, 300, stars) } });
  await ready(page, app);
  await analysePath(page, path.join(app.pictures, 'cinq.png'), 1);
  const n = await page.evaluate(() => window.HALVORN_CORVADA.current().report.sources.filter((s) => s.class === 'ponctuelle' || s.class === 'a_revoir').length);
  assert.ok(n < 8);
  await page.click('#btn-solve');
  assert.equal(await page.textContent('#anchor-status'), `impossible : ${n} ${n <= 1 ? 'étoile nette' : 'étoiles nettes'} — il en faut 8`);
  assert.ok(!(await journal(page)).some((e) => e.text.startsWith('Ancrage astrométrique')));
  assert.equal(await page.evaluate(() => window.HALVORN_CORVADA.current().solution), undefined);
});

test('zenith photos of a known place give a fix near it', async (t) => {
  const lat = 44.0;
  const lon = 3.4;
  const t0 = Date.UTC(2026, 0, 15, 21, 0, 0);
  const fixtures = {};
  const times = [t0, t0 + 6 * 60000, t0 + 12 * 60000];
  times.forEach((tm, i) => {
    const sky = renderSky({ ra0: (gmstDeg(tm) + lon + 360) % 360, dec0: lat, fovX: 70, width: 1600, height: 1200, seed: 20 + i });
    fixtures[`Pictures/zenith-${i + 1}.png`] = sky.png;
  });
  const { page, app } = await session(t, { storage: WELCOMED, fixtures });
  // The file time path: no EXIF in these PNG files, so each photo is dated by its file time.
  const paths = times.map((tm, i) => {
    const p = path.join(app.pictures, `zenith-${i + 1}.png`);
    fs.utimesSync(p, tm / 1000, tm / 1000);
    return p;
  });
  await ready(page, app);
  await page.click('[data-nav="navigation"]');
  assert.equal(await page.isDisabled('#btn-nav-fix'), true);
  await app.queueOpen(paths);
  await page.click('#btn-nav-add');
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll('#nav-shots .nav-shot');
    return rows.length === 3 && Array.from(rows).every((r) => /ok|fail/.test(r.className));
  }, null, { timeout: 240000 });
  const statuses = await page.$$eval('#nav-shots .nav-shot-status', (s) => s.map((x) => x.textContent));
  for (const s of statuses) assert.match(s, /^✓ résolu · zénith \d+h\d\dm [+−]\d+°\d\d′$/, s);
  assert.equal(await page.isDisabled('#btn-nav-fix'), false);
  await page.click('#btn-nav-fix');
  await page.waitForSelector('#nav-result:not(.hidden) h3', { timeout: 60000 });
  const title = await page.textContent('#nav-result h3');
  const m = title.match(/^📍 (\d+\.\d{4})° ([NS]), (\d+\.\d{4})° ([EO])$/);
  assert.ok(m, title);
  const gotLat = Number(m[1]) * (m[2] === 'N' ? 1 : -1);
  const gotLon = Number(m[3]) * (m[4] === 'E' ? 1 : -1);
  assert.ok(Math.abs(gotLat - lat) < 0.5 && Math.abs(gotLon - lon) < 0.5, title);
  const text = await page.textContent('#nav-result');
  assert.match(text, /d'après 3 photos · incertitude ± \d+ km \(cohérence entre photos\)/);
  assert.ok(text.includes("⚠ Heure des photos non lue dans l'EXIF"));
  const line = (await journal(page)).find((e) => e.text.startsWith('🧭 Position céleste : '));
  assert.ok(line && line.text.endsWith('3 photos).'), line && line.text);
  await page.click('#nav-result .nav-map');
  let log;
  await until(async () => (log = await app.shellLog()).opened_urls.length);
  assert.match(log.opened_urls[0], /^https:\/\/www\.openstreetmap\.org\/\?mlat=\d+\.\d{5}&mlon=\d+\.\d{5}#map=9\/\d+\.\d{3}\/\d+\.\d{3}$/);
});

test('case exports: JSON with 2-space indent, HTML self-contained and escaped, cancel writes nothing', async (t) => {
  const name = 'a<b>&"c.png';
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { [`Pictures/${name}`]: starFieldPng(480, 320, 40) } });
  await ready(page, app);
  await analysePath(page, path.join(app.pictures, name), 1);
  const docs = path.join(app.home, 'Documents');

  const jsonPath = path.join(docs, 'dossier.json');
  await app.queueSave(jsonPath);
  await page.click('#btn-export-report-json');
  await page.waitForFunction(() => document.querySelector('#event-log .log-entry')?.textContent.includes('Dossier JSON exporté : '));
  const jsonText = fs.readFileSync(jsonPath, 'utf8');
  const report = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.deepEqual(JSON.parse(jsonText), report);
  assert.equal(jsonText, JSON.stringify(report, null, 2));
  assert.match(jsonText.split('\n')[1], /^ {2}"/);
  const save = (await app.shellLog()).dialogs.filter((d) => d.kind === 'save').at(-1);
  // Named after the photo and the local time of the export.
  assert.match(save.options.defaultPath, /^corvada-dossier-a-b-c-\d{4}-\d\d-\d\d-\d{4}\.json$/);
  assert.deepEqual(save.options.filters, [{ name: 'JSON', extensions: ['json'] }]);

  const htmlPath = path.join(docs, 'dossier.html');
  await app.queueSave(htmlPath);
  await page.click('#btn-export-report-html');
  await page.waitForFunction(() => document.querySelector('#event-log .log-entry')?.textContent.includes('Dossier HTML exporté : '));
  const html = fs.readFileSync(htmlPath, 'utf8');
  assert.ok(html.includes('<title>Dossier Corvada — a&lt;b&gt;&amp;&quot;c.png</title>'));
  assert.ok(html.includes('<h1>a&lt;b&gt;&amp;&quot;c.png</h1>'));
  assert.ok(!html.includes(name));
  assert.ok(html.includes('src="data:image/png;base64,'));
  assert.ok(!/\s(src|href)="(https?:|\/\/)/.test(html), 'no outside resource');
  assert.ok(html.includes('<h2>Sources (top 50 par SNR)</h2>'));
  assert.ok(html.includes('Généré localement par Halvorn Corvada v0.45.0'));

  // The HTML report shows the name literally when opened.
  const viewer = await page.context().newPage();
  await viewer.setContent(html);
  assert.equal(await viewer.textContent('h1'), name);
  assert.equal(await viewer.$$eval('img', (i) => i.every((x) => x.src.startsWith('data:'))), true);
  await viewer.close();

  const before = (await journal(page)).length;
  const cancelled = path.join(docs, 'jamais.json');
  await app.queueSave(null);
  await page.click('#btn-export-report-json');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await journal(page)).length, before);
  assert.deepEqual(fs.readdirSync(docs).sort(), ['dossier.html', 'dossier.json']);
  assert.equal(fs.existsSync(cancelled), false);
});
