// The page's own chooser over the loopback bridge, clicked through as a user does: "save as"
// never takes a name the user did not type or click and asks before it replaces a file, and
// each open asks for its own kind of file (images, videos, element sets).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, ANALYSIS_MS } from './harness.mjs';
import { starFieldPng } from './png.mjs';
import { encodeWebm, starFieldClip } from './clips.mjs';
import { tleText } from './tletext.mjs';
import { writeCamClip, fakeCameraArgs } from './camclip.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
const STARS = starFieldPng(640, 480, 60);

async function entries(page) {
  await page.waitForSelector('#chooser-list .chooser-entry, #chooser-list .chooser-empty');
  return page.$$eval('#chooser-list .chooser-entry', (els) => els.map((e) => e.querySelector('.chooser-entry-name').textContent));
}

async function waitListing(page, crumb) {
  await page.waitForFunction((c) => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === c, crumb);
}

async function openRoot(page, label, crumb) {
  await waitListing(page, 'Dossiers');
  await page.click(`#chooser .chooser-root >> text=${label}`);
  await waitListing(page, crumb);
}

const texts = async (page) => (await journal(page)).map((e) => e.text);

// Clicks the page's button, checks the chooser's title and opens one user folder: its entries.
async function chooseFrom(page, button, title, label, crumb) {
  await page.click(button);
  await page.waitForSelector('#chooser');
  assert.equal(await page.textContent('#chooser-title'), title);
  await openRoot(page, label, crumb);
  return entries(page);
}

const waitLog = (page, part) => page.waitForFunction((p) => Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => e.textContent.includes(p)), part);

test('save as: the cursor never names the file, replacing asks first and Esc keeps the file', async (t) => {
  // A FITS file in Documents sorts first: it sits under the cursor when the folder opens.
  const fits = Buffer.concat([Buffer.from('SIMPLE  =                    T'.padEnd(80, ' ')), Buffer.alloc(200000, 7)]);
  const { page, app, errors } = await session(t, {
    storage: WELCOMED,
    pageDialogs: true,
    fixtures: { 'Pictures/ciel.png': STARS, 'Documents/a-nuit.fits': fits },
  });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('#btn-pick-image');
  assert.equal(await page.textContent('#chooser-title'), 'Choisir une image');
  await openRoot(page, 'Images', 'Dossiers › Images');
  await page.dblclick('#chooser-list .chooser-entry >> text=ciel.png');
  await page.waitForFunction(() => document.getElementById('nav-case-count').textContent === '1', null, { timeout: 120000 });
  await page.waitForSelector('#btn-export-report-html:not([disabled])');

  // Export into Documents: the FITS file is listed and under the cursor, the name stays the export's.
  await page.click('#btn-export-report-html');
  await page.waitForFunction(() => document.querySelector('#chooser-title')?.textContent === 'Enregistrer sous');
  const proposed = await page.inputValue('#chooser-name');
  // A name a person reads: the photo's name and the local date and time, no raw milliseconds.
  assert.match(proposed, /^corvada-dossier-ciel-\d{4}-\d\d-\d\d-\d{4}\.html$/);
  await openRoot(page, 'Documents', 'Dossiers › Documents');
  assert.deepEqual(await entries(page), ['a-nuit.fits']);
  assert.ok(await page.$('#chooser-list .chooser-entry.cursor >> text=a-nuit.fits'));
  await page.focus('#chooser-list');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Home');
  assert.equal(await page.inputValue('#chooser-name'), proposed, 'moving the cursor keeps the proposed name');
  await page.click('#chooser-ok');
  const written = path.join(app.home, 'Documents', proposed);
  await page.waitForFunction((p) => Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => e.textContent.includes('Dossier HTML exporté : ' + p)), written);
  assert.ok(fs.readFileSync(written, 'utf8').startsWith('<!doctype html>'));
  assert.ok(fs.readFileSync(path.join(app.home, 'Documents', 'a-nuit.fits')).equals(fits), 'the FITS file is untouched');

  // A name clicked in the list: "Remplacer … ?" first; Esc, then "Garder le fichier", keep it.
  // The next save form opens in the folder of the last save.
  fs.writeFileSync(written, 'ancien rapport');
  await page.click('#btn-export-report-html');
  await waitListing(page, 'Dossiers › Documents');
  assert.deepEqual(await entries(page), ['a-nuit.fits', proposed]);
  await page.click(`#chooser-list .chooser-entry >> text=${proposed}`);
  assert.equal(await page.inputValue('#chooser-name'), proposed);
  await page.click('#chooser-ok');
  await page.waitForSelector('#chooser-ask:not(.hidden)');
  assert.equal(await page.textContent('#chooser-ask-text'), `Remplacer « ${proposed} » ? Le fichier existant sera perdu.`);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chooser-keep');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#chooser-ask.hidden', { state: 'attached' });
  assert.ok(await page.$('#chooser'), 'Esc answers the question, the chooser stays');
  assert.equal(await page.textContent('#chooser-status'), "Rien n'a été remplacé.");
  assert.equal(fs.readFileSync(written, 'utf8'), 'ancien rapport');
  // A typed name of an existing file asks too; "Garder le fichier" keeps it.
  await page.fill('#chooser-name', 'a-nuit.fits');
  await page.press('#chooser-name', 'Enter');
  await page.waitForSelector('#chooser-ask:not(.hidden)');
  assert.equal(await page.textContent('#chooser-ask-text'), 'Remplacer « a-nuit.fits » ? Le fichier existant sera perdu.');
  await page.click('#chooser-keep');
  assert.ok(fs.readFileSync(path.join(app.home, 'Documents', 'a-nuit.fits')).equals(fits));
  // "Remplacer" replaces the clicked file.
  await page.click(`#chooser-list .chooser-entry >> text=${proposed}`);
  await page.click('#chooser-ok');
  await page.click('#chooser-replace');
  await page.waitForSelector('#chooser', { state: 'detached' });
  await page.waitForFunction((p) => Array.from(document.querySelectorAll('#event-log .log-entry')).filter((e) => e.textContent.includes('Dossier HTML exporté : ' + p)).length === 2, written);
  assert.ok(fs.readFileSync(written, 'utf8').startsWith('<!doctype html>'));
  assert.ok(fs.readFileSync(path.join(app.home, 'Documents', 'a-nuit.fits')).equals(fits));

  // Esc on the chooser itself cancels the export: nothing new in Documents.
  await page.click('#btn-export-report-html');
  await waitListing(page, 'Dossiers › Documents');
  await entries(page);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#chooser', { state: 'detached' });
  assert.deepEqual(fs.readdirSync(path.join(app.home, 'Documents')).sort(), ['a-nuit.fits', proposed]);
  assert.deepEqual(errors, []);
});

test('each open asks for its kind: a video for the video runner, an element-set file for the TLE import', async (t) => {
  const grey = Array.from({ length: 8 }, () => Buffer.alloc(64 * 64, 40));
  // The TLE import sits in the camera panel: a fake camera opens it.
  const cam = writeCamClip({ ra0: 80, dec0: 20, frames: 8 });
  t.after(() => cam.remove());
  const { page, app, errors } = await session(t, {
    storage: WELCOMED,
    pageDialogs: true,
    args: fakeCameraArgs(cam.file),
    fixtures: {
      'Videos/ciel.png': STARS,
      'Videos/notes.txt': 'pas une vidéo',
      'Downloads/stations.tle': tleText([25544, 25545, 25546]),
      'Downloads/photo.jpg': 'x',
    },
  });
  encodeWebm(grey, 64, 64, 8, path.join(app.home, 'Videos', 'clip.webm'));
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);

  await page.click('[data-nav="video"]');
  assert.deepEqual(await chooseFrom(page, '#btn-video-pick', 'Choisir une vidéo', 'Vidéos', 'Dossiers › Vidéos'), ['clip.webm']);
  await page.dblclick('#chooser-list .chooser-entry >> text=clip.webm');
  await waitLog(page, 'Vidéo chargée : clip.webm');
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 1, null, { timeout: 120000 });
  assert.ok(!(await texts(page)).some((x) => x.startsWith('Impossible de lire')));

  await page.click('#btn-cam-open');
  await page.waitForSelector('#cam-panel:not(.hidden)');
  assert.deepEqual(await chooseFrom(page, '#btn-tle-import', 'Importer un fichier TLE (Celestrak…)', 'Téléchargements', 'Dossiers › Téléchargements'), ['stations.tle']);
  await page.focus('#chooser-list');
  await page.keyboard.press('Enter');
  await waitLog(page, 'TLE importé : 3 satellites.');
  await page.waitForFunction(() => /^TLE : 3 sats · /.test(document.getElementById('tle-status').textContent));
  assert.deepEqual((await app.shellLog()).dialogs, [], 'no native dialog was asked');
  assert.deepEqual(errors, []);
});

test('"Export FITS + WCS" over the loopback bridge saves through the page\'s own save form', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, pageDialogs: true });
  const clip = starFieldClip({ seconds: 6, satellite: false });
  encodeWebm(clip.frames, clip.width, clip.height, clip.fps, path.join(app.home, 'Videos', 'pile.webm'));
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('[data-nav="video"]');
  assert.equal(await page.isChecked('#video-stack'), true);
  await page.click('#btn-video-pick');
  await openRoot(page, 'Vidéos', 'Dossiers › Vidéos');
  await page.dblclick('#chooser-list .chooser-entry >> text=pile.webm');
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 120000 });
  await page.selectOption('#video-rate', '1');
  await page.click('#btn-video-start');
  await page.waitForFunction(() => /Analyse vidéo terminée/.test(document.getElementById('event-log').textContent), null, { timeout: ANALYSIS_MS });
  await page.waitForSelector('#video-stack-panel:not(.hidden)', { timeout: 120000 }).catch(async () => {
    assert.fail('no stack panel: ' + (await texts(page)).slice(0, 5).join(' | '));
  });
  await page.click('#btn-stack-fits');
  await page.waitForFunction(() => document.querySelector('#chooser-title')?.textContent === 'Enregistrer sous');
  const name = await page.inputValue('#chooser-name');
  assert.match(name, /^halvorn-stack-\d{4}-\d\d-\d\d\.fits$/);
  await openRoot(page, 'Documents', 'Dossiers › Documents');
  await page.click('#chooser-ok');
  const target = path.join(app.home, 'Documents', name);
  await page.waitForFunction((p) => Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => e.textContent.includes('💾 FITS exporté') && e.textContent.endsWith(' : ' + p)), target, { timeout: 120000 });
  const head = fs.readFileSync(target).subarray(0, 2880).toString('latin1');
  assert.ok(head.startsWith('SIMPLE  ='), head.slice(0, 80));
  assert.match(head, /NAXIS1  =\s+640/);
  assert.deepEqual((await app.shellLog()).dialogs, [], 'no native dialog was asked');
  assert.deepEqual(errors, []);
});

test('a folder over the listing cap: the chooser says how many files it left out, in French and in English', async (t) => {
  // The program lists at most 2000 entries of a folder, folders first, then files by name.
  const CAP = 2000;
  for (const lang of ['fr', 'en']) {
    const { page, app, errors } = await session(t, { storage: { ...WELCOMED, hc_lang: lang }, pageDialogs: true });
    const dir = path.join(app.pictures, 'lot');
    fs.mkdirSync(dir);
    fs.mkdirSync(path.join(dir, 'sous'));
    for (let i = 0; i < CAP + 6; i++) fs.writeFileSync(path.join(dir, `ciel-${String(i).padStart(4, '0')}.png`), STARS.subarray(0, 64));
    await page.goto(app.address);
    await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
    await page.click('#btn-pick-image');
    await page.waitForSelector('#chooser');
    const [root, pictures] = lang === 'fr' ? ['Dossiers', 'Images'] : ['Folders', 'Pictures'];
    await waitListing(page, root);
    await page.click(`#chooser .chooser-root >> text=${pictures}`);
    await waitListing(page, `${root} › ${pictures}`);
    await page.dblclick('#chooser-list .chooser-entry >> text=lot');
    await waitListing(page, `${root} › ${pictures} › lot`);
    const names = await entries(page);
    // The sub-folder and 1999 files listed: 7 files left out.
    assert.equal(names.length, CAP);
    assert.equal(names[0], 'sous');
    assert.equal(names.at(-1), 'ciel-1998.png');
    const more = lang === 'fr' ? '… et 7 autres fichiers non listés' : '… and 7 more files not listed';
    assert.equal(await page.textContent('#chooser-list .chooser-more'), more);
    assert.equal(await page.textContent('#chooser-status'), lang === 'fr' ? `2000 éléments. ${more}.` : `2000 items. ${more}.`);
    // The row is no entry: the cursor's last stop is the last file.
    await page.focus('#chooser-list');
    await page.keyboard.press('End');
    assert.equal(await page.$eval('#chooser-list .cursor .chooser-entry-name', (e) => e.textContent), 'ciel-1998.png');
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
  }
});

test('two clips one after the other through the page\'s own chooser: the second one\'s start, anchoring line, stamp and cards are its own', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, pageDialogs: true });
  const stars = starFieldClip({ fovX: 55, seconds: 4, satellite: true, start: 20 });
  const blank = starFieldClip({ seconds: 4, satellite: false, blank: true });
  const first = path.join(app.home, 'Videos', 'premier.webm');
  const second = path.join(app.home, 'Videos', 'second.webm');
  encodeWebm(stars.frames, stars.width, stars.height, stars.fps, first);
  encodeWebm(blank.frames, blank.width, blank.height, blank.fps, second);
  // The file time dates the end of each recording, a day and a half apart.
  const END1 = Date.UTC(2026, 11, 14, 21, 30, 10);
  const END2 = Date.UTC(2026, 11, 16, 3, 5, 40);
  fs.utimesSync(first, END1 / 1000, END1 / 1000);
  fs.utimesSync(second, END2 / 1000, END2 / 1000);
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.click('[data-nav="video"]');
  await page.selectOption('#video-fov', '55');

  const runAndAnchor = async (name) => {
    await page.click('#btn-video-pick');
    await openRoot(page, 'Vidéos', 'Dossiers › Vidéos');
    await page.dblclick(`#chooser-list .chooser-entry >> text=${name}`);
    await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 120000 });
    await page.waitForSelector('#btn-video-start:not([disabled])');
    await page.selectOption('#video-rate', '1');
    const before = await page.$$eval('#event-log .log-entry', (els) => els.filter((e) => e.textContent.includes('Analyse vidéo terminée')).length);
    await page.click('#btn-video-start');
    await page.waitForFunction((k) => [...document.querySelectorAll('#event-log .log-entry')].filter((e) => e.textContent.includes('Analyse vidéo terminée')).length > k, before, { timeout: ANALYSIS_MS });
    await page.click('#btn-video-anchor');
    await page.waitForFunction(() => /^(✓|✕)/.test(document.getElementById('video-anchor-status').textContent), null, { timeout: 180000 });
    await page.waitForFunction(() => !document.getElementById('btn-video-anchor').disabled, null, { timeout: 60000 });
    return page.evaluate(async () => {
      const m = await import('/video_state.js');
      const r = m.videoState.videoReport;
      return {
        status: document.getElementById('video-anchor-status').textContent,
        start: document.getElementById('video-datetime').value,
        durationS: r.duration_s,
        anchored: r.sky_anchor_video || null,
        ctx: m.videoState.videoVerifyCtx,
      };
    });
  };
  const localInput = (ms) => page.evaluate((v) => import('/format.js').then((m) => m.toLocalInput(v)), ms);

  const one = await runAndAnchor('premier.webm');
  assert.match(one.status, /^✓ ancré \(\d+ étoiles/, one.status);
  assert.equal(one.start, await localInput(END1 - one.durationS * 1000));
  assert.equal(one.anchored.t0_unix_ms, END1 - one.durationS * 1000);
  assert.equal(await page.isVisible('#verify-block'), true);

  // Loading the second clip forgets everything of the first one at once.
  await page.click('#btn-video-pick');
  await openRoot(page, 'Vidéos', 'Dossiers › Vidéos');
  await page.dblclick('#chooser-list .chooser-entry >> text=second.webm');
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 120000 });
  const cleared = await page.evaluate(async () => {
    const m = await import('/video_state.js');
    const hidden = (id) => document.getElementById(id).classList.contains('hidden');
    return {
      start: document.getElementById('video-datetime').value,
      status: document.getElementById('video-anchor-status').textContent,
      claimed: document.getElementById('verify-datetime').value,
      stamp: document.getElementById('verify-result').textContent,
      cards: document.getElementById('video-events').children.length,
      hidden: ['video-results', 'video-anchor-bar', 'verify-block', 'video-stack-panel'].map(hidden),
      report: m.videoState.videoReport,
      ctx: m.videoState.videoVerifyCtx,
    };
  });
  assert.deepEqual(cleared, { start: '', status: '', claimed: '', stamp: '', cards: 0, hidden: [true, true, true, true], report: null, ctx: null });

  // The second clip's own start (from its own file time) and its own anchoring line.
  const two = await runAndAnchor('second.webm');
  assert.equal(two.start, await localInput(END2 - two.durationS * 1000));
  assert.match(two.status, /^✕ champ non résolu : /, two.status);
  assert.equal(two.anchored, null);
  assert.equal(two.ctx, null);
  assert.equal(await page.isVisible('#verify-block'), false);
  assert.deepEqual((await app.shellLog()).dialogs, [], 'no native dialog was asked');
  assert.deepEqual(errors, []);
});
