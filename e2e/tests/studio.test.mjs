// The analysis studio through the loopback bridge: example sky, real images by path and by
// dialog, path errors, the 12-case limit, the viewer, source table and inspector, the folder
// batch and its CSV, the quiz and camera profiles.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { session, journal, waitJournal, screenshot, until } from './harness.mjs';
import { starFieldPng } from './png.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
const STARS = starFieldPng(640, 480, 60);

async function waitCases(page, n) {
  await page.waitForFunction((k) => document.getElementById('nav-case-count').textContent === String(k), n, { timeout: 120000 });
  await page.waitForSelector('#analyze-progress.hidden', { state: 'attached', timeout: 120000 });
}


test('example sky end to end', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  // The busy label and the overlay are set in the click itself, before the command answers.
  const during = await page.evaluate(() => {
    document.getElementById('btn-demo-sky').click();
    return {
      label: document.getElementById('btn-demo-sky').textContent,
      overlay: !document.getElementById('analyze-progress').classList.contains('hidden'),
      sub: document.getElementById('progress-sub').textContent,
      step: document.getElementById('progress-text').textContent,
    };
  });
  assert.deepEqual(during, { label: 'Génération…', overlay: true, sub: "Ciel d'exemple — satellite", step: 'Démarrage du moteur…' });
  await waitCases(page, 1);
  assert.equal((await page.textContent('#btn-demo-sky')).trim(), "Voir avec un ciel d'exemple");
  assert.equal(await page.isVisible('#studio'), true);
  assert.equal(await page.isVisible('#analyze-hero'), false);
  const report = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.equal(await page.textContent('#studio-source-name'), report.source);
  assert.equal(await page.textContent('#badge-dims'), '3200×2100 px (6.7 Mpx)');
  assert.equal(report.engine.kind, 'cpu');
  assert.match(await page.getAttribute('#badge-engine', 'class'), /\bcpu\b/);
  assert.equal(await page.textContent('#stage-engine-kind'), 'CPU');
  assert.match(await page.getAttribute('#verdict-card', 'class'), new RegExp(`\\bv-${report.verdict.code}\\b`));
  assert.equal(await page.textContent('#verdict-label'), report.verdict.label);
  const j = await journal(page);
  assert.equal(j[0].text, 'Ceci est un ciel synthétique de démonstration — charge une vraie photo pour un vrai dossier.');
  assert.match(j[1].text, /^Ciel d'exemple \(satellite\) : .+ \(\d+(\.\d) ms, CPU\)$|^Ciel d'exemple \(satellite\) : .+ \(\d+\.\d\d s, CPU\)$/);
  assert.ok(j[1].text.includes(report.verdict.label));
  assert.equal(await page.$$eval('#source-tbody tr', (r) => r.length), Math.min(250, report.sources.length));
  assert.equal(await page.textContent('#nav-case-count'), '1');
  await new Promise((r) => setTimeout(r, 300));
  await screenshot(page, 'studio-example-sky.png');
  assert.deepEqual(errors, []);
});

test('a real image from the Pictures folder, by path and through the open dialog', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { 'Pictures/ciel.png': STARS } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  const p = path.join(app.pictures, 'ciel.png');
  await page.fill('#input-image-path', '  ' + p + '  ');
  await page.click('#btn-analyze-path');
  await waitCases(page, 1);
  const r1 = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.equal(r1.width, 640);
  assert.equal(r1.height, 480);
  assert.ok(r1.path.endsWith('ciel.png'));
  assert.equal(await page.textContent('#badge-dims'), '640×480 px (0.3 Mpx)');
  const line = (await journal(page)).find((e) => e.text.startsWith('Analyse ciel.png : '));
  assert.ok(line, 'journal line of the analysis');
  assert.match(line.text, /\((\d+\.\d ms|\d+\.\d\d s), CPU\)$/);

  await page.click('#btn-new-analysis');
  assert.equal(await page.isVisible('#analyze-hero'), true);
  await app.queueOpen(p);
  await page.click('#btn-pick-image');
  await waitCases(page, 2);
  assert.equal(await page.inputValue('#input-image-path'), p);
  const log = await app.shellLog();
  const open = log.dialogs.find((d) => d.kind === 'open');
  assert.deepEqual(open.options.filters, [{ name: 'Images ciel', extensions: ['png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp', 'fits', 'fit', 'fts'] }]);
  assert.equal(open.options.multiple, false);

  // A cancelled dialog does nothing.
  await page.click('#btn-new-analysis');
  await app.queueOpen(null);
  await page.click('#btn-pick-image');
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(await page.textContent('#nav-case-count'), '2');
});

test('path errors: the page says what is wrong before any command, known native texts are explained', async (t) => {
  const { page, app, dialogs } = await session(t, {
    storage: WELCOMED,
    fixtures: { 'Pictures/anim.gif': Buffer.from('GIF89a'), 'ailleurs/ciel.png': STARS, 'Pictures/casse.png': Buffer.from('pas une image') },
  });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.fill('#input-image-path', '   ');
  await page.click('#btn-analyze-path');
  let j = await journal(page);
  assert.equal(j[0].text, "Aucun chemin d'image fourni.");
  assert.match(j[0].cls, /\berror\b/);
  assert.equal(dialogs.length, 0);

  // Refused by the page itself: a sentence under the field and in the journal, no alert.
  const pageRefusals = [
    [path.join(app.home, 'ailleurs/ciel.png'), "Ce fichier n'est pas dans Bureau, Documents, Téléchargements, Images ou Vidéos."],
    [path.join(app.home, 'Pictures/anim.gif'), "Le format « .gif » n'est pas une image prise en charge (PNG, JPG, TIFF, BMP, WEBP, FITS)."],
    [path.join(app.home, 'Pictures/sans-extension'), "Ce chemin ne désigne pas une image : son nom n'a pas d'extension (PNG, JPG, TIFF, BMP, WEBP, FITS)."],
    ['Pictures/ciel.png', 'Colle un chemin complet, qui commence par « / » ou « ~/ ».'],
    ['file://autre-pc/home/ciel.png', "Cette adresse désigne un autre ordinateur : seuls les fichiers de ce PC s'ouvrent."],
    [path.join(app.home, 'Pictures/../ailleurs/ciel.png'), "Ce fichier n'est pas dans Bureau, Documents, Téléchargements, Images ou Vidéos."],
  ];
  for (const [typed, sentence] of pageRefusals) {
    await page.fill('#input-image-path', typed);
    await page.press('#input-image-path', 'Enter');
    assert.equal(await page.textContent('#path-message'), sentence, typed);
    j = await journal(page);
    assert.equal(j[0].text, 'Analyse impossible : ' + sentence);
  }
  assert.equal(dialogs.length, 0);
  const log = await app.shellLog();
  assert.equal(log.dialogs.length, 0);

  // Refused by the program: the alert reads the explained sentence, the journal keeps the native text.
  const before = dialogs.length;
  await page.fill('#input-image-path', path.join(app.pictures, 'casse.png'));
  await page.click('#btn-analyze-path');
  await until(() => dialogs.length !== before);
  assert.equal(await page.isVisible('#path-message'), false);
  const alert = dialogs.at(-1);
  assert.equal(alert.message, "Analyse impossible :\nCette image n'a pas pu être lue : le fichier est abîmé ou n'est pas dans le format que son nom annonce.");
  j = await journal(page);
  assert.match(j[0].text, /^Analyse impossible : Cette image n'a pas pu être lue : [^[]+\.$/);
  assert.match(await page.$eval('#event-log .log-entry', (e) => e.dataset.detail), /^Failed to load image .+casse\.png: .+/);
  assert.equal(await page.textContent('#nav-case-count'), '0');
  assert.equal(await page.isVisible('#analyze-progress'), false);
});

test('each known native text maps to a sentence in the page language', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  const cases = [
    ['Images must be selected from Desktop, Documents or Downloads', "Ce fichier n'est pas dans Bureau, Documents, Téléchargements, Images ou Vidéos.", 'This file is not in Desktop, Documents, Downloads, Pictures or Videos.'],
    ['Images must be selected from Desktop, Documents, Downloads, Pictures or Videos', "Ce fichier n'est pas dans Bureau, Documents, Téléchargements, Images ou Vidéos.", 'This file is not in Desktop, Documents, Downloads, Pictures or Videos.'],
    ['Le dossier doit être sous Desktop, Documents, Downloads, Images ou Vidéos', "Ce dossier n'est pas dans Bureau, Documents, Téléchargements, Images ou Vidéos.", 'This folder is not in Desktop, Documents, Downloads, Pictures or Videos.'],
    ['Image path must have an extension', "Ce nom de fichier n'a pas d'extension : choisis une image PNG, JPG, TIFF, BMP, WEBP ou FITS.", 'This file name has no extension: pick a PNG, JPG, TIFF, BMP, WEBP or FITS image.'],
    ['Formats acceptés : PNG, JPG, TIFF, BMP, WEBP, FITS', "Ce format de fichier n'est pas pris en charge : choisis une image PNG, JPG, TIFF, BMP, WEBP ou FITS.", 'This file format is not supported: pick a PNG, JPG, TIFF, BMP, WEBP or FITS image.'],
    ['Cannot access image path: No such file or directory', "Ce fichier n'existe pas : vérifie le chemin.", 'This file does not exist: check the path.'],
    ['Cannot access path: Permission denied', "Ce fichier n'est pas lisible : accès refusé par le système.", 'This file cannot be read: the system denies access.'],
    ['Failed to load image /x/a.png: unsupported image format', "Cette image n'a pas pu être lue : le fichier est abîmé ou n'est pas dans le format que son nom annonce.", 'This image could not be read: the file is damaged or not in the format its name says.'],
    ['Failed to load image /x/vide.png: fichier vide (0 octet)', "Ce fichier est vide (0 octet) : ce n'est pas une image.", 'This file is empty (0 bytes): it is not an image.'],
    ['FITS : fichier vide (0 octet)', "Ce fichier est vide (0 octet) : ce n'est pas une image.", 'This file is empty (0 bytes): it is not an image.'],
    ['FITS : données tronquées', "Ce fichier FITS n'a pas pu être lu : il est abîmé ou d'un type non pris en charge.", 'This FITS file could not be read: it is damaged or of an unsupported kind.'],
    ['Image vide', "Cette image est vide : elle n'a aucun pixel.", 'This image is empty: it has no pixels.'],
    ['Image trop grande (140 Mpx, max 130 Mpx)', 'Cette image est trop grande (140 Mpx) : 130 Mpx au plus.', 'This image is too large (140 Mpx): 130 Mpx at most.'],
    ['un dossier est attendu', 'Choisis un dossier, pas un fichier.', 'Pick a folder, not a file.'],
    ['501 images — limite 500 par lot', 'Ce dossier contient 501 images : 500 au plus par lot.', 'This folder holds 501 images: 500 at most per batch.'],
    ['dossier : Permission denied', 'Ce dossier ne peut pas être lu.', 'This folder cannot be read.'],
    ['forbidden', "Accès refusé : ouvre la page depuis l'adresse que le programme a affichée au lancement.", 'Access refused: open the page from the address the program printed at start.'],
    ['Failed to fetch', "Le programme ne répond plus : relance-le, puis ouvre la nouvelle adresse qu'il affiche.", 'The program no longer answers: restart it, then open the new address it prints.'],
    ['réponse tronquée', 'La réponse du programme est arrivée incomplète : réessaie.', "The program's reply arrived incomplete: try again."],
    ['réponse plus longue que annoncée', 'La réponse du programme est arrivée incomplète : réessaie.', "The program's reply arrived incomplete: try again."],
    ['Command video_begin not found', 'Cette fonction arrive dans une prochaine version.', 'This feature comes in a later version.'],
    ['une erreur inconnue du moteur', 'une erreur inconnue du moteur', 'une erreur inconnue du moteur'],
  ];
  const fr = await page.evaluate(async (list) => {
    const s = await import('/errors.js');
    return list.map(([n]) => s.userError(n));
  }, cases);
  assert.deepEqual(fr, cases.map((c) => c[1]));
  await page.evaluate(() => localStorage.setItem('hc_lang', 'en'));
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  const en = await page.evaluate(async (list) => {
    const s = await import('/errors.js');
    return list.map(([n]) => s.userError(n));
  }, cases);
  assert.deepEqual(en, cases.map((c) => c[2]));
});

test('pasted paths: quotes, blanks, ~/ and file:// (percent-decoded) all reach the same image', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { 'Pictures/nuit été.png': STARS } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.waitForFunction(async () => {
    const p = await import('/paths.js');
    return (await p.loadUserRoots()) !== null;
  });
  const full = path.join(app.pictures, 'nuit été.png');
  const forms = [
    `  "${full}"  `,
    `'${full}'`,
    '~/Pictures/nuit été.png',
    'file://' + full.split('/').map(encodeURIComponent).join('/'),
    '\t' + full + '\n',
  ];
  const read = await page.evaluate(async (list) => {
    const p = await import('/paths.js');
    return list.map((x) => p.normalizePastedPath(x));
  }, forms);
  for (let i = 0; i < forms.length; i++) assert.deepEqual(read[i], { path: full }, forms[i]);
  // One of them end to end: the field shows the path as read, and the case is made.
  await page.fill('#input-image-path', forms[3]);
  await page.click('#btn-analyze-path');
  await waitCases(page, 1);
  assert.equal(await page.inputValue('#input-image-path'), full);
  assert.equal(await page.evaluate(() => window.HALVORN_CORVADA.current().report.path), full);
});

test('the thirteenth case drops the oldest', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { 'Pictures/ciel.png': starFieldPng(200, 150, 15) } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.fill('#input-image-path', path.join(app.pictures, 'ciel.png'));
  for (let i = 1; i <= 13; i++) {
    if (i > 1) await page.click('#btn-new-analysis');
    await page.press('#input-image-path', 'Enter');
    await waitCases(page, Math.min(i, 12));
    if (i === 13) {
      await page.waitForFunction(() => window.HALVORN_CORVADA.cases()[0].id === 13);
    }
  }
  const ids = await page.evaluate(() => window.HALVORN_CORVADA.cases().map((c) => c.id));
  assert.deepEqual(ids, [13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2]);
  const drops = (await journal(page)).filter((e) => e.text === 'Dossier le plus ancien retiré (limite 12 par session).');
  assert.equal(drops.length, 1);
  await page.click('[data-nav="dossiers"]');
  assert.equal(await page.$$eval('#case-list .case-card', (c) => c.length), 12);
  assert.equal(await page.textContent('#case-count'), '12 dossiers');
  assert.equal(await page.isVisible('#journal-panel'), true);
  await page.click('[data-nav="navigation"]');
  assert.equal(await page.isVisible('#journal-panel'), false);
});

test('viewer layers, markers, zoom limits, source table and inspector', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('#btn-demo-sky');
  await waitCases(page, 1);

  for (const layer of ['snr', 'bg', 'image']) {
    await page.click('#layer-' + layer);
    const active = await page.$$eval('[id^="layer-"]', (els) => els.filter((e) => e.classList.contains('active')).map((e) => e.id));
    assert.deepEqual(active, ['layer-' + layer]);
  }
  await page.click('#toggle-overlay');
  assert.equal(await page.textContent('#toggle-overlay'), 'Marqueurs');
  assert.doesNotMatch(await page.getAttribute('#toggle-overlay', 'class'), /toggled/);
  await page.click('#toggle-overlay');
  assert.equal(await page.textContent('#toggle-overlay'), 'Marqueurs ✓');
  assert.match(await page.getAttribute('#toggle-overlay', 'class'), /toggled/);
  assert.equal(await page.isVisible('#toggle-skygrid'), false);

  const box = await page.locator('#viewer-canvas').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // The readout is relative to the photo (100 % = one photo pixel per screen unit); the zoom
  // stops at 64 and 1/20 screen units per preview pixel, the preview being half the photo here.
  const f = await page.evaluate(async () => (await import('/probes.js')).viewState().f);
  assert.equal(f, 0.5);
  const top = `${Math.round(64 * f * 100)}%`;
  const bottom = `${Math.round(0.05 * f * 100)}%`;
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -100);
  await page.waitForFunction((x) => document.getElementById('hud-zoom').textContent === x, top);
  for (let i = 0; i < 60; i++) await page.mouse.wheel(0, 100);
  await page.waitForFunction((x) => document.getElementById('hud-zoom').textContent === x, bottom);
  await page.click('#btn-reset-view');
  await page.waitForFunction((x) => document.getElementById('hud-zoom').textContent !== x, bottom);

  const report = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  const third = report.sources[2];
  await page.click(`#source-tbody tr[data-source-id="${third.id}"]`);
  assert.match(await page.getAttribute(`#source-tbody tr[data-source-id="${third.id}"]`, 'class'), /selected/);
  assert.equal(await page.isVisible('#inspector'), true);
  assert.equal(await page.textContent('#inspector-title'), `Source #${third.id} — ${third.label}`);
  const metrics = await page.$$eval('#inspector-metrics dt', (d) => d.map((x) => x.textContent));
  assert.deepEqual(metrics, ['Position', 'SNR pic', 'Aire', 'FWHM', 'Élongation', 'Orientation', 'Flux (fond soustrait)', "Bord d'image", 'Classement prudent']);
  assert.equal(await page.textContent('#inspector-metrics .metric:nth-child(2) dd'), `${third.peak_snr.toFixed(2)} σ`);
  // Centred on the source at 4 screen units per preview pixel at least.
  assert.ok(parseInt(await page.textContent('#hud-zoom'), 10) >= 400 * f);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#inspector'), false);
  assert.equal(await page.$$eval('#source-tbody tr.selected', (r) => r.length), 0);

  // A click on the viewer's centre (where the source now is after centring) selects it.
  await page.click(`#source-tbody tr[data-source-id="${third.id}"]`);
  await page.click('#btn-close-inspector');
  // The row click scrolled the table into view: bring the viewer back.
  await page.evaluate(() => document.getElementById('viewer-wrap').scrollIntoView({ block: 'center' }));
  const box2 = await page.locator('#viewer-canvas').boundingBox();
  await page.mouse.click(box2.x + box2.width / 2, box2.y + box2.height / 2);
  await page.waitForSelector('#inspector:not(.hidden)');
  assert.equal(await page.textContent('#inspector-title'), `Source #${third.id} — ${third.label}`);
});

test('a folder batch of two PNG files saves its CSV through the save dialog', async (t) => {
  const { page, app, dialogs } = await session(t, {
    storage: WELCOMED,
    fixtures: { 'Pictures/lot/a.png': STARS, 'Pictures/lot/b;c.png': starFieldPng(320, 240, 20, 3) },
  });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  const csvPath = path.join(app.home, 'Documents', 'lot.csv');
  await app.queueOpen(path.join(app.pictures, 'lot'));
  await app.queueSave(csvPath);
  await page.click('#btn-batch');
  await waitJournal(page, (e) => e.text.startsWith('CSV du lot : '));
  assert.equal(dialogs.find((d) => d.type === 'confirm').message, 'Analyser 2 images en séquence ? (100 % local)');
  const log = await app.shellLog();
  const save = log.dialogs.find((d) => d.kind === 'save');
  assert.match(save.options.defaultPath, /^lot-halvorn-\d{4}-\d\d-\d\d\.csv$/);
  assert.deepEqual(save.options.filters, [{ name: 'CSV', extensions: ['csv'] }]);
  assert.equal(log.dialogs.find((d) => d.kind === 'open').options.directory, true);
  const csv = fs.readFileSync(csvPath, 'utf8');
  const lines = csv.split('\n');
  assert.equal(lines[0], 'fichier;sources;ponctuelle;trainee;pixel_chaud;etendue;a_revoir;verdict;duree_ms;erreur');
  assert.equal(lines.length, 3);
  assert.ok(!csv.endsWith('\n'));
  for (const l of lines.slice(1)) assert.equal(l.split(';').length, 10, l);
  const names = lines.slice(1).map((l) => l.split(';')[0]).sort();
  assert.deepEqual(names, ['a.png', 'b,c.png']);
  const done = (await journal(page)).find((e) => e.text.startsWith('🗂️ Lot terminé : '));
  assert.match(done.text, /^🗂️ Lot terminé : 2\/2 images analysées, (?:[01] candidat|\d+ candidats) — synthèse dans le journal, export CSV disponible\.$/);
  assert.equal(await page.textContent('#nav-case-count'), '0');
});

test('batch CSV cells never hold the separator or a line break', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  await page.goto(app.address);
  const text = await page.evaluate(async () => {
    const m = await import('/analysis.js');
    return m.batchCsvText([
      { file: 'a\nb;c.png', n_sources: 3, counts: { ponctuelle: 3 }, verdict: 'x; y', code: 'bruit', ms: 12.5 },
      { file: 'd.png', error: 'erreur inconnue; du\r\nmodule' },
      { file: 'e.png', error: 'Failed to load image e.png: bad;\r\nheader' },
      { file: 'f.png', n_sources: 1, counts: { ponctuelle: 1 }, verdict: 'v', code: 'champ_stellaire', ms: 145.6999969482422 },
    ]);
  });
  // The decoder's English becomes the page's sentence; a duration keeps the tenth shown.
  assert.equal(text, 'fichier;sources;ponctuelle;trainee;pixel_chaud;etendue;a_revoir;verdict;duree_ms;erreur\n'
    + 'a b,c.png;3;3;;;;;x, y;12.5;\n'
    + 'd.png;;;;;;;;;erreur inconnue, du module\n'
    + "e.png;;;;;;;;;Cette image n'a pas pu être lue : le fichier est abîmé ou n'est pas dans le format que son nom annonce.\n"
    + 'f.png;1;1;;;;;v;145.7;');
});

test('the quiz counts one answer once', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('#btn-quiz-start');
  await waitCases(page, 1);
  await page.waitForSelector('#quiz-card:not(.hidden)');
  assert.equal(await page.isVisible('#verdict-card'), false);
  assert.equal(await page.textContent('#quiz-score'), 'Premier ciel mystère — bonne chance.');
  assert.equal(await page.evaluate(() => window.HALVORN_CORVADA.current().report.quiz), true);
  await page.click('[data-answer="calme"]');
  // A second answer (the buttons are disabled now; forced through the DOM) counts for nothing.
  await page.evaluate(() => document.querySelector('[data-answer="satellite"]').click());
  await page.evaluate(() => {
    const b = document.querySelector('[data-answer="candidat"]');
    b.disabled = false;
    b.click();
  });
  const score = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_quiz_v1')));
  assert.equal(score.total, 1);
  assert.ok(score.correct === 0 || score.correct === 1);
  assert.equal(await page.isVisible('#verdict-card'), true);
  assert.equal(await page.isVisible('#btn-quiz-next'), true);
  assert.match(await page.textContent('#quiz-score'), /^Score : [01]\/1 · série en cours : [01] · record : [01]$/);
  assert.equal(await page.$$eval('#quiz-card .good', (e) => e.length) >= 1, true);
});

test('stored camera profiles appear in the field-of-view select', async (t) => {
  const profiles = [
    { id: 'pabc123', name: 'Dôme jardin', created: 1, source: 'photo', projection: 'tan', fov_x_deg: 70.42, residual_arcmin: 1.2, k1: 0 },
    { id: 'pdef456', name: 'S23 <grand-angle>', created: 2, source: 'photo', projection: 'tan', fov_x_deg: 84.051, residual_arcmin: 2, k1: 0.01 },
  ];
  const { page, app } = await session(t, { storage: { ...WELCOMED, hc_cam_profiles_v1: JSON.stringify(profiles) } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  const opts = await page.$$eval('#solve-fov option[data-profile]', (o) => o.map((x) => [x.value, x.textContent]));
  assert.deepEqual(opts, [['profile:70.42', '📷 Dôme jardin — 70.4° mesuré'], ['profile:84.05', '📷 S23 <grand-angle> — 84.1° mesuré']]);
  assert.deepEqual(await page.$$eval('#nav-fov option', (o) => o.map((x) => x.value)), ['70', '55', '90']);
});

test('a click on a source row at 1920×1080 scrolls the table, not the page', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, viewport: { width: 1920, height: 1080 } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('#btn-demo-sky');
  await waitCases(page, 1);
  // The table in view as a user scrolls to it, then one row clicked where it stands (a mouse
  // click does not scroll first).
  await page.evaluate(() => document.querySelector('.table-wrap').scrollIntoView({ block: 'end' }));
  await new Promise((r) => setTimeout(r, 200));
  const before = await page.evaluate(() => window.scrollY);
  const rows = await page.$$('#source-tbody tr');
  for (const k of [3, 8]) {
    const box = await rows[k].boundingBox();
    await page.mouse.click(box.x + 20, box.y + box.height / 2);
    await page.waitForSelector('#inspector:not(.hidden)');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.evaluate(() => window.scrollY), before, `row ${k}: the page stays where it was`);
  }
  assert.deepEqual(errors, []);
});

// A real photo with many sources (where the test data is present): the whole table stands in
// the window at 1920×1080 without scrolling the page, so rows low in the table are reached by
// the table's own scroller; mouse clicks, the wheel past the table's end and the keyboard on
// the sort headers leave the page where it is, with the studio's title and the verdict on screen.
// The shared real photos lie beside the checkout, in ../shared/testdata.
const REALSKY = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../shared/testdata/realsky');
for (const name of ['re02_dslr_orion_meteor_box.jpg', 'fe06_magic_lapalma_20180817.fits']) {
  test(`a real photo with many sources at 1920×1080 (${name}): the table scrolls, the page stays`, async (t) => {
    const file = path.join(REALSKY, name);
    if (!fs.existsSync(file)) {
      t.skip(`${file} is absent`);
      return;
    }
    const { page, app, errors } = await session(t, { storage: WELCOMED, viewport: { width: 1920, height: 1080 } });
    const local = path.join(app.pictures, name);
    fs.copyFileSync(file, local);
    await page.goto(app.address);
    await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
    await page.fill('#input-image-path', local);
    await page.click('#btn-analyze-path');
    await waitCases(page, 1);
    await new Promise((r) => setTimeout(r, 300));
    const rows = await page.$$eval('#source-tbody tr', (r) => r.length);
    assert.ok(rows >= 100, `${rows} rows`);
    const onScreen = async (sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; });
    const still = async (what) => {
      assert.equal(await page.evaluate(() => window.scrollY), 0, `${what}: the page stays`);
      assert.ok(await onScreen('#studio-source-name'), `${what}: the title on screen`);
      assert.ok(await onScreen('#verdict-label'), `${what}: the verdict on screen`);
    };
    await still('the analysis shown');
    // The wheel over the right column brings the whole table into the window: the column
    // scrolls, the verdict stays at its top, the page stays.
    const col = await page.$eval('.studio-right', (c) => { const r = c.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.top + 300, bottom: r.bottom }; });
    assert.ok(col.bottom <= 1080, 'the right column ends in the window: ' + col.bottom);
    await page.mouse.move(col.x, col.y);
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 200);
    await new Promise((r) => setTimeout(r, 300));
    const wrap = await page.$eval('.table-wrap', (w) => { const r = w.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, x: r.x, width: r.width }; });
    assert.ok(wrap.bottom <= 1080 && wrap.bottom - wrap.top >= 250, 'the table in the window: ' + JSON.stringify(wrap));
    await still('the wheel over the column');
    const hidden = await page.evaluate(() => { const v = document.getElementById('verdict-card').getBoundingClientRect(); const e = document.elementFromPoint(v.x + 20, v.top + 20); return !document.getElementById('verdict-card').contains(e); });
    assert.equal(hidden, false, 'the verdict is not covered');
    // Rows where they stand, the lowest visible one included, then far down the table.
    const visible = async () => {
      const w = await page.$eval('.table-wrap', (e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom]; });
      return page.$$eval('#source-tbody tr', (trs, [top, bottom]) => trs.map((tr) => tr.getBoundingClientRect())
        .filter((r) => r.top >= top + 24 && r.bottom <= bottom).map((r) => (r.top + r.bottom) / 2), w);
    };
    for (const pick of [(v) => v[0], (v) => v.at(-1)]) {
      const y = pick(await visible());
      await page.mouse.click(wrap.x + 20, y);
      await page.waitForSelector('#inspector:not(.hidden)');
      await new Promise((r) => setTimeout(r, 300));
      await still('a click on a visible row');
    }
    await page.mouse.move(wrap.x + 20, (wrap.top + wrap.bottom) / 2);
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, 400);
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(await page.$eval('.table-wrap', (w) => w.scrollTop) > 1000, 'the table scrolled');
    await still('the wheel past the end of the table');
    const low = (await visible()).at(-1);
    await page.mouse.click(wrap.x + 20, low);
    await new Promise((r) => setTimeout(r, 300));
    await still('a click on a row low in the table');
    // Keyboard: a sort header focused and pressed, then a row clicked.
    await page.focus('#source-table-head th[data-sort="fwhm"]');
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 300));
    await still('a sort by the keyboard');
    await page.mouse.click(wrap.x + 20, (await visible()).at(-1));
    await new Promise((r) => setTimeout(r, 300));
    await still('a click after the keyboard');
    await page.keyboard.press('Escape');
    await new Promise((r) => setTimeout(r, 300));
    await still('the inspector closed');
    assert.deepEqual(errors, []);
  });
}
