// The video runner steps through a file frame by frame: every frame is analysed however slow
// the engine answers, the summary gives the file's rate and "analysed / in the file", and two
// runs of one file give the same report. Also: a file the player cannot decode, and a report of
// more than a thousand events shown grouped by class.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, waitJournal } from './harness.mjs';
import { encodeWebm, toolClip } from './clips.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
// The summary's class names, singular and plural.
const CLASS_WORDS = { satellite: ['satellite probable', 'satellites probables'], avion: ['avion probable', 'avions probables'], meteore: ['météore probable', 'météores probables'],
  proche: ['objet proche probable', 'objets proches probables'], fixe: ['source fixe', 'sources fixes'], a_revoir: ['signal à revoir', 'signaux à revoir'] };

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
    const s = (await import('/video_state.js')).videoState;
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
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 120000 });

  // ×4 asks for 100 frames a second; the engine answers 14 at most: the pace waits, no frame is lost.
  const a = await analyse(page, '4');
  const n = clip.frames.length;
  assert.equal(a.report.frames, n);
  assert.equal(a.pushed, n);
  assert.equal(a.report.file_frames, n);
  assert.equal(a.report.file_fps, 25);
  // Each frame at its own time in the file, once.
  assert.deepEqual(times, Array.from({ length: n }, (_, i) => (i * 40).toFixed(3)));
  const counts = Object.entries(a.report.counts).map(([k, c]) => `${c} ${(CLASS_WORDS[k] || [k, k])[c > 1 ? 1 : 0]}`).join(' · ');
  assert.equal(a.summary, `${name} — ${n} / ${n} frames analysées (${(n / 25).toFixed(1)} s à 25 img/s), moteur ${a.report.engine}. ${counts}`);
  assert.equal(a.report.events.filter((e) => e.class === 'satellite').length, 1, JSON.stringify(a.report.counts));

  // The file played, not stepped through by a seek per frame: only the frames the player went
  // past without a callback are fetched back by one.
  const pumpA = await page.evaluate(() => import('/probes.js').then((m) => m.pumpReport()));
  assert.equal(pumpA.mode, 'play');
  assert.ok(pumpA.seeks <= n / 4, JSON.stringify(pumpA));

  // The same file again, at ×1 this time: the same report, event for event.
  times.length = 0;
  const b = await analyse(page, '1');
  assert.deepEqual(times, Array.from({ length: n }, (_, i) => (i * 40).toFixed(3)));
  const pumpB = await page.evaluate(() => import('/probes.js').then((m) => m.pumpReport()));
  assert.equal(pumpB.mode, 'play');
  assert.ok(pumpB.seeks <= n / 4, JSON.stringify(pumpB));
  assert.deepEqual(b.report.events, a.report.events);
  assert.deepEqual(b.report.counts, a.report.counts);
  assert.deepEqual(b.report.authenticity, a.report.authenticity);
  assert.deepEqual(b.report, a.report);
  assert.deepEqual(errors, []);
});

// The player's picture copied for a frame near the end turns out, once the copy is done, to be
// the next frame (the player moved on while the frame's callback waited), and that copy ends
// after the last frame was taken: the frame is fetched back by a seek and the analysis still
// ends with every frame. The late copy is staged in the page: the first of the eight frames
// before the last one to be copied from the playing element reports the next frame's time and
// finishes a second late. Any of the eight will do: on a busy machine the player skips frames,
// and a skipped one comes back by a seek, from a paused element, which the pump takes as sought.
test('a frame near the end copied late as the next one is fetched back, and the analysis ends with every frame', async (t) => {
  const { page, app, errors, context } = await session(t, { storage: WELCOMED, pageDialogs: true });
  const clip = toolClip('satellite');
  const n = clip.frames.length;
  await context.addInitScript(([first, last, fps]) => {
    const Frame = window.VideoFrame;
    window.__lateCopies = 0;
    if (typeof Frame !== 'function') return;
    window.VideoFrame = class extends Frame {
      constructor(source, ...rest) {
        super(source, ...rest);
        this.late = window.__lateCopies === 0 && source instanceof HTMLVideoElement && !source.paused
          && (() => { const k = Math.round((super.timestamp / 1e6) * fps); return k >= first && k <= last; })();
        if (this.late) window.__lateCopies++;
      }
      get timestamp() { return this.late ? super.timestamp + 1e6 / fps : super.timestamp; }
      async copyTo(...args) {
        if (this.late) await new Promise((r) => setTimeout(r, 1000));
        return super.copyTo(...args);
      }
    };
  }, [n - 9, n - 2, clip.fps]);
  const name = 'fin.webm';
  encodeWebm(clip.frames, clip.width, clip.height, clip.fps, path.join(app.home, 'Videos', name));
  await openVideoView(page, app);
  await chooseVideo(page, name);
  await waitJournal(page, (l) => l.text === `Vidéo chargée : ${name}. Lance l'analyse quand tu veux.`);
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 120000 });
  const a = await analyse(page, '1');
  const pump = await page.evaluate(() => import('/probes.js').then((m) => m.pumpReport()));
  assert.equal(await page.evaluate(() => window.__lateCopies), 1, `the late copy was staged: ${JSON.stringify(pump)}`);
  assert.equal(pump.mode, 'play');
  assert.ok(pump.refetched >= 1, JSON.stringify(pump));
  assert.equal(a.report.frames, n);
  assert.equal(a.pushed, n);
  assert.deepEqual(errors, []);
});

// A VP8/WebM clip whose container reads but whose frames are noise from `keep` bytes on.
function scrambled(file, keep) {
  const b = fs.readFileSync(file);
  let x = 12345;
  for (let i = keep; i < b.length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

test('a file the player cannot decode: the panel shows why, the start stays disabled, nothing says it is loaded', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, pageDialogs: true });
  const videos = path.join(app.home, 'Videos');
  const good = path.join(videos, 'bonne.webm');
  encodeWebm(toolClip('satellite').frames.slice(0, 30), 320, 240, 25, good);
  fs.writeFileSync(path.join(videos, 'faux.mp4'), Buffer.concat([Buffer.from([0, 0, 0, 24]), Buffer.from('ftypisom'), Buffer.alloc(4000, 0x5a)]));
  fs.writeFileSync(path.join(videos, 'brouillée.webm'), scrambled(good, 200));
  await openVideoView(page, app);
  for (const name of ['faux.mp4', 'brouillée.webm']) {
    await chooseVideo(page, name);
    await page.waitForSelector('#video-load-error:not(.hidden)', { timeout: 120000 });
    const text = `Impossible de lire ${name} — codec non supporté par le lecteur intégré. Convertis la vidéo en MP4 (H.264), le format des smartphones Android et des exports standard.`;
    assert.equal(await page.textContent('#video-load-error'), text);
    assert.equal(await page.isDisabled('#btn-video-start'), true);
    assert.notEqual(await page.textContent('#vhud-blobs'), 'prêt');
    const j = await journal(page);
    assert.equal(j[0].text, text);
    assert.ok(!j.some((l) => l.text.startsWith('Vidéo chargée')), JSON.stringify(j.slice(0, 4)));
    // Started anyway (a key press, a script): nothing begins.
    await page.evaluate(() => import('/video.js').then((m) => m.startVideoAnalysis()));
    assert.equal(await page.evaluate(() => import('/video_state.js').then((m) => m.videoState.videoRunning)), false);
  }
  // A good file afterwards: the error goes, the start is offered.
  await chooseVideo(page, 'bonne.webm');
  await waitJournal(page, (l) => l.text === "Vidéo chargée : bonne.webm. Lance l'analyse quand tu veux.");
  assert.equal(await page.isHidden('#video-load-error'), true);
  assert.equal(await page.isDisabled('#btn-video-start'), false);
  assert.equal(await page.textContent('#vhud-blobs'), 'prêt');
  assert.deepEqual(errors, []);
});

// A report as the engine gives it (events in class-key order) with `spread` events per class.
function bigReport(spread) {
  const events = [];
  let id = 1;
  for (const [cls, n] of Object.entries(spread)) {
    for (let i = 0; i < n; i++) {
      const t0 = (id * 97) % 60000;
      events.push({ id: id++, class: cls, label: `${cls} n°${i + 1}`, start_ms: t0, end_ms: t0 + 1200, duration_s: 1.2, deg_per_s_estimate: 0.8, straightness: 0.97, n_points: 30,
        points: Array.from({ length: 30 }, (_, k) => [t0 + 40 * k, 10 + 5 * k, 20 + 3 * k, 100 + k]), blink: { periodic: false, freq_hz: 0 },
        flux_signature: { analyzed: true, periodic: false, period_s: 0, acf_peak: 0.1, n_periods_seen: 0, class_hint: 'stable', variability_pct: 8 } });
    }
  }
  return { frames: 8, duration_s: 0.9, fps_estimate: 8, engine: 'cpu', width: 64, height: 64, counts: spread, events, authenticity: { indicators: [] } };
}

test('1,200 events: one group per class with its count, the first cards and "… et N autres", chips that filter, fixe folded', async (t) => {
  const { page, app, errors, context } = await session(t, { storage: WELCOMED, pageDialogs: true });
  const spread = { a_revoir: 30, avion: 120, fixe: 700, meteore: 5, satellite: 345 };
  const report = bigReport(spread);
  // The engine's reply replaced by a report of 1,200 events; the run itself goes through the page.
  await context.route('**/ipc/video_finalize', async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: report });
  });
  encodeWebm(Array.from({ length: 8 }, () => Buffer.alloc(64 * 64, 30)), 64, 64, 8, path.join(app.home, 'Videos', 'mille.webm'));
  await openVideoView(page, app);
  await chooseVideo(page, 'mille.webm');
  await page.waitForFunction(() => document.getElementById('video-el').readyState >= 2, null, { timeout: 120000 });
  const { summary } = await analyse(page, '4');
  assert.match(summary, /^mille\.webm — 8 \/ 8 frames analysées \(1\.0 s à 8 img\/s\), moteur cpu\. 30 signaux à revoir · 120 avions probables · 700 sources fixes · 5 météores probables · 345 satellites probables$/);
  const view = () => page.evaluate(() => ({
    chips: [...document.querySelectorAll('#video-events .video-filter')].map((b) => [b.textContent, b.getAttribute('aria-pressed')]),
    groups: [...document.querySelectorAll('#video-events .video-group')].map((g) => ({ cls: g.getAttribute('data-class'), head: g.querySelector('summary').textContent,
      open: g.open, hidden: g.hidden, cards: g.querySelectorAll('.video-card.event').length, more: g.querySelector('.video-more')?.textContent ?? null })),
    cards: document.querySelectorAll('.video-card.event').length,
  }));
  let v = await view();
  assert.deepEqual(v.chips, [['Tous · 1200', 'true'], ['Signal à revoir · 30', 'false'], ['Avion probable · 120', 'false'], ['Source fixe · 700', 'false'],
    ['Météore probable · 5', 'false'], ['Satellite probable · 345', 'false']]);
  assert.deepEqual(v.groups, [
    { cls: 'a_revoir', head: 'Signal à revoir (30)', open: true, hidden: false, cards: 12, more: "… et 18 autres (dans l'export HTML)." },
    { cls: 'avion', head: 'Avion probable (120)', open: true, hidden: false, cards: 12, more: "… et 108 autres (dans l'export HTML)." },
    { cls: 'fixe', head: 'Source fixe (700)', open: false, hidden: false, cards: 0, more: null },
    { cls: 'meteore', head: 'Météore probable (5)', open: true, hidden: false, cards: 5, more: null },
    { cls: 'satellite', head: 'Satellite probable (345)', open: true, hidden: false, cards: 12, more: "… et 333 autres (dans l'export HTML)." },
  ]);
  assert.equal(v.cards, 41);
  // The first cards of a class are its first events, in report order.
  const ids = await page.$$eval('.video-group[data-class="satellite"] .video-card.event', (c) => c.map((x) => Number(x.getAttribute('data-event-id'))));
  const firstSat = report.events.findIndex((e) => e.class === 'satellite');
  assert.deepEqual(ids, report.events.slice(firstSat, firstSat + 12).map((e) => e.id));

  // The fixe chip: only that group, unfolded, its first cards built.
  await page.click('#video-events .video-filter[data-class="fixe"]');
  v = await view();
  assert.deepEqual(v.groups.map((g) => [g.cls, g.hidden]), [['a_revoir', true], ['avion', true], ['fixe', false], ['meteore', true], ['satellite', true]]);
  assert.deepEqual(v.groups[2], { cls: 'fixe', head: 'Source fixe (700)', open: true, hidden: false, cards: 12, more: "… et 688 autres (dans l'export HTML)." });
  assert.equal(v.chips.find((c) => c[1] === 'true')[0], 'Source fixe · 700');
  // All again: every group shown, no card built twice.
  await page.click('#video-events .video-filter[data-class=""]');
  v = await view();
  assert.ok(v.groups.every((g) => !g.hidden));
  assert.equal(v.cards, 53);
  // Folding by hand.
  await page.click('.video-group[data-class="avion"] summary');
  assert.equal(await page.$eval('.video-group[data-class="avion"]', (g) => g.open), false);
  assert.deepEqual(errors, []);
});

// ---- the container's frame rate -------------------------------------------------------------

function box(type, ...parts) {
  const body = Buffer.concat(parts);
  const head = Buffer.alloc(8);
  head.writeUInt32BE(8 + body.length, 0);
  head.write(type, 4, 'latin1');
  return Buffer.concat([head, body]);
}
const u32 = (...v) => Buffer.concat(v.map((x) => { const b = Buffer.alloc(4); b.writeUInt32BE(x); return b; }));

// A moov box with one track: its handler, mdhd (version 0 or 1) and stts entries [count, delta].
function trak(handler, timescale, entries, version = 0) {
  const hdlr = box('hdlr', u32(0, 0), Buffer.from(handler, 'latin1'), Buffer.alloc(12));
  const mdhd = version === 1
    ? box('mdhd', Buffer.from([1, 0, 0, 0]), Buffer.alloc(16), u32(timescale), Buffer.alloc(8), Buffer.alloc(4))
    : box('mdhd', u32(0, 0, 0, timescale, 0), Buffer.alloc(4));
  const stts = box('stts', u32(0, entries.length), ...entries.map(([n, d]) => u32(n, d)));
  return box('trak', box('mdia', hdlr, mdhd, box('minf', box('stbl', stts))));
}

test('frame rate and count from the container: MP4 tracks and WebM heads', async (t) => {
  const { moovFrameRate, webmFrameRate } = await import('../../src/video_rate.js');
  const moov = (...traks) => box('moov', ...traks).subarray(8);
  const cases = [
    ['30000/1001, 100 frames', moov(trak('vide', 30000, [[100, 1001]])), { fps: 30000 / 1001, frames: 100 }],
    ['sound track first, then video at 25', moov(trak('soun', 48000, [[500, 1024]]), trak('vide', 12800, [[250, 512]])), { fps: 25, frames: 250 }],
    ['mdhd version 1, two stts runs', moov(trak('vide', 90000, [[10, 3000], [20, 3000]], 1)), { fps: 30, frames: 30 }],
    ['no video track', moov(trak('soun', 48000, [[500, 1024]])), null],
    ['empty stts', moov(trak('vide', 25, [])), null],
  ];
  for (const [name, bytes, want] of cases) {
    const got = moovFrameRate(new Uint8Array(bytes));
    if (!want) assert.equal(got, null, name);
    else {
      assert.ok(Math.abs(got.fps - want.fps) < 1e-9, `${name}: ${got.fps}`);
      assert.equal(got.frames, want.frames, name);
    }
  }
  // WebM heads as the clip tool writes them; without the track's frame duration: null.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hc-rate-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const fps of [8, 25]) {
    const f = path.join(dir, `c${fps}.webm`);
    encodeWebm(Array.from({ length: 2 * fps }, () => Buffer.alloc(64 * 48, 20)), 64, 48, fps, f);
    const head = new Uint8Array(fs.readFileSync(f));
    const got = webmFrameRate(head);
    assert.ok(Math.abs(got.fps - fps) < 1e-6, `${fps}: ${got.fps}`);
    assert.ok(Math.abs(got.durationS - 2) < 0.05, `${fps}: ${got.durationS}`);
    // DefaultDuration's id (23 E3 83) renamed to a void element (EC): no frame duration left.
    const stripped = Buffer.from(head);
    const at = stripped.indexOf(Buffer.from([0x23, 0xe3, 0x83]));
    assert.ok(at > 0);
    // 23 E3 83 84 <4 bytes> becomes EC 86 <6 bytes>: a void element of the same length.
    stripped[at] = 0xec;
    stripped[at + 1] = 0x86;
    assert.equal(webmFrameRate(new Uint8Array(stripped)), null);
  }
});

test('an MP4 whose moov follows 300 kB of frames: the rate is read through ranges of the file, not the whole file', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  const moov = box('moov', trak('vide', 12800, [[250, 512]]));
  const ftyp = box('ftyp', Buffer.from('isom\0\0\x02\0isomiso2mp41', 'latin1'));
  const files = { 'fin.mp4': Buffer.concat([ftyp, box('mdat', Buffer.alloc(300 * 1024, 7)), moov]), 'debut.mp4': Buffer.concat([ftyp, moov, box('mdat', Buffer.alloc(1000, 7))]) };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(app.home, 'Videos', name), bytes);
  const ranges = [];
  page.on('request', (r) => { if (r.url().includes('.mp4')) ranges.push(r.headers().range); });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  const got = await page.evaluate(async (paths) => {
    const rate = await import('/video_rate.js');
    const shell = await import('/calls.js');
    const out = [];
    for (const p of paths) out.push(await rate.containerFrameRate(shell.assetUrl(p)));
    return out;
  }, Object.keys(files).map((n) => path.join(app.home, 'Videos', n)));
  assert.deepEqual(got, [{ fps: 25, frames: 250, durationS: 10 }, { fps: 25, frames: 250, durationS: 10 }]);
  // The head, the box after mdat, then the moov alone.
  assert.ok(ranges.every((r) => /^bytes=\d+-\d+$/.test(r)), JSON.stringify(ranges));
  assert.ok(ranges.length <= 5, JSON.stringify(ranges));
});
