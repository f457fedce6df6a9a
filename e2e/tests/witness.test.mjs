// The witness wizard and its dossiers through the loopback bridge: navigation in French and
// English, the height reading, the readiness checks at their boundaries, generation and
// numbering, the 60 stored dossiers, the JSON and HTML exports through the save dialog, the
// photo link of step 6 and the sharing with a fake maker service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, waitJournal, screenshot, REPO, until } from './harness.mjs';
import { makerService } from './maker.mjs';
import { starFieldPng } from './png.mjs';
import { englishTexts, htmlTexts, frenchIn } from './english.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
const YEAR = new Date().getFullYear();

async function witnessSession(t, { storage = {}, fixtures = {} } = {}) {
  const fake = await makerService();
  const s = await session(t, { storage: { ...WELCOMED, ...storage }, services: { web: fake.origin }, fixtures });
  t.after(() => fake.close());
  await s.load(s.app);
  await s.page.click('[data-nav="temoin"]');
  return { ...s, fake };
}


const COMPLETE = {
  datetime: '2026-08-12T23:40',
  lieu: 'Crolles',
  direction: 'NE',
  duree: 2,
  description: 'Point blanc fixe, puis départ rapide vers le nord.',
  suspects: ['venus', 'iss', 'avion'],
  original: true,
  verdict: 'Candidat à revoir',
};

/** Fills the wizard as a person would leave it (fields of every step, whatever the one shown). */
function fill(page, d) {
  return page.evaluate((d) => {
    const set = (id, v) => { const el = document.getElementById(id); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); };
    const tick = (el, on) => { if (el.checked !== !!on) el.click(); };
    if ('datetime' in d) set('w-datetime', d.datetime);
    if ('lieu' in d) set('w-lieu', d.lieu);
    if ('gps' in d) {
      tick(document.getElementById('w-gps'), !!d.gps);
      if (d.gps) { set('w-lat', d.gps.lat); set('w-lon', d.gps.lon); }
    }
    if ('direction' in d) document.querySelector(`#w-compass [data-dir="${d.direction}"]`).click();
    if ('poings' in d) set('w-poings', d.poings);
    for (const k of ['duree', 'mouvement', 'son']) if (k in d) document.getElementById('w-' + k).selectedIndex = d[k];
    if ('couleur' in d) set('w-couleur', d.couleur);
    if ('description' in d) set('w-description', d.description);
    if ('original' in d) tick(document.getElementById('w-original'), d.original);
    if ('nofile' in d) tick(document.getElementById('w-nofile'), d.nofile);
    if ('suspects' in d) {
      document.querySelectorAll('#w-suspects [data-suspect]').forEach((b) => tick(b, d.suspects.includes(b.getAttribute('data-suspect'))));
    }
    if ('retenu' in d) set('w-suspect-retenu', d.retenu);
    if ('verdict' in d) {
      const r = document.querySelector(`input[name="w-verdict"][value="${d.verdict}"]`);
      if (r) tick(r, true);
    }
  }, d);
}

const readiness = (page) => page.$$eval('#w-readiness p', (els) => els.map((e) => e.textContent));
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('hc_witness_dossiers_v1') || 'null'));

async function generate(page) {
  await page.click('#w-sc-verdict');
  await page.click('#w-generate');
}

test('wizard navigation, step titles, the height reading', async (t) => {
  const { page, app, fake, errors } = await witnessSession(t);
  const state = () => page.evaluate(() => ({
    label: document.getElementById('w-step-label').textContent,
    title: document.querySelector('.w-step:not(.hidden) h3').textContent,
    prev: document.getElementById('w-prev').disabled,
    next: !document.getElementById('w-next').classList.contains('hidden'),
    generate: !document.getElementById('w-generate').classList.contains('hidden'),
    dots: document.querySelectorAll('#witness-progress .w-dot.on').length,
  }));
  const titles = ['Quand ?', 'Où étais-tu ?', 'Dans quelle direction ?', 'À quelle hauteur ?', 'Les faits, sans interpréter',
    'Photo ou vidéo ?', 'La contre-enquête — vérifie les suspects', 'Verdict provisoire'];
  for (let n = 1; n <= 8; n++) {
    assert.deepEqual(await state(), { label: `Étape ${n} / 8`, title: titles[n - 1], prev: n === 1, next: n < 8, generate: n === 8, dots: n });
    if (n < 8) await page.click('#w-next');
  }
  await page.click('#w-prev');
  assert.equal((await state()).label, 'Étape 7 / 8');
  await page.click('#w-sc-checklist');
  assert.equal((await state()).label, 'Étape 1 / 8');
  // The datetime starts at the current local time to the minute.
  assert.match(await page.inputValue('#w-datetime'), /^\d{4}-\d\d-\d\dT\d\d:\d\d$/);

  await page.click('#w-sc-contre');
  assert.equal((await state()).label, 'Étape 7 / 8');
  assert.equal((await page.textContent('#w-suspects [data-suspect="iss"] + span')).trim(),
    "(site de prévision des passages, à l'heure exacte)");
  // The witness method: the maker's witness page through the shell's URL opener.
  await page.click('#w-sc-method');
  await until(async () => ((await app.shellLog()).opened_urls || []).length);
  assert.deepEqual((await app.shellLog()).opened_urls, [fake.origin + '/temoin']);
  await page.click('#w-sc-analyse');
  assert.equal(await page.isVisible('#analyze-hero'), true);
  await page.click('#btn-open-witness');
  assert.equal(await page.isVisible('#witness-panel'), true);

  await page.click('#w-sc-checklist');
  for (let i = 0; i < 3; i++) await page.click('#w-next');
  for (const [p, text] of [[0, 'sur l’horizon'], [1, "1 poing ≈ 10° au-dessus de l'horizon"], [8, "8 poings ≈ 80° au-dessus de l'horizon"],
    [9, "9 poings ≈ 90° au-dessus de l'horizon (zénith)"]]) {
    await fill(page, { poings: p });
    assert.equal(await page.textContent('#w-poings-val'), text, String(p));
  }
  assert.deepEqual(errors, []);
});

test('English: step label, titles, compass and options of the wizard', async (t) => {
  const { page, errors } = await witnessSession(t, { storage: { hc_lang: 'en' } });
  assert.equal(await page.textContent('#w-step-label'), 'Step 1 / 8');
  assert.equal(await page.textContent('.w-step:not(.hidden) h3'), 'When?');
  assert.equal((await page.textContent('#w-prev')).trim(), '← Back');
  await page.click('#w-next');
  assert.equal(await page.textContent('#w-step-label'), 'Step 2 / 8');
  assert.equal(await page.textContent('.w-step:not(.hidden) h3'), 'Where were you?');
  assert.deepEqual(await page.$$eval('#w-compass [data-dir]', (b) => b.map((x) => x.textContent)), ['NW', 'N', 'NE', 'W', '?', 'E', 'SW', 'S', 'SE']);
  assert.deepEqual(await page.$$eval('#w-duree option', (o) => o.map((x) => x.textContent)),
    ['—', 'less than a second', '1 to 10 seconds', '10 seconds to 1 minute', '1 to 5 minutes', 'more than 5 minutes']);
  await fill(page, { poings: 9 });
  assert.equal(await page.textContent('#w-poings-val'), '9 fists ≈ 90° above the horizon (zenith)');
  // The stored duration is the text shown.
  await fill(page, { ...COMPLETE, duree: 2 });
  await generate(page);
  const [d] = await stored(page);
  assert.equal(d.data.duree, '1 to 10 seconds');
  // The verdict is stored as the form's value and shown in the page's language.
  assert.equal(d.data.verdict, 'Candidat à revoir');
  assert.equal(await page.textContent('.witness-card h4'), `HC-${YEAR}-001 — Candidate to re-examine`);
  assert.deepEqual(errors, []);
});

test('readiness at its boundaries', async (t) => {
  const { page } = await witnessSession(t);
  const table = [
    ['complete', {}, true, []],
    ['19-character description', { description: '1234567890123456789' }, false, ['Description factuelle (20 caractères min.)']],
    ['20-character description', { description: '12345678901234567890' }, true, []],
    ['direction "?"', { direction: '?' }, false, ['Direction']],
    ['one-character place', { lieu: 'X' }, false, ['Lieu']],
    ['two suspects', { suspects: ['venus', 'iss'] }, false, ['Au moins 3 suspects vérifiés']],
    ['no duration', { duree: 0 }, false, ['Durée']],
    ['no photo or video alone', { original: false, nofile: true }, true, []],
    ['no original, no file', { original: false, nofile: false }, false, ['Fichier original conservé (ou « pas de photo »)']],
  ];
  for (const [name, change, ready, missing] of table) {
    await fill(page, { ...COMPLETE, nofile: false, ...change });
    await page.click('#w-sc-verdict');
    const lines = await readiness(page);
    assert.equal(lines[0], ready ? '✓ Dossier prêt pour Dovrenet' : 'Dossier incomplet — il restera local tant que tout n’est pas coché :', name);
    assert.equal(lines.length, 9, name);
    assert.deepEqual(lines.slice(1).filter((l) => l.startsWith('○ ')).map((l) => l.slice(2)), missing, name);
  }
  // Ticking a suspect redraws the list at once.
  await fill(page, { ...COMPLETE, suspects: ['venus', 'iss'] });
  await page.click('#w-sc-verdict');
  await page.evaluate(() => document.querySelector('#w-suspects [data-suspect="drone"]').click());
  assert.equal((await readiness(page))[0], '✓ Dossier prêt pour Dovrenet');
});

test('generation: none without a verdict, then HC-<year>-001; numbering across years and past 999; 60 stored of 61', async (t) => {
  const { page, dialogs, errors } = await witnessSession(t);
  await fill(page, { lieu: 'Crolles' });
  await generate(page);
  await until(() => dialogs.length);
  assert.deepEqual(dialogs, [{ type: 'alert', message: 'Choisis un verdict provisoire (étape 8).' }]);
  assert.equal(await stored(page), null);
  assert.equal(await page.isVisible('#witness-panel'), true);

  // An incomplete dossier with a verdict is made, not ready.
  await fill(page, { verdict: 'Objet connu probable' });
  await generate(page);
  await waitJournal(page, (e) => e.text === `Dossier Halvorn HC-${YEAR}-001 créé — incomplet, conservé en local.`);
  assert.equal(await page.isVisible('#witness-list'), true);
  assert.equal(await page.textContent('.witness-card h4'), `HC-${YEAR}-001 — Objet connu probable`);
  assert.match(await page.textContent('.witness-card p'), /^Signal observé .*à Crolles, hauteur ≈ 30°\. • incomplet \(local\)$/);
  // The wizard is back at step 1 and empty.
  await page.click('[data-nav="temoin"]');
  assert.equal(await page.textContent('#w-step-label'), 'Étape 1 / 8');
  assert.equal(await page.inputValue('#w-lieu'), '');

  const numbered = [
    [{ year: YEAR - 1, seq: 57 }, `HC-${YEAR}-001`],
    [{ year: YEAR, seq: 41 }, `HC-${YEAR}-042`],
    [{ year: YEAR, seq: 999 }, `HC-${YEAR}-1000`],
  ];
  for (const [seq, id] of numbered) {
    await page.evaluate((s) => localStorage.setItem('hc_witness_seq_v1', JSON.stringify(s)), seq);
    await page.click('[data-nav="temoin"]');
    await fill(page, COMPLETE);
    await generate(page);
    await waitJournal(page, (e) => e.text === `Dossier Halvorn ${id} créé — prêt pour Dovrenet.`);
  }
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('hc_witness_seq_v1'))), { year: YEAR, seq: 1000 });

  // Sixty stored before: the page lists 61, the storage keeps the newest 60.
  const sixty = Array.from({ length: 60 }, (_, i) => ({ id: `HC-${YEAR - 1}-${String(i + 1).padStart(3, '0')}`, created: new Date().toISOString(),
    data: { verdict: 'Aucun signal exploitable', hauteur_deg: 30, suspects: [] }, analysis: null, videoAnalysis: null, ready: false, shared: false }));
  await page.evaluate((l) => localStorage.setItem('hc_witness_dossiers_v1', JSON.stringify(l)), sixty);
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="temoin"]');
  await fill(page, COMPLETE);
  await generate(page);
  await page.waitForFunction(() => document.querySelectorAll('.witness-card').length === 61);
  const kept = await stored(page);
  assert.equal(kept.length, 60);
  assert.equal(kept[0].id, `HC-${YEAR}-1001`);
  assert.equal(kept[59].id, `HC-${YEAR - 1}-059`);
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  assert.equal(await page.$$eval('.witness-card', (c) => c.length), 60);
  assert.deepEqual(errors, []);
});

test('exports: JSON and HTML sheet through the save dialog, every typed text escaped', async (t) => {
  const { page, app, errors } = await witnessSession(t);
  const evil = '<script>window.__pwned=1</script> & "guillemets"';
  await fill(page, { ...COMPLETE, description: 'Lueur ' + evil, lieu: '<b>Crolles</b>', retenu: '<img src=x>', couleur: '<i>blanc</i>', direction: '?', gps: { lat: 0, lon: 5.8 } });
  await generate(page);
  const id = `HC-${YEAR}-001`;
  await page.waitForSelector('.witness-card');
  assert.equal(await page.textContent('.witness-card h4'), `${id} — Candidat à revoir`);
  assert.equal(await page.$$eval('#witness-list b, #witness-list script, #witness-list img', (e) => e.length), 0);

  const jsonPath = path.join(app.home, 'Documents', `dossier-halvorn-${id}.json`);
  await app.queueSave(jsonPath);
  await page.click('.witness-card .w-json');
  await waitJournal(page, (e) => e.text === `Dossier ${id} exporté : ${jsonPath}`);
  const saved = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
  assert.deepEqual(saved, (await stored(page))[0]);
  assert.equal(saved.data.description, 'Lueur ' + evil);
  assert.equal(saved.data.gps.lat, null, 'a latitude of 0 is no latitude');
  assert.match(fs.readFileSync(jsonPath, 'utf8'), /^\{\n  "id": /);

  const htmlPath = path.join(app.home, 'Documents', `dossier-halvorn-${id}.html`);
  await app.queueSave(htmlPath);
  await page.click('.witness-card .w-html');
  await waitJournal(page, (e) => e.text === `Fiche d'enquête ${id} exportée : ${htmlPath}`);
  const html = fs.readFileSync(htmlPath, 'utf8');
  assert.ok(html.includes('Lueur &lt;script&gt;window.__pwned=1&lt;/script&gt; &amp; &quot;guillemets&quot;'));
  assert.ok(!html.includes('<script>'));
  for (const raw of ['<b>Crolles</b>', '<img src=x>', '<i>blanc</i>']) assert.ok(!html.includes(raw), raw);
  assert.ok(html.includes(`<title>Dossier Halvorn ${id}</title>`));
  assert.ok(html.includes('<td>Direction</td><td>inconnue</td>'));
  assert.ok(html.includes('<td>Lieu</td><td>&lt;b&gt;Crolles&lt;/b&gt;</td>'), 'no coordinates without a latitude');
  assert.ok(html.includes('<td>ISS / satellite / train Starlink</td><td class="ok">testé</td>'));
  assert.ok(html.includes('<td>Reflet / artefact de l’appareil</td><td class="no">non testé</td>'));
  assert.ok(html.includes('Aucune analyse d’image liée à ce dossier.'));
  const log = await app.shellLog();
  assert.deepEqual(log.dialogs.filter((d) => d.kind === 'save').map((d) => d.options.filters), [[{ name: 'JSON', extensions: ['json'] }], [{ name: 'HTML', extensions: ['html'] }]]);
  assert.deepEqual(errors, []);
});

test('step 6: a photo analysed and linked to the dossier', async (t) => {
  const { page, app, errors } = await witnessSession(t, { fixtures: { 'Pictures/temoin.png': starFieldPng(640, 480, 60) } });
  const photo = path.join(app.pictures, 'temoin.png');
  await app.queueOpen(photo);
  for (let i = 0; i < 5; i++) await page.click('#w-next');
  await page.click('#w-analyze-photo');
  await page.waitForFunction(() => document.getElementById('w-analysis-status').textContent.startsWith('Photo analysée'), null, { timeout: 120000 });
  assert.equal(await page.isVisible('#witness-panel'), true);
  const report = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.equal(await page.textContent('#w-analysis-status'),
    `Photo analysée : ${report.verdict.label} (${report.counts.total} sources, moteur ${report.engine.kind}). Liée au dossier.`);
  assert.equal(await page.isChecked('#w-original'), true);
  const log = await app.shellLog();
  assert.deepEqual(log.dialogs[0].options.filters, [{ name: 'Images du ciel', extensions: ['png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp', 'fits', 'fit', 'fts'] }]);
  await fill(page, { ...COMPLETE, original: false });
  await generate(page);
  const [d] = await stored(page);
  assert.equal(d.ready, true);
  assert.deepEqual(d.analysis, { caseId: 1, path: photo, verdictLabel: report.verdict.label, sourceCount: report.counts.total, engine: report.engine.kind });
  assert.deepEqual(errors, []);
});

test('sharing a dossier: refused while incomplete or without a position; sent complete with its own position', async (t) => {
  const { page, fake, dialogs, errors } = await witnessSession(t);
  await fill(page, { ...COMPLETE, description: 'Court', suspects: ['venus'] });
  await generate(page);
  await page.click('.witness-card .w-share');
  await until(() => dialogs.length);
  assert.deepEqual(dialogs, [{ type: 'alert', message: 'Ce dossier n’est pas encore prêt pour Dovrenet.\nComplète : Description factuelle (20 caractères min.), Au moins 3 suspects vérifiés' }]);
  assert.equal((await journal(page))[0].text, "Ce dossier n'est pas encore prêt pour Dovrenet. Manque : Description factuelle (20 caractères min.), Au moins 3 suspects vérifiés.");

  // Complete, but no position anywhere: refused for that reason, before any connection, and
  // nothing is sent.
  await page.click('[data-nav="temoin"]');
  await fill(page, COMPLETE);
  await generate(page);
  await page.click('.witness-card .w-share');
  await waitJournal(page, (e) => e.text.startsWith('Partage refusé'));
  assert.equal((await journal(page))[0].text, "Partage refusé : aucune position réelle. Corvada n'invente pas de coordonnées.");
  assert.ok(!(await journal(page)).some((e) => e.text.includes('Dovrenet indisponible')));
  assert.deepEqual(fake.received.filter((r) => r.path.startsWith('/api/')), []);

  // Complete with its own coordinates and a long account.
  const long = 'Lueur orangée immobile au-dessus de la crête. '.repeat(50);
  await page.click('[data-nav="temoin"]');
  await fill(page, { ...COMPLETE, description: long, gps: { lat: 45.2412, lon: 5.8831 } });
  await generate(page);
  const id = `HC-${YEAR}-003`;
  await page.click(`.witness-card[data-dossier-id="${id}"] .w-share`);
  await waitJournal(page, (e) => e.text === `Dossier ${id} partagé à Dovrenet (volontaire).`);
  const reg = fake.on('/api/dovrenet/cameras/register');
  assert.equal(reg.length, 1);
  assert.equal(reg[0].body.latitude, 45.2412, 'the witness form gives the station its position');
  const [obs] = fake.on('/api/observations');
  assert.equal(obs.body.description.length, 1500);
  assert.ok(obs.body.description.startsWith('Signal observé le 12/08/2026 23:40:00, à Crolles, direction NE, hauteur ≈ 30°, durée 1 à 10 secondes. Lueur orangée'));
  assert.deepEqual({ ...obs.body, description: undefined }, { description: undefined, latitude: 45.2412, longitude: 5.8831, sky_ra: null, sky_dec: null, source: 'desktop_corvada' });
  assert.equal((await page.textContent(`.witness-card[data-dossier-id="${id}"] .w-share`)), 'Partagé ✓');
  assert.match(await page.textContent(`.witness-card[data-dossier-id="${id}"] p`), / • partagé à Dovrenet$/);
  assert.equal((await stored(page)).find((d) => d.id === id).shared, true);
  // Connected, but the complete dossier without coordinates finds no position any more.
  await page.evaluate(() => { document.getElementById('w-lat').value = ''; document.getElementById('w-lon').value = ''; });
  await page.click(`.witness-card[data-dossier-id="HC-${YEAR}-002"] .w-share`);
  await waitJournal(page, (e) => e.text.startsWith('Partage refusé'));
  assert.equal((await journal(page))[0].text, "Partage refusé : aucune position réelle. Corvada n'invente pas de coordonnées.");
  assert.equal(fake.on('/api/observations').length, 1);
  // The verdict and the tested suspects close the account, within the 1500 characters.
  const full = `Signal observé le 12/08/2026 23:40:00, à Crolles, direction NE, hauteur ≈ 30°, durée 1 à 10 secondes. ${long.trim()} — Verdict provisoire : Candidat à revoir. Suspects testés : Vénus / Jupiter / étoile brillante, ISS / satellite / train Starlink, Avion (trafic vérifié).`;
  assert.equal(obs.body.description, full.slice(0, 1500));
  assert.deepEqual(errors, []);
  await screenshot(page, 'witness-dossiers.png');
});

test('step 6: a short clip analysed by the video runner and linked to the dossier', async (t) => {
  const clip = fs.readFileSync(path.join(REPO, 'native/tests/data/gtk_shell/clip.webm'));
  const { page, app, errors } = await witnessSession(t, { fixtures: { 'Videos/clip.webm': clip } });
  for (let i = 0; i < 5; i++) await page.click('#w-next');
  await page.click('#w-analyze-video');
  assert.equal(await page.isVisible('#video-panel'), true);
  assert.equal((await journal(page))[0].text, 'Choisis ta vidéo — le résultat sera lié au dossier témoin.');
  await app.queueOpen(path.join(app.home, 'Videos', 'clip.webm'));
  await page.click('#btn-video-pick');
  await page.waitForFunction(() => { const v = document.getElementById('video-el'); return v && v.readyState >= 1; }, null, { timeout: 120000 });
  await page.click('#btn-video-start');
  // The runner's end of analysis writes the status line and comes back to the wizard.
  await page.waitForFunction(() => document.getElementById('w-video-status').textContent.startsWith('Vidéo analysée'), null, { timeout: 120000 });
  assert.equal(await page.isVisible('#witness-panel'), true);
  assert.equal(await page.textContent('#w-step-label'), 'Étape 6 / 8');
  await fill(page, COMPLETE);
  await generate(page);
  const [d] = await stored(page);
  assert.equal(d.videoAnalysis.file, 'clip.webm');
  assert.ok(Number.isInteger(d.videoAnalysis.events));
  assert.equal(typeof d.videoAnalysis.topLabel, 'string');
  // The next analysis is not linked any more: the wizard was reset with the dossier.
  await page.click('[data-nav="temoin"]');
  assert.equal(await page.textContent('#w-video-status'), 'Aucune vidéo analysée pour ce dossier.');
  assert.deepEqual(errors, []);
});

test('English: the dossier card and its HTML sheet read in English, no French sentence around the values', async (t) => {
  const { page, app, errors } = await witnessSession(t, { storage: { hc_lang: 'en' } });
  await fill(page, { ...COMPLETE, direction: 'NO' });
  await generate(page);
  const id = `HC-${YEAR}-001`;
  await page.waitForSelector('.witness-card');
  assert.equal(await page.textContent('.witness-card h4'), `${id} — Candidate to re-examine`);
  const sub = await page.textContent('.witness-card p.muted');
  assert.match(sub, /^Signal observed on .+, at Crolles, direction NW, height ≈ 30°, duration 1 to 10 seconds\. • (ready for Dovrenet|incomplete \(local\))$/, sub);
  // What the witness typed is data.
  const native = [COMPLETE.lieu, COMPLETE.description];
  const found = new Map();
  for (const x of frenchIn(await englishTexts(page), native)) found.set(x, 'witness view');
  const htmlPath = path.join(app.home, 'Documents', 'sheet.html');
  await app.queueSave(htmlPath);
  await page.click('.witness-card .w-html');
  await waitJournal(page, (e) => e.text.endsWith(htmlPath));
  for (const x of frenchIn(htmlTexts(htmlPath), native)) found.set(x, 'witness HTML');
  for (const x of frenchIn((await journal(page)).map((e) => e.text), [...native, app.home])) found.set(x, 'journal');
  assert.deepEqual(Object.fromEntries(found), {});
  assert.deepEqual(errors, []);
});
