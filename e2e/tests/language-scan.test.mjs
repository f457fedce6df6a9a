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
import { frenchIn, pageTexts } from './english.mjs';

// Proper names the page writes in their own spelling, in either language.
const PROPER_NAMES = ['Saint-Rémy-de-Provence'];
const PLURAL_MARK = /\p{L}\((s|es|x|e|e\)\(s)\)/u;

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
    const { page, app, dialogs, errors } = await session(t, {
      storage: { hc_lang: lang }, pageDialogs: true, services: { web: svc.origin },
      fixtures: { 'Pictures/ciel.png': starFieldPng(640, 480, 60), 'Pictures/ciel-2.png': starFieldPng(640, 480, 50, 99),
        'Pictures/casse.png': Buffer.from('not an image at all') },
    });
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
      read(dialogs.map((d) => d.message), 'dialog');
    };
    await walk(page, app, lang, scan);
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
