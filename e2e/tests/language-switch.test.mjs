// The language switch in the middle of work: the journal, the witness wizard's typed entries,
// the analysed video with its results and the lab's scene are all found again, now in the other
// language, and the lab's scene is the one the program was running, not a new one.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, waitJournal, ANALYSIS_MS } from './harness.mjs';
import { encodeWebm, toolClip } from './clips.mjs';

const WELCOMED = { hc_welcome_v1: '1' };

// Picks a file of the Videos folder through the page's own chooser, as a user does.
async function chooseVideo(page, name) {
  await page.click('#btn-video-pick');
  await page.waitForSelector('#chooser');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === 'Dossiers');
  await page.click('#chooser .chooser-root >> text=Vidéos');
  await page.dblclick(`#chooser-list .chooser-entry >> text=${name}`);
}

test('switching to English mid-work keeps the journal, the wizard, the video results and the lab scene', async (t) => {
  const { page, app, errors, context } = await session(t, { storage: WELCOMED, pageDialogs: true });
  const clip = toolClip('satellite');
  encodeWebm(clip.frames, clip.width, clip.height, clip.fps, path.join(app.home, 'Videos', 'sat.webm'));
  const inits = [];
  await context.route('**/ipc/cosmos_init', (route) => {
    inits.push(route.request().url());
    return route.continue();
  });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);

  // The lab: a scene, run a little, then paused.
  await page.click('[data-nav="lab"]');
  await page.selectOption('#cosmos-nsel', '100000');
  await page.click('#btn-preset-spiral');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Galaxie spirale —'), 120000);
  await page.waitForFunction(() => document.getElementById('cosmos-time').textContent !== '0 Myr', null, { timeout: 60000 });
  await page.click('#btn-cosmos-run');
  await page.waitForFunction(() => import('/probes.js').then((m) => !m.labProbe().pending));
  const labTime = await page.textContent('#cosmos-time');

  // The witness wizard, half filled.
  await page.click('[data-nav="temoin"]');
  await page.click('#w-next');
  await page.fill('#w-lieu', 'Crolles, le Fontanil');
  await page.click('#w-next');
  await page.click('#w-compass [data-dir="NE"]');
  await page.click('#w-next');
  await page.click('#w-next');
  await page.fill('#w-description', 'Lueur orangée fixe au-dessus de la crête, puis départ vers le nord.');
  assert.equal(await page.textContent('#w-step-label'), 'Étape 5 / 8');

  // A video analysed to its results.
  await page.click('[data-nav="video"]');
  await chooseVideo(page, 'sat.webm');
  await waitJournal(page, (l) => l.text === "Vidéo chargée : sat.webm. Lance l'analyse quand tu veux.");
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 120000 });
  await page.selectOption('#video-rate', '4');
  await page.click('#btn-video-start');
  await waitJournal(page, (l) => l.text.startsWith('Analyse vidéo terminée'), 180000);
  const before = await page.evaluate(async () => {
    const s = (await import('/video_state.js')).videoState;
    return { report: s.videoReport, cards: document.querySelectorAll('#video-events .video-card.event').length };
  });
  assert.ok(before.cards >= 1, String(before.cards));
  const logBefore = (await journal(page)).map((e) => e.text);

  await Promise.all([page.waitForNavigation(), page.click('#btn-lang')]);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#event-log .log-entry')).some((e) => e.textContent.includes('Analyse vidéo terminée')), null, { timeout: ANALYSIS_MS });
  assert.equal(await page.textContent('#btn-lang'), '🇫🇷 FR');

  // The journal: every earlier entry, in order, below the new page's own.
  const logAfter = (await journal(page)).map((e) => e.text);
  const at = logAfter.indexOf(logBefore[0]);
  assert.ok(at > 0, JSON.stringify(logAfter.slice(0, 6)));
  assert.deepEqual(logAfter.slice(at, at + logBefore.length), logBefore);

  // Back on the view the user was in, the results shown again, in English. The view comes back
  // once the lab's scene is restored, which a busy machine makes later than the journal.
  await page.waitForFunction(() => /\bactive\b/.test(document.querySelector('[data-nav="video"]').className), null, { timeout: ANALYSIS_MS })
    .catch(() => {});
  assert.equal(await page.getAttribute('[data-nav="video"]', 'class').then((c) => /\bactive\b/.test(c)), true);
  await page.waitForSelector('#video-results:not(.hidden)');
  const after = await page.evaluate(async () => {
    const s = (await import('/video_state.js')).videoState;
    return { report: s.videoReport, path: s.videoPath, cards: document.querySelectorAll('#video-events .video-card.event').length };
  });
  assert.deepEqual(after.report, before.report);
  assert.equal(after.cards, before.cards);
  assert.equal(path.basename(after.path), 'sat.webm');
  const summary = await page.textContent('#video-summary');
  assert.match(summary, /^sat\.webm — \d+ \/ \d+ frames analysed \(/, summary);
  assert.match(summary, /probable satellite/, summary);

  // The wizard: where it was, with what was typed.
  assert.equal(await page.inputValue('#w-lieu'), 'Crolles, le Fontanil');
  assert.equal(await page.inputValue('#w-description'), 'Lueur orangée fixe au-dessus de la crête, puis départ vers le nord.');
  assert.deepEqual(await page.$$eval('#w-compass [data-dir].active', (b) => b.map((x) => x.getAttribute('data-dir'))), ['NE']);
  assert.equal(await page.textContent('#w-step-label'), 'Step 5 / 8');
  assert.deepEqual(await page.$$eval('#witness-panel .w-step:not(.hidden)', (d) => d.map((x) => x.getAttribute('data-step'))), ['5']);

  // The lab: the same scene (no new one made), paused where it was, its texts in English.
  await page.click('[data-nav="lab"]');
  await page.waitForFunction(() => document.getElementById('cosmos-title').textContent === 'Spiral galaxy', null, { timeout: 120000 });
  assert.equal(inits.length, 1);
  assert.equal(await page.isDisabled('#btn-cosmos-run'), false);
  assert.equal(await page.textContent('#btn-cosmos-run'), 'Resume');
  assert.equal(await page.textContent('#cosmos-time'), labTime);
  assert.match(await page.textContent('#cosmos-caption'), /^Spiral galaxy — .* particles • Multi-threaded CPU \(\d+ cores\)$/);
  assert.deepEqual(errors, []);
});

test('the switch keeps the wizard\'s drop-down answers, shown in the new language', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, pageDialogs: true });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="temoin"]');
  for (let i = 0; i < 4; i++) await page.click('#w-next');
  assert.equal(await page.textContent('#w-step-label'), 'Étape 5 / 8');
  await page.selectOption('#w-duree', { label: '10 secondes à 1 minute' });
  await page.selectOption('#w-mouvement', { label: 'stationnaire puis départ rapide' });
  await page.selectOption('#w-son', { label: 'bourdonnement' });
  await Promise.all([page.waitForNavigation(), page.click('#btn-lang')]);
  await page.waitForFunction(() => document.getElementById('btn-lang').textContent === '🇫🇷 FR');
  await page.waitForFunction(() => document.getElementById('w-step-label').textContent === 'Step 5 / 8');
  const chosen = await page.$$eval('#w-duree, #w-mouvement, #w-son', (s) => s.map((x) => x.options[x.selectedIndex].textContent));
  assert.deepEqual(chosen, ['10 seconds to 1 minute', 'stationary then rapid departure', 'humming']);
  // And back: the French answers again.
  await Promise.all([page.waitForNavigation(), page.click('#btn-lang')]);
  await page.waitForFunction(() => document.getElementById('w-step-label').textContent === 'Étape 5 / 8');
  assert.deepEqual(await page.$$eval('#w-duree, #w-mouvement, #w-son', (s) => s.map((x) => x.options[x.selectedIndex].textContent)),
    ['10 secondes à 1 minute', 'stationnaire puis départ rapide', 'bourdonnement']);
  assert.deepEqual(errors, []);
});
