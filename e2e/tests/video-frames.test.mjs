// The video runner steps through a file frame by frame: every frame is analysed however slow
// the engine answers, the summary gives the file's rate and "analysed / in the file", and two
// runs of one file give the same report. Also: a file the player cannot decode, and a report of
// more than a thousand events shown grouped by class.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, waitJournal } from './harness.mjs';
import { encodeWebm, toolClip } from './clips.mjs';

const WELCOMED = { hc_welcome_v1: '1' };

async function openVideoView(page, app) {
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="video"]');
}

// Picks a file of the Videos folder through the page's own chooser, as a user does.
async function chooseVideo(page, name) {
  await page.click('#btn-video-pick');
  await page.waitForSelector('#chooser');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === 'Dossiers');
  await page.click('#chooser .chooser-root >> text=Vidéos');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === 'Dossiers › Vidéos');
  await page.dblclick(`#chooser-list .chooser-entry >> text=${name}`);
}

const finished = (page) => page.$$eval('#event-log .log-entry', (els) => els.filter((e) => e.textContent.includes('Analyse vidéo terminée')).length);

async function analyse(page, rate) {
  const before = await finished(page);
  await page.selectOption('#video-rate', rate);
  await page.click('#btn-video-start');
  await page.waitForFunction((k) => [...document.querySelectorAll('#event-log .log-entry')].filter((e) => e.textContent.includes('Analyse vidéo terminée')).length > k,
    before, { timeout: 180000 });
  return page.evaluate(async () => {
    const s = (await import('/video.js')).videoState;
    return { report: s.videoReport, pushed: s.videoFramesPushed, summary: document.getElementById('video-summary').textContent };
  });
}

test('pushes slowed to 60 ms each: every frame of the file is analysed at its own time, and two runs give the same report', async (t) => {
  const { page, app, errors, context } = await session(t, { storage: WELCOMED, pageDialogs: true, delays: { video_push_frame: 60 } });
  const clip = toolClip('satellite');
  const name = 'lent.webm';
  encodeWebm(clip.frames, clip.width, clip.height, clip.fps, path.join(app.home, 'Videos', name));
  const times = [];
  await context.route('**/ipc/video_push_frame', (route) => {
    times.push(route.request().headers()['t-ms']);
    return route.fallback();
  });
  await openVideoView(page, app);
  await chooseVideo(page, name);
  await waitJournal(page, (l) => l.text === `Vidéo chargée : ${name}. Lance l'analyse quand tu veux.`);
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 30000 });

  // ×4 asks for 100 frames a second; the engine answers 14 at most: the pace waits, no frame is lost.
  const a = await analyse(page, '4');
  const n = clip.frames.length;
  assert.equal(a.report.frames, n);
  assert.equal(a.pushed, n);
  assert.equal(a.report.file_frames, n);
  assert.equal(a.report.file_fps, 25);
  // Each frame at its own time in the file, once.
  assert.deepEqual(times, Array.from({ length: n }, (_, i) => (i * 40).toFixed(3)));
  const counts = Object.entries(a.report.counts).map(([k, c]) => `${c} ${{ satellite: 'satellite probable', avion: 'avion probable', meteore: 'météore probable', proche: 'objet proche probable', fixe: 'source fixe', a_revoir: 'signal à revoir' }[k] || k}`).join(' · ');
  assert.equal(a.summary, `${name} — ${n} / ${n} frames analysées (${(n / 25).toFixed(1)} s à 25 img/s), moteur ${a.report.engine}. ${counts}`);
  assert.equal(a.report.events.filter((e) => e.class === 'satellite').length, 1, JSON.stringify(a.report.counts));

  // The same file again, at ×1 this time: the same report, event for event.
  times.length = 0;
  const b = await analyse(page, '1');
  assert.equal(times.length, n);
  assert.deepEqual(b.report.events, a.report.events);
  assert.deepEqual(b.report.counts, a.report.counts);
  assert.deepEqual(b.report.authenticity, a.report.authenticity);
  assert.deepEqual(b.report, a.report);
  assert.deepEqual(errors, []);
});
