// The simulation lab through the loopback bridge: the lab before a preset, the frame reader on
// synthetic frames, the frame pump's failures, the hunt with stubbed replies, the screenshot
// and the cameras. Stubbed replies are route interceptions at the bridge's /ipc/ route; the
// renderer draws in software WebGL2 (SwiftShader) and pixels are read from screenshots.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { session, journal, waitJournal } from './harness.mjs';
import { decodePng } from './png.mjs';
import { buildFrame, diskParticles } from './cosmos_frames.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
// No test here reads a pixel of the scene: a page smaller than 1280×800, as software WebGL draws
// every frame of the loop (the zoomed-in ones, stars a large part of the canvas, the dearest),
// wide enough that the curve box leaves the canvas's centre, where the wheel turns, free.
const PAGE = { width: 960, height: 500 };

const SPIRAL_INFO = {
  preset: 'spiral', name: 'Galaxie spirale', description: 'Un disque.', n: 20000, scene_scale: 60, vmax: 0.45,
  dt_default: 1.0, steps_default: 4, mode: 'analytic', gpu: 'CPU multi-thread (8 cœurs)', header_bytes: 344,
};

/**
 * Answers the lab's commands at /ipc/: `init` is the cosmos_init reply; `frame(k, body)` makes
 * the k-th frame (default: a disk whose time grows by steps × dt); `inject` and `observe`
 * make their replies from the request body. A reply that is { error } fails with that text.
 * Every call is recorded in `calls` as { command, body }.
 */
async function stubCosmos(context, { init = SPIRAL_INFO, frame, inject, observe } = {}) {
  const calls = [];
  const particles = diskParticles(init.n || 20000);
  let time = 0;
  const frames = frame || ((k, body) => {
    time += (body.steps || 0) * (body.dt || 0);
    return buildFrame({ time, kernelMs: 3.25, particles, rc: Array.from({ length: 64 }, (_, b) => (b < 40 ? 200 + b : 0)) });
  });
  let k = 0;
  await context.route('**/ipc/cosmos_*', async (route) => {
    const req = route.request();
    const command = new URL(req.url()).pathname.split('/').pop();
    const body = JSON.parse(req.postData() || '{}');
    calls.push({ command, body });
    let reply;
    if (command === 'cosmos_init') reply = typeof init === 'function' ? init(body) : init;
    else if (command === 'cosmos_frame') reply = await frames(k++, body);
    else if (command === 'cosmos_inject_rogue') reply = inject ? inject(body) : { rogue_index: 7, speed_kms: body.speedKms, note: 'ok' };
    else if (command === 'cosmos_observe') reply = observe ? observe(body) : { anomaly_score: 1, detections: [], hot_pixels: 0, processing_time_ms: 1, rogue_found: false, note: 'n' };
    if (Buffer.isBuffer(reply)) return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: reply });
    if (reply && reply.error) return route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: reply.error });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
  });
  return calls;
}

async function openLab(page, app) {
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="lab"]');
}


const probe = (page) => page.evaluate(async () => {
  const { labProbe } = await import('/probes.js');
  const p = labProbe();
  const s = p.renderer ? p.renderer.state : null;
  return {
    running: p.running, pending: p.pending, hunt: p.hunt, steps: p.steps,
    state: s && { n: s.n, timeMyr: s.timeMyr, dist: s.dist, camMode: s.camMode, cinema: s.cinema, trail: s.trail.length, colorMode: s.colorMode, bloomAmt: s.bloomAmt },
  };
});

async function canvasPixels(page) {
  const png = await page.locator('#cosmos-canvas').screenshot();
  return decodePng(png);
}

test('before a preset the lab shows its texts and its buttons send nothing', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, viewport: PAGE });
  await openLab(page, app);
  assert.equal(await page.textContent('#cosmos-caption'), "Choisis un preset pour allumer l'univers.");
  assert.equal(await page.textContent('#cosmos-hunt'), '0');
  for (const id of ['cosmos-n', 'cosmos-time', 'cosmos-kernel', 'cosmos-fps']) assert.equal(await page.textContent('#' + id), '—');
  assert.equal(await page.isVisible('#cosmos-rc'), false);
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/ipc/')) sent.push(r.url()); });
  // Nothing runs yet: no "Pause", every scene button disabled under the hint, nothing sent.
  assert.equal(await page.textContent('#cosmos-need-preset'), "Choisis d'abord un preset.");
  assert.equal(await page.isVisible('#cosmos-need-preset'), true);
  for (const id of ['btn-cosmos-run', 'btn-cosmos-cam', 'btn-cosmos-cinema', 'btn-cosmos-reset-cam', 'btn-cosmos-rogue', 'btn-cosmos-observe', 'btn-cosmos-shot']) {
    assert.equal(await page.isDisabled('#' + id), true, id);
    await page.click('#' + id, { force: true });
  }
  await page.dblclick('#cosmos-stage');
  await page.keyboard.press('Escape');
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(sent, []);
  assert.equal(await page.textContent('#btn-cosmos-run'), 'Lancer');
  assert.equal(await page.textContent('#btn-cosmos-cinema'), 'Mode cinéma');
  assert.equal(await page.textContent('#cosmos-caption'), "Choisis un preset pour allumer l'univers.");
  // Every lab button is wired (the page's self-check counts no orphan).
  const j = await journal(page);
  assert.ok(j.some((e) => /^Auto-diagnostic : \d+ boutons câblés, 0 orphelin/.test(e.text)), JSON.stringify(j));
  assert.deepEqual(errors, []);
});

test('on the CPU device no label claims a GPU, and a clamped cluster shows the count that runs, not the one asked', async (t) => {
  const { page, app, context, errors } = await session(t, { storage: WELCOMED, viewport: PAGE });
  const calls = await stubCosmos(context, {
    init: (b) => ({ ...SPIRAL_INFO, preset: b.preset, name: 'Amas auto-gravitant (N² exact)', n: b.preset === 'cluster' ? 8192 : 20000, mode: 'selfgravity' }),
  });
  await openLab(page, app);
  await page.selectOption('#cosmos-nsel', '1000000');
  await page.click('#btn-preset-cluster');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Amas'));
  assert.deepEqual(calls[0], { command: 'cosmos_init', body: { preset: 'cluster', nParticles: 1000000 } });
  assert.equal(await page.textContent('#cosmos-caption'), 'Amas auto-gravitant (N² exact) — 8\u202f192 particules • CPU multi-thread (8 cœurs)');
  assert.equal(await page.isVisible('#cosmos-need-preset'), false);
  assert.equal(await page.isDisabled('#btn-cosmos-observe'), false);
  assert.equal(await page.textContent('#btn-cosmos-run'), 'Pause');
  const labels = await page.$eval('#cosmos-panel', (p) => {
    const out = [];
    const walk = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
    while (walk.nextNode()) {
      const n = walk.currentNode;
      if (!n.parentElement.checkVisibility()) continue;
      if (/GPU|CUDA/.test(n.nodeValue)) out.push(n.nodeValue.trim());
    }
    return out;
  });
  assert.deepEqual(labels, []);
  assert.equal(await page.textContent('#cosmos-kernel-label'), 'Calcul CPU');
  // A second preset on the known CPU device: the caption while it loads does not say GPU either.
  await page.click('#btn-preset-spiral');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#event-log .log-entry')).filter((e) => e.textContent.includes('Cosmos : Amas')).length === 2);
  assert.ok(!(await page.textContent('#cosmos-caption')).includes('GPU'));
  assert.deepEqual(errors, []);
});

test('in English the lab\'s captions, buttons and journal lines read in English', async (t) => {
  const { page, app, context, errors } = await session(t, { storage: { ...WELCOMED, hc_lang: 'en' }, viewport: PAGE });
  await stubCosmos(context);
  await openLab(page, app);
  assert.equal(await page.textContent('#cosmos-need-preset'), 'Pick a preset first.');
  assert.equal(await page.textContent('#btn-cosmos-run'), 'Run');
  await page.click('#btn-preset-spiral');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos: Spiral galaxy'));
  assert.equal((await page.textContent('#cosmos-caption')).replace(/\u202f/g, ' '), 'Spiral galaxy — 20 000 particles • Multi-threaded CPU (8 cores)');
  assert.equal(await page.textContent('#cosmos-kernel-label'), 'CPU compute');
  await page.click('#btn-cosmos-run');
  assert.equal(await page.textContent('#btn-cosmos-run'), 'Resume');
  await page.click('#btn-cosmos-cinema');
  assert.equal(await page.textContent('#cosmos-caption'), 'Cinema mode — automatic tracking shot. Escape or "Leave cinema" to come back.');
  assert.equal(await page.textContent('#btn-cosmos-cinema'), 'Leave cinema');
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent('#cosmos-caption'), 'Studio mode.');
  await page.click('#btn-cosmos-rogue');
  await waitJournal(page, (e) => e.text === 'Cosmos: rogue injected at 900 km/s.');
  assert.deepEqual(errors, []);
});

test('the English layer translates the lab static texts', async (t) => {
  const { page, app } = await session(t, { storage: { ...WELCOMED, hc_lang: 'en' }, viewport: PAGE });
  await openLab(page, app);
  assert.equal(await page.textContent('#cosmos-caption'), 'Pick a preset to light up the universe.');
  assert.equal(await page.textContent('#btn-preset-cluster'), 'Exact N² cluster');
  assert.equal(await page.textContent('#btn-cosmos-shot'), 'PNG screenshot');
  assert.equal((await page.textContent('#cosmos-rc .cosmos-rc-title')).trim(), 'Rotation curve — flat = dark-matter halo');
});

// Frame reader cases: each builds frames in the test and reads them in the page.
const READER_CASES = [
  {
    name: 'a bad magic throws',
    frames: [buildFrame({ magic: 0x4d534f44, particles: [[1, 2, 3, 4, 5]] })],
    expect: { error: 'Frame cosmos invalide' },
  },
  {
    name: 'a frame shorter than its header throws',
    frames: [buildFrame({ particles: [] }).subarray(0, 200)],
    expect: { error: 'Frame cosmos invalide' },
  },
  {
    name: 'a frame shorter than its n particles throws',
    frames: [buildFrame({ particles: [[1, 2, 3, 4, 5]], n: 2 })],
    expect: { error: 'Frame cosmos invalide' },
  },
  {
    name: 'header fields and the particle bytes as a view',
    frames: [buildFrame({
      time: 250.5, kernelMs: 12.25, scale: 40, vmax: 0.5, nGal: 2, centers: [[1, 2, 3], [-4, 5, -6]], rcRmax: 30,
      rc: [0, 150, 210], particles: [[40, -20, 10, 200, 9], [-80, 0, 0.5, 0, 255]],
    })],
    expect: {
      n: 2, timeMyr: 250.5, kernelMs: 12.25, scale: 40, vmax: 0.5, nGal: 2, rcRmax: 30, rc3: [0, 150, 210],
      centers: [[1, 2, 3], [-4, 5, -6], [0, 0, 0], [0, 0, 0]],
      particleBytes: 16, sharesBuffer: true, offset: 344,
    },
  },
];

test('frame reader: the table of synthetic frames', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, viewport: PAGE });
  await openLab(page, app);
  for (const c of READER_CASES) {
    const got = await page.evaluate(async (frames) => {
      const { readFrame } = await import('/cosmos.js');
      const state = { rideIndex: 4200, ridePos: [0, 0, 0], trail: [], rogueIndex: -1, roguePos: null };
      try {
        let out;
        for (const f of frames) out = readFrame(state, new Uint8Array(f));
        const u8 = new Uint8Array(frames[frames.length - 1]);
        const view = readFrame({ ...state, trail: [] }, u8);
        return {
          n: state.n, timeMyr: state.timeMyr, kernelMs: state.kernelMs, scale: state.scale, vmax: Math.round(state.vmax * 1e6) / 1e6,
          nGal: state.nGal, rcRmax: state.rcRmax, rc3: state.rc.slice(0, 3), centers: state.centers,
          particleBytes: out.byteLength, sharesBuffer: view.buffer === u8.buffer, offset: view.byteOffset,
        };
      } catch (e) {
        return { error: String(e) };
      }
    }, c.frames.map((f) => Array.from(f)));
    assert.deepEqual(got, c.expect, c.name);
  }
});

test('frame reader: positions, rogue trail and ride camera', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED, viewport: PAGE });
  await openLab(page, app);
  const scale = 50;
  // Particle 0 at +scale packs 32766, which reads back 32766/32767 of the scale.
  const base = [[scale, -scale / 2, 10, 0, 1], [1, 1, 1, 0, 1], [-20, 30, 0, 0, 255]];
  const frame = (rogueIndex, x = 0) => Array.from(buildFrame({ scale, rogueIndex, particles: [...base, [x, 0, 0, 0, 0]] }));
  const frames = {
    plain: frame(2),
    minus: frame(-1),
    beyond: frame(9),
    ride: frame(-1, 40),
    many: Array.from({ length: 500 }, (_, i) => frame(2, i / 10)),
  };
  const got = await page.evaluate(async (f) => {
    const { readFrame, TRAIL_MAX } = await import('/cosmos.js');
    const st = () => ({ rideIndex: 4200, ridePos: [0, 0, 0], trail: [], rogueIndex: -1, roguePos: null });
    const u = (a) => new Uint8Array(a);
    const out = { TRAIL_MAX };
    const s = st();
    readFrame(s, u(f.plain));
    const dv = new DataView(u(f.plain).buffer);
    out.raw0 = [dv.getInt16(344, true), dv.getInt16(346, true), dv.getInt16(348, true)];
    out.rogue = s.roguePos;
    out.trailAfterOne = s.trail.length;
    readFrame(s, u(f.plain));
    out.trailAfterTwo = s.trail.length;
    readFrame(s, u(f.beyond));
    out.afterBeyond = { trail: s.trail.length, rogue: s.roguePos, index: s.rogueIndex };
    readFrame(s, u(f.minus));
    out.afterMinus = { trail: s.trail.length, rogue: s.roguePos };
    // The ride camera follows particle min(4200, n - 1) = 3, here at x = 40 kpc.
    const r = st();
    readFrame(r, u(f.ride));
    out.ride1 = r.ridePos[0];
    readFrame(r, u(f.ride));
    out.ride2 = r.ridePos[0];
    const m = st();
    for (const a of f.many) readFrame(m, u(a));
    out.many = { length: m.trail.length, first: m.trail[0] };
    return out;
  }, frames);
  const k = scale / 32767;
  assert.equal(got.TRAIL_MAX, 480);
  assert.deepEqual(got.raw0, [32766, -16383, Math.trunc((10 / scale) * 32766)]);
  const rogue = [Math.trunc((-20 / scale) * 32766) * k, Math.trunc((30 / scale) * 32766) * k, 0];
  got.rogue.forEach((v, i) => assert.ok(Math.abs(v - rogue[i]) < 1e-4, `rogue ${i}: ${v} vs ${rogue[i]}`));
  assert.equal(got.trailAfterOne, 1);
  assert.equal(got.trailAfterTwo, 2);
  assert.equal(got.afterBeyond.trail, 2, 'an index beyond n changes nothing');
  assert.deepEqual(got.afterBeyond.rogue, got.rogue);
  assert.equal(got.afterMinus.trail, 0);
  assert.equal(got.afterMinus.rogue, null);
  const p = Math.trunc((40 / scale) * 32766) * k;
  assert.ok(Math.abs(got.ride1 - 0.2 * p) < 1e-4, String(got.ride1));
  assert.ok(Math.abs(got.ride2 - 0.36 * p) < 1e-4, String(got.ride2));
  assert.equal(got.many.length, 480);
  assert.equal(got.many.first[0], Math.trunc((-20 / scale) * 32766) * k);
});

test('a frame with a bad magic and a failing frame pause the lab with their journal line', async (t) => {
  const { page, app, context, errors } = await session(t, { storage: WELCOMED, viewport: PAGE });
  let mode = 'good';
  const particles = diskParticles(2000);
  // The failing frame is held until the test has seen the button read "Pause" after the
  // resume; answered at once, it could pause the lab again before the button is read.
  let releaseError;
  const errorHeld = new Promise((r) => { releaseError = r; });
  await stubCosmos(context, {
    frame: async () => {
      if (mode === 'magic') return buildFrame({ magic: 0x12345678, particles });
      if (mode === 'error') { await errorHeld; return { error: 'Aucun preset initialisé' }; }
      return buildFrame({ particles });
    },
  });
  await openLab(page, app);
  await page.click('#btn-preset-spiral');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Galaxie spirale'));
  assert.equal((await probe(page)).running, true);
  mode = 'magic';
  await waitJournal(page, (e) => e.text === 'Cosmos frame : Frame cosmos invalide' && /error/.test(e.cls));
  assert.equal((await probe(page)).running, false);
  assert.equal(await page.textContent('#btn-cosmos-run'), 'Reprendre');
  assert.equal(await page.getAttribute('#btn-cosmos-run', 'class'), 'btn');
  mode = 'error';
  await page.click('#btn-cosmos-run');
  assert.equal(await page.textContent('#btn-cosmos-run'), 'Pause');
  releaseError();
  await waitJournal(page, (e) => e.text === 'Cosmos frame : Aucun preset initialisé' && /error/.test(e.cls));
  assert.equal((await probe(page)).running, false);
  assert.deepEqual(errors, []);
});

test('the loop asks one frame at a time and nothing while the lab is hidden', async (t) => {
  const { page, app, context } = await session(t, { storage: WELCOMED, viewport: PAGE });
  const calls = await stubCosmos(context);
  const particles = diskParticles(2000);
  let inFlight = 0;
  let maxInFlight = 0;
  // Registered after the stub, so it answers the frames: each one takes 120 ms.
  await context.route('**/ipc/cosmos_frame', async (route) => {
    inFlight += 1;
    maxInFlight = Math.max(maxInFlight, inFlight);
    await new Promise((r) => setTimeout(r, 120));
    inFlight -= 1;
    await route.fulfill({ status: 200, contentType: 'application/octet-stream', body: buildFrame({ particles }) });
  });
  await openLab(page, app);
  await page.click('#btn-preset-spiral');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Galaxie spirale'));
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(maxInFlight, 1);
  assert.ok(calls.filter((c) => c.command === 'cosmos_frame').length === 0, 'the slow route answered every frame');
  await page.click('[data-nav="analyse"]');
  await new Promise((r) => setTimeout(r, 300));
  const seen = [];
  page.on('request', (r) => { if (r.url().includes('/ipc/cosmos_frame')) seen.push(r.url()); });
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(seen, [], 'no frame while the lab is hidden');
  await page.click('[data-nav="lab"]');
  await page.waitForRequest((r) => r.url().includes('/ipc/cosmos_frame'), { timeout: 120000 });
});

const OBSERVE_CASES = [
  {
    name: 'found, small score: at least one point',
    reply: { anomaly_score: 0.04, detections: [{}, {}], hot_pixels: 3, processing_time_ms: 12.34, rogue_found: true, note: 'Signal isolé…' },
    hunt: '1',
    caption: '🎯 Signal isolé traqué — score 0.04, 2 détections en 12.3 ms.',
    line: 'Chasse cosmos : score 0.04, 3 sources, 12.3 ms (Lumivard).',
  },
  {
    name: 'found, score 9.46: ten times the score, rounded',
    reply: { anomaly_score: 9.46, detections: [{}], hot_pixels: 0, processing_time_ms: 8, rogue_found: true, note: 'x' },
    hunt: '96',
    caption: '🎯 Signal isolé traqué — score 9.46, 1 détection en 8.0 ms.',
    line: 'Chasse cosmos : score 9.46, 0 sources, 8.0 ms (Lumivard).',
  },
  {
    name: 'not found: the note, the score kept',
    reply: { anomaly_score: 3.5, detections: [], hot_pixels: 5, processing_time_ms: 20.05, rogue_found: false, note: 'Rogue actif mais non isolé : il se fond encore dans la population stellaire.' },
    hunt: '96',
    caption: 'Observation : 0 détection, score 3.50. Rogue actif mais non isolé : il se fond encore dans la population stellaire.',
    line: 'Chasse cosmos : score 3.50, 5 sources, 20.1 ms (Lumivard).',
  },
  {
    name: 'missing values count 0',
    reply: { rogue_found: false, note: 'Aucun rogue actif. Sources = structures denses de la simulation.' },
    hunt: '96',
    caption: 'Observation : 0 détection, score 0.00. Aucun rogue actif. Sources = structures denses de la simulation.',
    line: 'Chasse cosmos : score 0.00, 0 sources, 0.0 ms (Lumivard).',
  },
  {
    name: 'a failing observation',
    reply: { error: 'Cosmos non initialisé' },
    hunt: '96',
    caption: null,
    line: 'Cosmos observe : Cosmos non initialisé',
    error: true,
  },
];

test('the hunt: injection at the slider speed, observation captions and score', async (t) => {
  const { page, app, context, errors } = await session(t, { storage: WELCOMED, viewport: PAGE });
  let next = null;
  const calls = await stubCosmos(context, { observe: () => next });
  await openLab(page, app);
  await page.click('#btn-preset-spiral');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Galaxie spirale'));
  // The slider's top, 2000 km/s, is sent as it is.
  await page.$eval('#cosmos-rogue-speed', (el) => { el.value = '2000'; el.dispatchEvent(new Event('input')); });
  await page.click('#btn-cosmos-rogue');
  await waitJournal(page, (e) => e.text === 'Cosmos : rogue injecté à 2000 km/s.');
  assert.equal(await page.textContent('#cosmos-caption'), 'Objet rogue injecté à 2000 km/s (trace rouge). Traque-le : « Observer avec le détecteur ».');
  assert.deepEqual(calls.find((c) => c.command === 'cosmos_inject_rogue').body, { speedKms: 2000 });
  for (const c of OBSERVE_CASES) {
    next = c.reply;
    const before = (await journal(page)).length;
    const caption = await page.textContent('#cosmos-caption');
    await page.click('#btn-cosmos-observe');
    await page.waitForFunction((n) => document.querySelectorAll('#event-log .log-entry').length > n, before);
    const j = await journal(page);
    assert.equal(j[0].text, c.line, c.name);
    assert.equal(/error/.test(j[0].cls), !!c.error, c.name);
    assert.equal(await page.textContent('#cosmos-hunt'), c.hunt, c.name);
    assert.equal(await page.textContent('#cosmos-caption'), c.caption ?? caption, c.name);
  }
  const observed = calls.filter((c) => c.command === 'cosmos_observe').map((c) => c.body);
  assert.deepEqual(observed[0], { frameW: 512, frameH: 512, threshold: 0.9 });
  // A new preset resets the score.
  await page.click('#btn-preset-spiral');
  await page.waitForFunction(() => document.getElementById('cosmos-hunt').textContent === '0');
  assert.deepEqual(errors, []);
});

test('a failing injection and a failing preset say so', async (t) => {
  const { page, app, context } = await session(t, { storage: WELCOMED, viewport: PAGE });
  let fail = false;
  await stubCosmos(context, {
    init: (body) => (body.preset === 'cluster' ? { error: 'Preset inconnu : cluster' } : SPIRAL_INFO),
    inject: () => (fail ? { error: 'Aucun preset initialisé' } : { rogue_index: 1, speed_kms: 900, note: '' }),
  });
  await openLab(page, app);
  await page.click('#btn-preset-spiral');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Galaxie spirale'));
  fail = true;
  await page.click('#btn-cosmos-rogue');
  await waitJournal(page, (e) => e.text === 'Cosmos rogue : Aucun preset initialisé' && /error/.test(e.cls));
  await page.click('#btn-preset-cluster');
  await waitJournal(page, (e) => e.text === 'Cosmos init : Preset inconnu : cluster' && /error/.test(e.cls));
  assert.equal(await page.textContent('#cosmos-caption'), 'Erreur : Preset inconnu : cluster');
});

test('screenshot: a PNG download of the canvas size and its journal line', async (t) => {
  const { page, app, context, errors } = await session(t, { storage: WELCOMED, viewport: PAGE });
  await stubCosmos(context);
  await openLab(page, app);
  await page.click('#btn-preset-spiral');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Galaxie spirale'));
  await page.waitForFunction(() => document.getElementById('cosmos-fps').textContent.endsWith(' fps'));
  const t0 = Date.now();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-cosmos-shot')]);
  const name = download.suggestedFilename();
  const m = /^halvorn-cosmos-(\d+)\.png$/.exec(name);
  assert.ok(m, name);
  assert.ok(Number(m[1]) >= t0 - 5 && Number(m[1]) <= Date.now(), name);
  const png = decodePng(fs.readFileSync(await download.path()));
  const size = await page.$eval('#cosmos-canvas', (c) => [c.width, c.height]);
  assert.deepEqual([png.width, png.height], size);
  await waitJournal(page, (e) => e.text === 'Cosmos : screenshot PNG exporté.');
  assert.deepEqual(errors, []);
});

test('cameras: button texts and captions, cinema left by Escape and double click, wheel zoom held to 0.15..8', async (t) => {
  const { page, app, context, errors } = await session(t, { storage: WELCOMED, viewport: PAGE });
  await stubCosmos(context, { init: (b) => ({ ...SPIRAL_INFO, preset: b.preset, mode: b.preset === 'cluster' ? 'selfgravity' : 'analytic' }) });
  await openLab(page, app);
  await page.click('#btn-preset-spiral');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Galaxie spirale'));
  await page.click('#btn-cosmos-cam');
  assert.equal(await page.textContent('#btn-cosmos-cam'), 'Caméra orbitale');
  assert.equal(await page.textContent('#cosmos-caption'), 'Caméra embarquée sur une étoile du disque — glisse la souris pour regarder autour de toi.');
  assert.equal((await probe(page)).state.camMode, 'ride');
  await page.click('#btn-cosmos-cam');
  assert.equal(await page.textContent('#btn-cosmos-cam'), 'Caméra embarquée');
  assert.equal(await page.textContent('#cosmos-caption'), 'Caméra orbitale — glisser pour tourner, molette pour zoomer.');
  await page.click('#btn-cosmos-cinema');
  assert.equal(await page.textContent('#btn-cosmos-cinema'), 'Quitter le cinéma');
  assert.equal(await page.textContent('#cosmos-caption'), 'Mode cinéma — travelling automatique. Échap ou « Quitter le cinéma » pour revenir.');
  assert.match(await page.getAttribute('#cosmos-panel', 'class'), /\bcinema\b/);
  assert.equal(await page.isVisible('#cosmos-rc'), false, 'cinema hides the rotation curve');
  assert.equal(await page.isVisible('.cosmos-controls'), false, 'cinema hides the controls');
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent('#btn-cosmos-cinema'), 'Mode cinéma');
  assert.equal(await page.textContent('#cosmos-caption'), 'Mode studio.');
  assert.doesNotMatch(await page.getAttribute('#cosmos-panel', 'class'), /\bcinema\b/);
  await page.click('#btn-cosmos-cinema');
  await page.dblclick('#cosmos-stage');
  assert.equal((await probe(page)).state.cinema, false);
  assert.equal(await page.textContent('#cosmos-caption'), 'Mode studio.');
  // Wheel zoom, orbit camera only, held to 0.15..8 times the scale.
  await page.hover('#cosmos-canvas');
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 1000);
  await page.waitForFunction(async () => (await import('/probes.js')).labProbe().renderer.state.dist === 8);
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -1000);
  await page.waitForFunction(async () => (await import('/probes.js')).labProbe().renderer.state.dist === 0.15);
  await page.click('#btn-cosmos-reset-cam');
  assert.equal((await probe(page)).state.dist, 2.2);
  await page.click('#btn-preset-cluster');
  await waitJournal(page, (e) => e.text.startsWith('Cosmos : Galaxie spirale') && e.text.includes('selfgravity'));
  assert.equal((await probe(page)).state.dist, 1.4);
  assert.equal(await page.isVisible('#cosmos-rc'), false);
  await page.mouse.wheel(0, 400);
  await page.click('#btn-cosmos-reset-cam');
  assert.equal((await probe(page)).state.dist, 1.4);
  assert.deepEqual(errors, []);
});

