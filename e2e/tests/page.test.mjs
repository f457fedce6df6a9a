// The page as a new user meets it, in Chromium over the loopback bridge: the page's own file
// chooser (no native dialog), honest progress on a slow reply, the quiz that hides its answer,
// one analysis per key press, cases kept across the language switch, the studio's layout at
// two window sizes, photo pixels at 100 %, the English layer, and click-to-studio times.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, screenshot } from './harness.mjs';
import { starFieldPng, encodeGreyPng, lcg } from './png.mjs';
import { FRENCH, englishTexts, htmlTexts, frenchIn, saveInPictures } from './english.mjs';
import { renderSky } from './sky.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
const STARS = starFieldPng(640, 480, 60);
const STARS_B = starFieldPng(640, 480, 50, 99);

async function booted(page, app) {
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
}

async function waitCases(page, n) {
  await page.waitForFunction((k) => document.getElementById('nav-case-count').textContent === String(k), n, { timeout: 120000 });
  await page.waitForSelector('#analyze-progress.hidden', { state: 'attached', timeout: 120000 });
}

async function chooserEntries(page) {
  await page.waitForSelector('#chooser-list .chooser-entry, #chooser-list .chooser-empty');
  return page.$$eval('#chooser-list .chooser-entry', (els) => els.map((e) => ({
    name: e.querySelector('.chooser-entry-name').textContent,
    size: e.querySelector('.chooser-size').textContent,
    dir: e.classList.contains('is-dir'),
  })));
}

async function waitListing(page, crumb) {
  await page.waitForFunction((c) => {
    const t = Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ');
    return t === c;
  }, crumb);
}

test('the in-page chooser: a file, a folder batch and its CSV saved as, keyboard only', async (t) => {
  const { page, app, dialogs, errors } = await session(t, {
    storage: WELCOMED,
    pageDialogs: true,
    fixtures: { 'Pictures/nuit/ciel.png': STARS, 'Pictures/nuit/b.png': STARS_B, 'Pictures/notes.txt': 'x' },
  });
  await booted(page, app);

  // Open one file: roots, Pictures, the folder, the image.
  await page.focus('#btn-pick-image');
  await page.keyboard.press('Enter');
  await waitListing(page, 'Dossiers');
  assert.deepEqual((await chooserEntries(page)).map((e) => e.name), ['Bureau', 'Documents', 'Téléchargements', 'Images', 'Vidéos']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chooser-list');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await waitListing(page, 'Dossiers › Images');
  assert.deepEqual(await chooserEntries(page), [{ name: 'nuit', size: '', dir: true }]);
  await page.keyboard.press('Enter');
  await waitListing(page, 'Dossiers › Images › nuit');
  const entries = await chooserEntries(page);
  assert.deepEqual(entries.map((e) => e.name), ['b.png', 'ciel.png']);
  assert.equal(entries[1].size, `${Math.round(STARS.length / 1024)} Ko`);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await waitCases(page, 1);
  assert.equal(await page.$('#chooser'), null);
  const r = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.equal(r.path, path.join(app.pictures, 'nuit', 'ciel.png'));

  // Esc closes the chooser without a trace.
  await page.click('#btn-new-analysis');
  const before = (await journal(page)).length;
  await page.focus('#btn-pick-image');
  await page.keyboard.press('Enter');
  await waitListing(page, 'Dossiers');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('#chooser'), null);
  await page.waitForFunction(() => !document.getElementById('btn-pick-image').disabled);
  assert.equal((await journal(page)).length, before);

  // A folder: Tab reaches "Choisir ce dossier"; the batch then saves its CSV through the save form.
  await page.focus('#btn-batch');
  await page.keyboard.press('Enter');
  await waitListing(page, 'Dossiers');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await waitListing(page, 'Dossiers › Images');
  await page.keyboard.press('Enter');
  await waitListing(page, 'Dossiers › Images › nuit');
  assert.equal(await page.textContent('#chooser-status'), '2 images dans ce dossier.');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chooser-ok');
  await page.keyboard.press('Enter');
  // The save form follows the batch: Pictures, then the proposed name.
  await page.waitForFunction(() => document.querySelector('#chooser-title')?.textContent === 'Enregistrer sous', null, { timeout: 120000 });
  await waitListing(page, 'Dossiers');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await waitListing(page, 'Dossiers › Images');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chooser-name');
  const name = await page.inputValue('#chooser-name');
  assert.match(name, /^lot-halvorn-\d{4}-\d\d-\d\d\.csv$/);
  await page.keyboard.press('Enter');
  const csvPath = path.join(app.pictures, name);
  await page.waitForFunction((p) => Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => e.textContent.includes('CSV du lot : ' + p)), csvPath);
  const csv = fs.readFileSync(csvPath, 'utf8').split('\n');
  assert.equal(csv.length, 3);
  assert.deepEqual(csv.slice(1).map((l) => l.split(';')[0]).sort(), ['b.png', 'ciel.png']);
  assert.equal(dialogs.filter((d) => d.type === 'confirm').length, 1);
  assert.equal((await app.shellLog()).dialogs.length, 0, 'no native dialog was asked');
  assert.deepEqual(errors, []);
});

test('the navigation view adds photos through the chooser and shows errors in its rows', async (t) => {
  const { page, app, errors } = await session(t, {
    storage: WELCOMED,
    pageDialogs: true,
    fixtures: { 'Pictures/zenith-1.png': STARS, 'Pictures/zenith-2.png': Buffer.from('pas une image') },
  });
  await booted(page, app);
  await page.click('[data-nav="navigation"]');
  await page.click('#btn-nav-add');
  await waitListing(page, 'Dossiers');
  await page.click('#chooser .chooser-root >> text=Images');
  await waitListing(page, 'Dossiers › Images');
  assert.deepEqual((await chooserEntries(page)).map((e) => e.name), ['zenith-1.png', 'zenith-2.png']);
  // Space marks each photo, Enter takes the marked ones.
  await page.focus('#chooser-list');
  await page.keyboard.press('Space');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Space');
  assert.equal(await page.textContent('#chooser-status'), '2 images marquées.');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll('#nav-shots .nav-shot');
    return rows.length === 2 && Array.from(rows).every((r) => /ok|fail/.test(r.className));
  }, null, { timeout: 120000 });
  const rows = await page.$$eval('#nav-shots .nav-shot', (els) => els.map((e) => [e.querySelector('.nav-shot-name').textContent, e.querySelector('.nav-shot-status').textContent]));
  assert.equal(rows[0][0], 'zenith-1.png');
  assert.equal(rows[1][0], 'zenith-2.png');
  assert.equal(rows[1][1], "✕ Cette image n'a pas pu être lue : le fichier est abîmé ou n'est pas dans le format que son nom annonce.");
  const j = await journal(page);
  // The user's sentence, the decoder's own text behind it as the entry's detail, not in the line.
  assert.ok(j.some((e) => /^Navigation : zenith-2\.png : Cette image n'a pas pu être lue : [^[]+\.$/.test(e.text)), JSON.stringify(j.slice(0, 4)));
  const detail = await page.$$eval('#event-log .log-entry', (els) => els.filter((e) => e.textContent.includes('Navigation : zenith-2.png')).map((e) => e.dataset.detail));
  assert.match(detail[0], /^Failed to load image .+zenith-2\.png: .+/);
  assert.deepEqual(errors, []);
});

test('progress on a slow reply: real phases with the elapsed time, then the engine stages', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, delays: { analyze_demo_sky: 1500 } });
  await booted(page, app);
  await page.evaluate(() => {
    window.__phases = [];
    const o = document.getElementById('analyze-progress');
    new MutationObserver(() => {
      const p = o.getAttribute('data-phase');
      if (p && window.__phases.at(-1)?.phase !== p) {
        window.__phases.push({ phase: p, text: document.getElementById('progress-text').textContent, elapsed: document.getElementById('progress-elapsed').textContent });
      }
    }).observe(o, { attributes: true, attributeFilter: ['data-phase'] });
  });
  await page.click('#btn-demo-sky');
  await page.waitForFunction(() => window.__phases.some((p) => p.phase === 'running'));
  await new Promise((r) => setTimeout(r, 600));
  const mid = await page.evaluate(() => ({
    text: document.getElementById('progress-text').textContent,
    elapsed: parseFloat(document.getElementById('progress-elapsed').textContent),
  }));
  assert.equal(mid.text, "Le moteur analyse l'image…");
  assert.ok(mid.elapsed >= 0.5, 'the elapsed time runs: ' + mid.elapsed);
  await page.waitForFunction(() => window.__phases.some((p) => p.phase === 'drawing'), null, { timeout: 120000 });
  const stages = await page.$$eval('#progress-stages li', (els) => els.map((e) => e.textContent));
  await waitCases(page, 1);
  const phases = await page.evaluate(() => window.__phases);
  assert.deepEqual(phases.map((p) => p.phase), ['engine', 'sent', 'running', 'received', 'drawing']);
  assert.deepEqual(phases.map((p) => p.text).slice(1), [
    'Demande envoyée au moteur…', "Le moteur analyse l'image…", 'Réponse reçue, lecture du rapport…', 'Affichage du dossier…']);
  const report = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.equal(stages.length, report.engine.stages.length);
  assert.ok(stages.every((s) => / ms$/.test(s)), stages.join(' | '));
  assert.ok(stages[0].startsWith(report.engine.stages[0].name));
});

test('the quiz hides its answer until given, and its sky is not the example sky', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  await booted(page, app);
  await page.click('#btn-quiz-start');
  await waitCases(page, 1);
  assert.equal(await page.textContent('#studio-source-name'), 'Ciel mystère');
  const quiz = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  for (const v of ['satellite', 'calme', 'candidat']) assert.ok(!JSON.stringify(quiz.source).includes(v));
  await page.click('[data-nav="dossiers"]');
  assert.equal(await page.textContent('.case-card .case-title'), 'Ciel mystère');
  await page.click('[data-nav="analyse"]');
  await page.click('#quiz-card [data-answer="calme"]');
  const variant = await page.getAttribute('#quiz-card [data-answer].good', 'data-answer');
  assert.equal(await page.textContent('#studio-source-name'), 'Ciel mystère — synthétique');
  // The example sky of the same variant is another sky.
  await page.click('#btn-new-analysis');
  await page.check(`input[name="demo-variant"][value="${variant}"]`);
  await page.click('#btn-demo-sky');
  await waitCases(page, 2);
  const demo = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  assert.equal(demo.source, `Ciel d'exemple (${variant}) — synthétique`);
  assert.notEqual(demo.preview.png, quiz.preview.png);
});

test('a double Enter in the path field makes one case', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { 'Pictures/ciel.png': STARS } });
  await booted(page, app);
  await page.fill('#input-image-path', path.join(app.pictures, 'ciel.png'));
  await page.focus('#input-image-path');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await waitCases(page, 1);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await page.evaluate(() => window.HALVORN_CORVADA.cases().length), 1);
  const lines = (await journal(page)).filter((e) => e.text.startsWith('Analyse ciel.png'));
  assert.equal(lines.length, 1);
});

test('the language switch keeps the session cases and the open case', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { 'Pictures/ciel.png': STARS } });
  await booted(page, app);
  await page.fill('#input-image-path', path.join(app.pictures, 'ciel.png'));
  await page.click('#btn-analyze-path');
  await waitCases(page, 1);
  await page.click('#btn-new-analysis');
  await page.click('#btn-demo-sky');
  await waitCases(page, 2);
  const before = await page.evaluate(() => window.HALVORN_CORVADA.cases().map((c) => [c.id, c.report.source]));
  await page.click('#btn-lang');
  await page.waitForFunction(() => document.documentElement.lang === 'en' && document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.waitForFunction(() => window.HALVORN_CORVADA && window.HALVORN_CORVADA.cases().length === 2);
  assert.deepEqual(await page.evaluate(() => window.HALVORN_CORVADA.cases().map((c) => [c.id, c.report.source])), before);
  assert.equal(await page.evaluate(() => window.HALVORN_CORVADA.current()?.id), before[0][0]);
  await page.waitForSelector('#studio:not(.hidden)');
  assert.equal(await page.textContent('#nav-case-count'), '2');
  // A new case after the switch takes the next number.
  await page.click('#btn-new-analysis');
  await page.click('#btn-demo-sky');
  await waitCases(page, 3);
  assert.equal(await page.evaluate(() => window.HALVORN_CORVADA.current().id), 3);
  await page.click('#btn-lang');
  await page.waitForFunction(() => document.documentElement.lang === 'fr' && window.HALVORN_CORVADA && window.HALVORN_CORVADA.cases().length === 3);
});

test('the welcome gate keeps focus inside and offers the language button', async (t) => {
  const { page, app } = await session(t);
  await page.goto(app.address);
  await page.waitForSelector('#welcome-gate:not(.hidden)');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'welcome-photo');
  const seen = [];
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press('Tab');
    seen.push(await page.evaluate(() => document.activeElement.id));
  }
  assert.deepEqual(seen, ['welcome-video', 'welcome-temoin', 'welcome-all', 'welcome-lang', 'welcome-photo', 'welcome-video', 'welcome-temoin']);
  // Every door leads to a view that exists now; the footer names the version and its element sets.
  assert.equal(await page.textContent('#welcome-video'), "🎬 J'ai une vidéo");
  assert.equal(await page.textContent('footer .version'), 'v0.45.0 • TLE locaux + SGP4');
  await page.click('#welcome-lang'); // not covered: a real click reaches it
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await page.waitForSelector('#welcome-gate:not(.hidden)');
  assert.equal((await page.textContent('#welcome-lang')).trim(), '🇫🇷 FR');
  assert.equal(await page.textContent('#welcome-video'), '🎬 I have a video');
  assert.equal(await page.textContent('footer .version'), 'v0.45.0 • local TLE + SGP4');
});

test('a page opened without or with a stale token explains which address to use', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  for (const url of [app.origin + '/', app.origin + '/?token=stale']) {
    const res = await page.goto(url);
    assert.equal(res.status(), 403);
    const text = await page.textContent('body');
    assert.match(text, /adresse/i);
    assert.ok(await page.$('link[rel="stylesheet"], style'), 'styled like the program');
  }
});

function overlap(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

for (const [w, h] of [[1280, 800], [1920, 1080]]) {
  test(`studio layout at ${w}×${h}: the inspector is docked, the page does not jump`, async (t) => {
    const { page, app } = await session(t, { storage: WELCOMED, viewport: { width: w, height: h } });
    await booted(page, app);
    await page.click('#btn-demo-sky');
    await waitCases(page, 1);
    const viewer = await page.locator('#viewer-wrap').boundingBox();
    assert.ok(viewer.height >= Math.min(h - 240, 520) && viewer.height >= 360, 'viewer height ' + viewer.height);
    // A row far down the table: only the table scrolls.
    await page.evaluate(() => { document.querySelector('.table-wrap').scrollTop = 0; window.scrollTo(0, 0); });
    const ids = await page.$$eval('#source-tbody tr', (r) => r.map((x) => x.dataset.sourceId));
    await page.evaluate((id) => window.HALVORN_CORVADA && import('/cases.js').then((m) => m.selectSource(Number(id), true)), ids[ids.length - 1]);
    assert.equal(await page.evaluate(() => window.scrollY), 0, 'the page did not scroll');
    assert.ok(await page.evaluate(() => document.querySelector('.table-wrap').scrollTop) > 0, 'the table scrolled');
    await page.click(`#source-tbody tr[data-source-id="${ids[2]}"]`);
    assert.equal(await page.isVisible('#inspector'), true);
    const insp = await page.locator('#inspector').boundingBox();
    const table = await page.locator('.table-wrap').boundingBox();
    const verdict = await page.locator('#verdict-card').boundingBox();
    const left = await page.locator('.studio-left').boundingBox();
    assert.ok(!overlap(insp, table), `inspector ${JSON.stringify(insp)} over table ${JSON.stringify(table)}`);
    assert.ok(!overlap(insp, verdict), 'inspector over the verdict card');
    assert.ok(!overlap(insp, left), 'inspector over the viewer column');
    // "Prise de vue" in the page's own form, whatever the browser's locale.
    assert.match(await page.inputValue('#solve-datetime'), /^\d\d\/\d\d\/\d{4} \d\d:\d\d$/);
    await page.evaluate(() => window.scrollTo(0, 0));
    await new Promise((r) => setTimeout(r, 300));
    await screenshot(page, `studio-${w}x${h}.png`);
  });
}

test('class chips filter the table and the table sorts by column', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  await booted(page, app);
  await page.click('#btn-demo-sky');
  await waitCases(page, 1);
  const report = await page.evaluate(() => window.HALVORN_CORVADA.current().report);
  const cls = report.sources.find((s) => s.class !== 'ponctuelle')?.class || 'ponctuelle';
  // Each chip: the count and its word, "à revoir" as it is, the others in the plural.
  const words = { ponctuelle: ['étoile', 'étoiles'], trainee: ['traînée', 'traînées'], pixel_chaud: ['px chaud', 'px chauds'], etendue: ['étendue', 'étendues'], a_revoir: ['à revoir', 'à revoir'] };
  const chipTexts = await page.$$eval('#class-chips .class-chip[data-cls]', (els) => els.map((e) => [e.dataset.cls, e.textContent]));
  assert.ok(chipTexts.length >= 1);
  for (const [k, text] of chipTexts) assert.equal(text, `${report.counts[k]} ${words[k][report.counts[k] > 1 ? 1 : 0]}`, k);
  await page.click(`#class-chips .class-chip[data-cls="${cls}"]`);
  const classes = await page.$$eval('#source-tbody tr td.src-class', (els) => els.map((e) => e.className));
  assert.equal(classes.length, Math.min(250, report.sources.filter((s) => s.class === cls).length));
  assert.ok(classes.every((c) => c.includes('c-' + cls)));
  await page.click(`#class-chips .class-chip[data-cls="${cls}"]`);
  assert.equal(await page.$$eval('#source-tbody tr', (r) => r.length), Math.min(250, report.sources.length));
  await page.click('#source-table-head th[data-sort="fwhm"]');
  const fwhm = await page.$$eval('#source-tbody tr td:nth-child(3)', (els) => els.map((e) => Number(e.textContent)));
  for (let i = 1; i < fwhm.length; i++) assert.ok(fwhm[i - 1] >= fwhm[i], 'descending FWHM');
  assert.equal(await page.getAttribute('#source-table-head th[data-sort="fwhm"]', 'aria-sort'), 'descending');
  await page.click('#source-table-head th[data-sort="fwhm"]');
  assert.equal(await page.getAttribute('#source-table-head th[data-sort="fwhm"]', 'aria-sort'), 'ascending');
});

// A wide photo (larger than the 1600-pixel preview) with a checkerboard patch: at 100 % the
// viewer shows the photo's own pixels, which the preview has averaged away.
function checkerPhoto() {
  const W = 2400;
  const H = 1600;
  const rnd = lcg(5);
  const px = new Uint8Array(W * H);
  for (let i = 0; i < px.length; i++) px[i] = 12 + Math.floor(rnd() * 6);
  for (let k = 0; k < 80; k++) {
    const x0 = 40 + Math.floor(rnd() * (W - 80));
    const y0 = 40 + Math.floor(rnd() * (H - 80));
    for (let y = -4; y <= 4; y++) for (let x = -4; x <= 4; x++) px[(y0 + y) * W + x0 + x] += Math.round(200 * Math.exp(-(x * x + y * y) / 3.4));
  }
  for (let y = 700; y < 764; y++) for (let x = 1100; x < 1164; x++) px[y * W + x] = (x + y) % 2 ? 250 : 5;
  return encodeGreyPng(W, H, px);
}

test('zoom at 100 % shows the photo pixels', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, fixtures: { 'Pictures/grand.png': checkerPhoto() } });
  await booted(page, app);
  await page.fill('#input-image-path', path.join(app.pictures, 'grand.png'));
  await page.click('#btn-analyze-path');
  await waitCases(page, 1);
  await page.evaluate(async () => {
    const v = { ...(await import('/viewer.js')), ...(await import('/probes.js')) };
    v.centerOn({ x: 1132, y: 732 });
    v.zoomToPhoto(1);
  });
  await page.waitForFunction(() => document.getElementById('hud-zoom').textContent === '100%');
  await page.waitForFunction(async () => (await import('/probes.js')).viewState().photoPixels, null, { timeout: 120000 });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.textContent('#hud-res'), 'pixels de la photo');
  const diffs = await page.evaluate(() => {
    const cv = document.getElementById('viewer-canvas');
    const ctx = cv.getContext('2d');
    const cx = Math.round(cv.width / 2);
    const cy = Math.round(cv.height / 2);
    const d = ctx.getImageData(cx - 20, cy, 40, 1).data;
    let n = 0;
    for (let i = 4; i < d.length; i += 4) if (Math.abs(d[i] - d[i - 4]) > 120) n++;
    return n;
  });
  assert.ok(diffs >= 30, 'neighbouring screen pixels alternate like the photo: ' + diffs);
  await screenshot(page, 'studio-photo-pixels.png');
});

test('English: no French word of the page in any built view, the journal or the exports', async (t) => {
  const field = renderSky({ ra0: 80, dec0: 20, fovX: 55, width: 1600, height: 1067 });
  const { page, app } = await session(t, {
    storage: { hc_welcome_v1: '1', hc_lang: 'en' }, pageDialogs: true,
    fixtures: { 'Pictures/ciel.png': STARS, 'Pictures/champ.png': field.png },
  });
  await booted(page, app);
  await page.click('#btn-demo-sky');
  await waitCases(page, 1);
  // Texts of the native replies stay as the program wrote them (and may be part of a page text),
  // except the verdict, its notes, the stage names, the source labels and the solver's notes
  // and reasons, which the page shows in English.
  // The user's own file names are data too.
  const native = new Set([String(await page.evaluate(() => window.HALVORN_CORVADA.invoke('init_cuda', {}))), 'champ.png', 'ciel.png']);
  const addNative = async () => {
    for (const r of await page.evaluate(() => window.HALVORN_CORVADA.cases().map((c) => c.report))) {
      for (const x of [r.source, r.path, r.engine?.label]) if (x) native.add(String(x));
    }
  };
  const found = new Map();
  const scan = async (where) => {
    await addNative();
    for (const text of frenchIn(await englishTexts(page), native)) found.set(text, where);
  };
  await scan('studio');
  await page.click('#source-tbody tr:nth-child(2)');
  await scan('inspector');
  await page.keyboard.press('Escape');
  await page.click('#btn-new-analysis');
  await scan('home');
  for (const view of ['video', 'temoin', 'dossiers', 'reseau', 'navigation', 'lab']) {
    await page.click(`[data-nav="${view}"]`);
    await scan(view);
  }
  await page.click('[data-nav="analyse"]');
  await page.click('#btn-quiz-start');
  await waitCases(page, 2);
  await scan('quiz');
  await page.click('#quiz-card [data-answer="calme"]');
  await scan('quiz answered');
  await page.click('#btn-new-analysis');
  await page.click('#btn-pick-image');
  await page.waitForSelector('#chooser');
  await page.waitForSelector('#chooser-list .chooser-entry');
  await scan('chooser');
  await page.keyboard.press('Escape');

  // A star field solved in the studio: the solution panel with the solver's note.
  await page.fill('#input-image-path', path.join(app.pictures, 'champ.png'));
  await page.click('#btn-analyze-path');
  await waitCases(page, 3);
  await page.selectOption('#solve-fov', '55');
  await page.click('#btn-solve');
  await page.waitForFunction(() => /solved ✓|uncertain solution|not solved|engine error/.test(document.getElementById('anchor-status').textContent)
    && !document.getElementById('btn-solve').disabled, null, { timeout: 120000 });
  const sol = await page.evaluate(() => window.HALVORN_CORVADA.current().solution);
  assert.equal(sol.solved, true, JSON.stringify(sol).slice(0, 300));
  assert.ok(sol.note && (await page.textContent('#anchor-result .anchor-note')) !== sol.note, 'the note in English: ' + sol.note);
  await scan('solved field');

  // The case report saved as HTML through the page's own save form, read as a reader sees it.
  await page.click('#btn-export-report-html');
  const htmlName = await saveInPictures(page);
  native.add(htmlName); // the proposed file name is the command's default, as the Parts give it
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => e.textContent.includes('HTML case file exported: ') && e.textContent.includes(n)), htmlName);
  await addNative();
  const html = htmlTexts(path.join(app.pictures, htmlName));
  assert.ok(html.includes('Sky solution'), html.slice(0, 20).join(' | '));
  for (const text of frenchIn(html, native)) found.set(text, 'case HTML');

  // A folder batch and its CSV, saved through the same form.
  await page.click('#btn-new-analysis');
  await page.click('#btn-batch');
  await page.waitForSelector('#chooser #chooser-list .chooser-entry');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#chooser .chooser-crumb').length === 2);
  await page.click('#chooser-ok');
  await page.waitForFunction(() => document.querySelector('#chooser-title')?.textContent === 'Save as', null, { timeout: 120000 });
  const csvName = await saveInPictures(page);
  native.add(csvName);
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => e.textContent.includes('Batch CSV: ') && e.textContent.includes(n)), csvName);
  const csv = fs.readFileSync(path.join(app.pictures, csvName), 'utf8').split('\n');
  assert.equal(csv.length, 3, csv.join("\n"));
  for (const text of frenchIn(csv.slice(1).flatMap((l) => l.split(';')), native)) found.set(text, 'batch CSV');

  // Journal lines the page wrote in this session.
  await addNative();
  for (const l of frenchIn((await journal(page)).map((e) => e.text), native)) found.set(l, 'journal');
  assert.deepEqual(Object.fromEntries(found), {});
});

async function clickToStudio(page, click) {
  return page.evaluate(async (sel) => {
    const n = window.HALVORN_CORVADA.cases().length;
    const overlay = document.getElementById('analyze-progress');
    let tReply = null;
    const mo = new MutationObserver(() => {
      if (tReply === null && overlay.getAttribute('data-phase') === 'received') tReply = performance.now();
    });
    mo.observe(overlay, { attributes: true, attributeFilter: ['data-phase'] });
    const t0 = performance.now();
    document.querySelector(sel).click();
    await new Promise((resolve) => {
      const tick = () => {
        const done = window.HALVORN_CORVADA.cases().length === n + 1
          && document.getElementById('analyze-progress').classList.contains('hidden')
          && !document.getElementById('studio').classList.contains('hidden');
        if (done) requestAnimationFrame(() => resolve());
        else setTimeout(tick, 5);
      };
      tick();
    });
    mo.disconnect();
    const c = window.HALVORN_CORVADA.current();
    return { ms: performance.now() - t0, reply_ms: tReply - t0, engine_ms: c.report.engine.total_ms, processing_ms: c.report.processing_time_ms ?? null };
  }, click);
}

test('benchmark: click-to-studio for the demo sky and a 24-megapixel JPEG', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  await booted(page, app);
  // The JPEG is made by the browser's own encoder: 6000 × 4000 with stars on a dark sky.
  const b64 = await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 6000;
    c.height = 4000;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#0b0c10';
    ctx.fillRect(0, 0, c.width, c.height);
    let s = 3;
    const rnd = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
    for (let i = 0; i < 3000; i++) {
      const x = rnd() * c.width;
      const y = rnd() * c.height;
      const g = ctx.createRadialGradient(x, y, 0, x, y, 3);
      g.addColorStop(0, `rgba(255,255,255,${0.3 + rnd() * 0.7})`);
      g.addColorStop(1, 'rgba(255,255,255,0)');
      ctx.fillStyle = g;
      ctx.fillRect(x - 3, y - 3, 6, 6);
    }
    // Sensor-like noise, so that the file has the size of a real photo.
    const img = ctx.getImageData(0, 0, c.width, c.height);
    const d = img.data;
    for (let i = 0; i < d.length; i += 4) {
      const n = (rnd() - 0.5) * 24;
      d[i] += n;
      d[i + 1] += n;
      d[i + 2] += n;
    }
    ctx.putImageData(img, 0, 0);
    const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.92));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  });
  const jpg = path.join(app.pictures, 'ciel-24mpx.jpg');
  fs.writeFileSync(jpg, Buffer.from(b64, 'base64'));
  // Warm-up: the engine start and the first analysis are not part of the figures.
  await clickToStudio(page, '#btn-demo-sky');
  await page.click('#btn-new-analysis');
  const demo = [];
  for (let i = 0; i < 3; i++) {
    demo.push(await clickToStudio(page, '#btn-demo-sky'));
    await page.click('#btn-new-analysis');
  }
  await page.fill('#input-image-path', jpg);
  const big = [];
  for (let i = 0; i < 3; i++) {
    big.push(await clickToStudio(page, '#btn-analyze-path'));
    await page.click('#btn-new-analysis');
  }
  const fmt = (rows) => rows.map((r) => `${r.ms.toFixed(0)} ms (reply in ${r.reply_ms.toFixed(0)} ms, engine ${Number(r.engine_ms).toFixed(0)} ms${r.processing_ms !== null ? `, processing ${Number(r.processing_ms).toFixed(0)} ms` : ''})`).join('; ');
  console.log(`# click-to-studio, demo sky 3200×2100: ${fmt(demo)}`);
  console.log(`# click-to-studio, JPEG 6000×4000 (${(fs.statSync(jpg).size / 1e6).toFixed(1)} MB): ${fmt(big)}`);
  assert.equal(demo.length + big.length, 6);
});
