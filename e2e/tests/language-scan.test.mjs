// Every view and dialog of the page, used as a user does, then read whole: in English no French
// word or accent outside proper names and the user's own file names; in either language no
// "(s)" plural. Read are the visible texts, titles, placeholders, aria-labels, the labels of
// every option of the lists shown, the texts of the page's own dialogs (alert, confirm, the
// chooser) and the journal.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, waitJournal, versionService, ANALYSIS_MS } from './harness.mjs';
import { starFieldPng } from './png.mjs';
import { encodeWebm, toolClip } from './clips.mjs';
import { frenchIn, htmlTexts, pageTexts } from './english.mjs';
import { watchSession, openCam, waitFrames } from './watchkit.mjs';

// Proper names the page writes in their own spelling, in either language.
const PROPER_NAMES = ['Saint-Rémy-de-Provence'];
const PLURAL_MARK = /\p{L}\((s|es|x|e|e\)\(s)\)/u;

// Keeps every text the page draws on a 2D canvas (the event cards' captions, the viewer's
// labels, the camera's snapshots), as a person reads it on the picture.
function keepCanvasTexts() {
  window.__canvasTexts = [];
  for (const name of ['fillText', 'strokeText']) {
    const f = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (text, ...rest) {
      const t = String(text).replace(/\s+/g, ' ').trim();
      if (t && window.__canvasTexts.length < 5000 && !window.__canvasTexts.includes(t)) window.__canvasTexts.push(t);
      return f.call(this, text, ...rest);
    };
  }
}
const canvasTexts = (page) => page.evaluate(() => window.__canvasTexts || []);

// Uses every view in the given language; `scan(where)` reads the page at each step.
async function walk(page, app, lang, scan) {
  const en = lang === 'en';
  // The welcome gate, then every tool.
  await page.goto(app.address);
  await page.waitForSelector('#welcome-gate:not(.hidden)');
  await scan('welcome gate');
  await page.click('#welcome-all');
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.waitForSelector('#update-banner');
  await scan('home and the update banner');

  // The demo sky in the studio, a source in the inspector, the quiz.
  await page.click('#btn-demo-sky');
  await page.waitForFunction(() => document.getElementById('nav-case-count').textContent === '1', null, { timeout: ANALYSIS_MS });
  await page.waitForSelector('#analyze-progress.hidden', { state: 'attached', timeout: ANALYSIS_MS });
  await scan('studio');
  await page.click('#source-tbody tr:nth-child(2)');
  await scan('inspector');
  await page.keyboard.press('Escape');
  await page.click('#btn-new-analysis');
  await page.click('#btn-quiz-start');
  await page.waitForFunction(() => document.getElementById('nav-case-count').textContent === '2', null, { timeout: ANALYSIS_MS });
  await page.waitForSelector('#quiz-card [data-answer="calme"]');
  await scan('quiz');
  await page.click('#quiz-card [data-answer="calme"]');
  await scan('quiz answered');

  // A folder batch of the Pictures folder: the chooser, the confirm, the batch, its save form.
  await page.click('#btn-new-analysis');
  await page.click('#btn-batch');
  await page.waitForSelector('#chooser #chooser-list .chooser-entry');
  await scan('folder chooser');
  await page.click(`#chooser .chooser-root >> text=${en ? 'Pictures' : 'Images'}`);
  await page.waitForFunction(() => document.querySelectorAll('#chooser .chooser-crumb').length === 2);
  await page.waitForSelector('#chooser-list .chooser-entry');
  await scan('folder chooser, in Pictures');
  await page.click('#chooser-ok');
  await page.waitForFunction((t) => document.querySelector('#chooser-title')?.textContent === t, en ? 'Save as' : 'Enregistrer sous', { timeout: ANALYSIS_MS });
  await page.waitForSelector('#chooser-list .chooser-entry');
  await scan('save form');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#chooser', { state: 'detached' });
  await scan('after the batch');

  // A clip through the video runner, to its results.
  await page.click('[data-nav="video"]');
  await scan('video view');
  await page.click('#btn-video-pick');
  await page.waitForSelector('#chooser');
  await page.waitForSelector('#chooser .chooser-root');
  await page.click(`#chooser .chooser-root >> text=${en ? 'Videos' : 'Vidéos'}`);
  await page.dblclick('#chooser-list .chooser-entry >> text=sat.webm');
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: ANALYSIS_MS });
  await scan('video loaded');
  await page.selectOption('#video-rate', '4');
  await page.click('#btn-video-start');
  await waitJournal(page, (l) => /^(Analyse vidéo terminée|Video analysis finished)/.test(l.text), ANALYSIS_MS);
  await page.waitForSelector('#video-events .video-card.event');
  await scan('video results');
  // A card's title does not say its class again beside the class chip.
  const heads = await page.$$eval('#video-events .video-card.event .video-card-head', (els) => els.map((h) => ({
    chip: h.querySelector('.video-chip').textContent, title: h.querySelector('b').textContent })));
  assert.ok(heads.some((h) => h.chip === (en ? 'Probable meteor' : 'Météore probable')), JSON.stringify(heads));
  for (const h of heads) assert.ok(h.title && !h.title.toLowerCase().includes(h.chip.toLowerCase()), JSON.stringify(h));

  // The witness wizard, every step, then its verdict.
  await page.click('[data-nav="temoin"]');
  for (let n = 1; n <= 8; n++) {
    await scan(`witness step ${n}`);
    if (n === 4) {
      // The height read for one fist and for several.
      for (const v of ['1', '3']) {
        await page.$eval('#w-poings', (e, x) => { e.value = x; e.dispatchEvent(new Event('input', { bubbles: true })); }, v);
        await scan(`witness step 4, ${v} fist(s)`);
      }
    }
    if (n < 8) await page.click('#w-next');
  }

  for (const view of ['dossiers', 'reseau', 'navigation']) {
    await page.click(`[data-nav="${view}"]`);
    await scan(view);
  }
  await page.click('[data-nav="lab"]');
  await page.selectOption('#cosmos-nsel', '100000');
  await page.click('#btn-preset-spiral');
  await page.waitForFunction(() => document.getElementById('cosmos-time').textContent !== '0 Myr', null, { timeout: ANALYSIS_MS });
  await scan('lab');
  await page.click('#btn-cosmos-run');
  await scan('lab paused');
}

for (const lang of ['en', 'fr']) {
  test(`${lang === 'en' ? 'English' : 'French'}: every view and dialog after use ${lang === 'en' ? 'holds no French text and ' : ''}writes no "(s)" plural`, async (t) => {
    const clip = toolClip('meteor');
    // A newer release, its notes in the page's language as the maker writes them.
    const svc = await versionService({ version: '99.0.0', url: 'https://example.test/corvada/99.0.0', notes: lang === 'en' ? 'Faster.' : 'Plus rapide.' });
    t.after(svc.close);
    const { page, app, dialogs, errors, context } = await session(t, {
      storage: { hc_lang: lang }, pageDialogs: true, services: { web: svc.origin },
      fixtures: { 'Pictures/ciel.png': starFieldPng(640, 480, 60), 'Pictures/ciel-2.png': starFieldPng(640, 480, 50, 99),
        'Pictures/casse.png': Buffer.from('not an image at all') },
    });
    await context.addInitScript(keepCanvasTexts);
    encodeWebm(clip.frames, clip.width, clip.height, clip.fps, path.join(app.home, 'Videos', 'sat.webm'));
    // The user's own file and folder names and the native side's engine label are data.
    const native = new Set(['sat.webm', 'ciel.png', 'ciel-2.png', 'casse.png', app.home, ...PROPER_NAMES]);
    const french = new Map();
    const plurals = new Map();
    const read = (texts, where) => {
      for (const x of texts) if (PLURAL_MARK.test(x)) plurals.set(x, where);
      if (lang === 'en') for (const x of frenchIn(texts, native)) french.set(x, where);
    };
    const scan = async (where) => {
      const engine = await page.evaluate(() => window.HALVORN_CORVADA?.cases?.().map((c) => c.report?.engine?.label).filter(Boolean) ?? []).catch(() => []);
      for (const e of engine) native.add(String(e));
      read(await pageTexts(page), where);
      read(await canvasTexts(page), `${where} (drawn on a canvas)`);
      read(dialogs.map((d) => d.message), 'dialog');
    };
    await walk(page, app, lang, scan);
    // The canvas texts were read: the studio's histogram and the video cards' captions among them.
    const drawn = await canvasTexts(page);
    for (const x of lang === 'en' ? ['100 % full scale', 'track (video frame)'] : ['100 % pleine échelle', 'trajectoire (cadre vidéo)']) {
      assert.ok(drawn.includes(x), `${x} in ${JSON.stringify(drawn)}`);
    }
    const lines = (await journal(page)).map((e) => e.text);
    read(lines, 'journal');
    // The unreadable file of the batch is said in the page's language; the decoder's own text is
    // the entry's detail, not a bracket at the end of the line.
    const broken = lines.find((l) => l.includes('casse.png'));
    assert.ok(broken && !broken.includes('['), String(broken));
    assert.ok(dialogs.length >= 1, 'the batch asked first');
    if (lang === 'en') assert.deepEqual(Object.fromEntries(french), {});
    assert.deepEqual(Object.fromEntries(plurals), {});
    assert.deepEqual(errors, []);
  });
}

// The station's night on the fake camera: the watch panel while it runs, the marathon's folder
// chosen in the page's own chooser, and its dawn (the morning review on the page, the review and
// the recap it writes), with the page clock just before dawn.
const NIGHT_END = Date.parse('2026-12-17T05:30:00Z');
const fulfil = (body) => (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
const NIGHT_ROUTES = { dovrenet_passes: fulfil({ passes: [], source: 'local' }), adsb_snapshot: fulfil({ ok: true, reason: '', aircraft: [] }) };

for (const lang of ['en', 'fr']) {
  test(`${lang === 'en' ? 'English' : 'French'}: the camera watch and the marathon after use ${lang === 'en' ? 'hold no French text and ' : ''}write no "(s)" plural`, async (t) => {
    const en = lang === 'en';
    const s = await watchSession(t, { clock: NIGHT_END, routes: NIGHT_ROUTES, storage: { hc_lang: lang }, pageDialogs: true });
    const { page, app, errors, dialogs, context } = s;
    await context.addInitScript(keepCanvasTexts);
    const folder = path.join(app.home, 'Documents');
    const native = new Set([app.home, ...PROPER_NAMES]);
    const french = new Map();
    const plurals = new Map();
    const read = (texts, where) => {
      for (const x of texts) if (PLURAL_MARK.test(x)) plurals.set(x, where);
      if (en) for (const x of frenchIn(texts, native)) french.set(x, where);
    };
    const scan = async (where) => {
      read(await pageTexts(page), where);
      read(await canvasTexts(page), `${where} (drawn on a canvas)`);
      read(dialogs.map((d) => d.message), 'dialog');
    };
    await openCam(s);
    await scan('camera panel');
    await page.click('#btn-marathon-dir');
    await page.waitForFunction((f) => document.querySelector('#chooser .chooser-crumb')?.textContent === f, en ? 'Folders' : 'Dossiers');
    await page.click('#chooser .chooser-root >> text=Documents');
    await page.waitForSelector('#chooser-list .chooser-entry, #chooser-list .chooser-empty');
    await scan('marathon folder chooser');
    await page.click('#chooser-ok');
    await waitJournal(page, (l) => l.text === (en ? '📁 Marathon folder: ' : '📁 Dossier marathon : ') + folder);
    await page.fill('#cam-gps', '44.03, 3.36');
    await page.dispatchEvent('#cam-gps', 'change');
    await page.check('#cam-marathon');
    await page.click('#btn-cam-start');
    await waitJournal(page, (l) => l.text.startsWith(en ? '🌙 Night watch started' : '🌙 Veille de nuit démarrée'));
    await waitFrames(page, 40);
    // Something moved (a snapshot is kept), so the night has events to review.
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('hc_night_v1')).snapshots.length > 0, null, { timeout: ANALYSIS_MS });
    await scan('watch running');
    // Two minutes past dawn: the marathon closes the night and writes its review and recap.
    const toDawn = await page.evaluate(async () => {
      const m = await import('/marathon.js');
      const now = Date.now();
      for (let x = now; x < now + 6 * 3600000; x += 60000) if (m.sunAltitudeDeg(44.03, 3.36, x) > -8) return x - now;
      return null;
    });
    assert.ok(toDawn > 0, String(toDawn));
    await page.clock.fastForward(toDawn + 120000);
    await waitJournal(page, (l) => l.text === (en ? '🗓️ Marathon recap updated (marathon-recap.html).' : '🗓️ Récap marathon mis à jour (marathon-recap.html).'), ANALYSIS_MS);
    await page.waitForSelector('#cam-review:not(.hidden)');
    await scan('morning review after the dawn');
    // Where the review drew cards, their captions were read.
    if (await page.$('#cam-events canvas')) {
      assert.ok((await canvasTexts(page)).includes(en ? 'track (video frame)' : 'trajectoire (cadre vidéo)'), JSON.stringify(await canvasTexts(page)));
    }
    const lines = (await journal(page)).map((e) => e.text);
    const head = en ? '📝 Morning review written: ' : '📝 Revue du matin écrite : ';
    const written = lines.find((x) => x.startsWith(head));
    assert.ok(written, lines.join('\n'));
    read(htmlTexts(written.slice(head.length)), 'morning review file');
    read(htmlTexts(path.join(folder, 'marathon-recap.html')), 'marathon recap file');
    read(lines, 'journal');
    if (en) assert.deepEqual(Object.fromEntries(french), {});
    assert.deepEqual(Object.fromEntries(plurals), {});
    assert.deepEqual(errors, []);
  });
}
