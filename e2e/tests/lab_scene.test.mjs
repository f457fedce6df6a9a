// The simulation lab against the program's own simulation (its CPU device here), 100 000
// particles: each preset's texts, HUD and camera, the rendered pixels read back from
// screenshots of the canvas (software WebGL2), and running and pausing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { session, journal, screenshot } from './harness.mjs';
import { decodePng } from './png.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
// The tests that read no pixel of the scene draw it on a small page: software WebGL draws every
// frame of the loop, and a smaller canvas costs less of it (the pixel tests keep 1280×800).
const SMALL_PAGE = { width: 640, height: 400 };
const NNBSP = /[\u202f\u00a0]/g;

async function openLab(page, app) {
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="lab"]');
  await page.selectOption('#cosmos-nsel', '100000');
}

/** Clicks a preset and answers the cosmos_init reply once its journal line is written. */
async function loadPreset(page, key) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/ipc/cosmos_init'), { timeout: 120000 }),
    page.click(`#btn-preset-${key}`),
  ]);
  const info = await res.json();
  await page.waitForFunction((name) => Array.from(document.querySelectorAll('#event-log .log-entry'))
    .some((e) => e.textContent.includes(`Cosmos : ${name} —`)), info.name, { timeout: 120000 });
  return info;
}

const state = (page) => page.evaluate(async () => {
  const { labProbe } = await import('/probes.js');
  const p = labProbe();
  const s = p.renderer.state;
  return { running: p.running, n: s.n, timeMyr: s.timeMyr, dist: s.dist, rogueIndex: s.rogueIndex, trail: s.trail.length, frames: p.renderer.hasFrame() };
});

/** Waits until the renderer's simulated time passes `t` (frames received after that moment). */
async function waitTime(page, t, timeout = 120000) {
  await page.waitForFunction(async (t0) => (await import('/probes.js')).labProbe().renderer.state.timeMyr > t0, t, { timeout, polling: 100 });
}

const renders = (page) => page.evaluate(async () => (await import('/probes.js')).labProbe().renderer.renders());

/** Waits until the lab has drawn `n` more frames than now: what the page holds now (a setting
 *  just changed, the last frame received) is on the canvas, and the loop had `n` turns to ask
 *  for a frame. */
async function waitRenders(page, n = 2, timeout = 120000) {
  const k = (await renders(page)) + n;
  await page.waitForFunction(async (target) => (await import('/probes.js')).labProbe().renderer.renders() >= target, k, { timeout, polling: 50 });
}

/** Waits until no frame is in flight, then for two drawings of the last one. */
async function settle(page) {
  await page.waitForFunction(async () => !(await import('/probes.js')).labProbe().pending, null, { polling: 50 });
  await waitRenders(page);
}

async function canvasImage(page, selector = '#cosmos-canvas') {
  return decodePng(await page.locator(selector).screenshot());
}

function boxSum(img, x0, y0, x1, y1) {
  const { width, channels, data } = img;
  let r = 0, g = 0, b = 0, k = 0;
  for (let y = Math.floor(y0); y < Math.floor(y1); y++) {
    for (let x = Math.floor(x0); x < Math.floor(x1); x++) {
      const o = (y * width + x) * channels;
      r += data[o]; g += data[o + 1]; b += data[o + 2]; k += 1;
    }
  }
  return { r, g, b, lum: (r + g + b) / (3 * k) };
}

const whole = (img) => boxSum(img, 0, 0, img.width, img.height);
const isRed = (img, i) => {
  const o = i * img.channels;
  const [r, g, b] = [img.data[o], img.data[o + 1], img.data[o + 2]];
  return r > 120 && r > g + 45 && r > b + 55;
};

/** Stops the auto-rotation: a press on the canvas, without a drag. */
async function holdCamera(page) {
  const box = await page.locator('#cosmos-canvas').boundingBox();
  await page.mouse.move(box.x + box.width - 20, box.y + box.height - 20);
  await page.mouse.down();
  await page.mouse.up();
}

// Stops the auto-rotation (a press on the canvas) and the simulation (Pause), so that two
// screenshots differ only by what the test changes.
async function freeze(page) {
  await holdCamera(page);
  if ((await page.textContent('#btn-cosmos-run')) === 'Pause') await page.click('#btn-cosmos-run');
  await settle(page);
}

// The HUD's time: whole Myr below 1000, then Gyr with two decimals ("998 Myr", "1.00 Gyr").
const TIME_TEXT = /^(\d+ Myr|\d+\.\d\d Gyr)$/;
const myrOf = (text) => parseFloat(text) * (text.endsWith(' Gyr') ? 1000 : 1);

const PRESETS = [
  { key: 'spiral', analytic: true, dist: 2.2, n: '100 000' },
  { key: 'collision', analytic: true, dist: 2.2, n: '100 000' },
  { key: 'cartwheel', analytic: true, dist: 2.2, n: '100 000' },
  { key: 'flyby', analytic: true, dist: 2.2, n: '100 000' },
  { key: 'cluster', analytic: false, dist: 1.4, n: '8 192' },
];

test('each preset: texts from its reply, its button marked, the curve box, the camera and the HUD', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, viewport: SMALL_PAGE });
  await openLab(page, app);
  for (const p of PRESETS) {
    const info = await loadPreset(page, p.key);
    assert.equal(info.preset, p.key);
    assert.match(info.gpu, /^CPU multi-thread \(\d+ cœurs\)$/);
    const n = info.n.toLocaleString('fr-FR').replace(NNBSP, ' ');
    assert.equal(n, p.n, p.key);
    assert.equal((await page.textContent('#cosmos-caption')).replace(NNBSP, ' '), `${info.name} — ${n} particules • ${info.gpu}`, p.key);
    assert.equal(await page.textContent('#cosmos-title'), info.name);
    assert.equal(await page.textContent('#cosmos-desc'), info.description);
    const marked = await page.$$eval('[data-preset]', (bs) => bs.filter((b) => b.classList.contains('primary')).map((b) => b.dataset.preset));
    assert.deepEqual(marked, [p.key]);
    assert.equal(await page.isVisible('#cosmos-rc'), p.analytic, p.key);
    assert.equal(info.mode, p.analytic ? 'analytic' : 'selfgravity');
    assert.equal((await state(page)).dist, p.dist, p.key);
    const j = await journal(page);
    assert.equal(j[0].text.replace(NNBSP, ' '), `Cosmos : ${info.name} — ${n} particules (mode ${info.mode}).`);
    assert.equal(await page.inputValue('#cosmos-steps'), String(info.steps_default));
    // The HUD: the count, a time that grows, the frame's own time, a rate.
    await page.waitForFunction(() => / fps$/.test(document.getElementById('cosmos-fps').textContent), null, { timeout: 60000 });
    assert.equal((await page.textContent('#cosmos-n')).replace(NNBSP, ' '), p.n);
    const t1 = await page.textContent('#cosmos-time');
    assert.match(t1, TIME_TEXT);
    await page.waitForFunction((t0) => document.getElementById('cosmos-time').textContent !== t0, t1, { timeout: 60000 });
    const t2 = await page.textContent('#cosmos-time');
    assert.match(t2, TIME_TEXT);
    assert.ok(myrOf(t2) > myrOf(t1), `${t1} → ${t2}`);
    assert.match(await page.textContent('#cosmos-kernel'), /^\d+\.\d ms$/);
    assert.match(await page.textContent('#cosmos-fps'), /^\d+ fps$/);
  }
  assert.deepEqual(errors, []);
});

test('pixels: a bright centre, colours by speed, the bloom, the curve colour', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED });
  await openLab(page, app);
  await loadPreset(page, 'spiral');
  const s0 = await state(page);
  await waitTime(page, s0.timeMyr + 8);
  await freeze(page);
  const img = await canvasImage(page);
  const { width: w, height: h } = img;
  const centre = boxSum(img, w * 0.45, h * 0.45, w * 0.55, h * 0.55);
  const corners = [[0, 0], [w * 0.9, 0], [0, h * 0.9], [w * 0.9, h * 0.9]].map(([x, y]) => boxSum(img, x, y, x + w * 0.1, y + h * 0.1).lum);
  const cornerLum = corners.reduce((a, b) => a + b) / 4;
  assert.ok(centre.lum >= 3 * cornerLum, `centre ${centre.lum.toFixed(1)} vs corners ${cornerLum.toFixed(1)}`);

  // Colour by speed: the balance of red against blue of the scene moves.
  // Measured on the stars that are lit but not saturated (the core is white in both modes).
  const ratio = (im) => {
    let r = 0, b = 0;
    for (let i = 0; i < im.width * im.height; i++) {
      const o = i * im.channels;
      const [pr, pg, pb] = [im.data[o], im.data[o + 1], im.data[o + 2]];
      if (Math.max(pr, pg, pb) < 245 && pr + pg + pb > 210) { r += pr; b += pb; }
    }
    return r / b;
  };
  const byGalaxy = ratio(img);
  await page.selectOption('#cosmos-color', '1');
  await waitRenders(page);
  const bySpeed = ratio(await canvasImage(page));
  await screenshot(page, 'lab-speed.png');
  assert.ok(Math.abs(bySpeed - byGalaxy) > 0.05, `red/blue ${byGalaxy.toFixed(3)} → ${bySpeed.toFixed(3)}`);

  // Bloom 0 against 2.5.
  const setBloom = (v) => page.$eval('#cosmos-bloom', (el, x) => { el.value = x; el.dispatchEvent(new Event('input')); }, v);
  await setBloom('0');
  await waitRenders(page);
  const dim = whole(await canvasImage(page)).lum;
  await setBloom('2.5');
  await waitRenders(page);
  const bloomed = whole(await canvasImage(page)).lum;
  assert.ok(bloomed > dim + 0.5, `summed brightness ${dim.toFixed(2)} → ${bloomed.toFixed(2)}`);

  // The rotation curve in #7dd3fc.
  const rc = await canvasImage(page, '#cosmos-rc-canvas');
  let curve = 0;
  for (let i = 0; i < rc.width * rc.height; i++) {
    const o = i * rc.channels;
    if (Math.abs(rc.data[o] - 0x7d) < 30 && Math.abs(rc.data[o + 1] - 0xd3) < 30 && Math.abs(rc.data[o + 2] - 0xfc) < 30) curve += 1;
  }
  assert.ok(curve > 40, `curve pixels ${curve}`);
  assert.deepEqual(errors, []);
});

test('a rogue at 2000 km/s leaves red pixels once out of the disk', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED });
  await openLab(page, app);
  await loadPreset(page, 'spiral');
  // The default camera looks almost along the rogue's flight: a drag turns it about 1.4 rad
  // (the momentum adds up over the rendered frames) so that the flight crosses the view.
  const box = await page.locator('#cosmos-canvas').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(box.x + box.width / 2 - 10 * i, box.y + box.height / 2);
  await page.mouse.up();
  await page.waitForFunction(async () => Math.abs((await import('/probes.js')).labProbe().renderer.state.yawVel) < 0.002, null, { timeout: 60000, polling: 200 });
  await freeze(page);
  const before = await canvasImage(page);
  await page.$eval('#cosmos-rogue-speed', (el) => { el.value = '2000'; el.dispatchEvent(new Event('input')); });
  await page.click('#btn-cosmos-rogue');
  await page.waitForFunction(() => document.getElementById('cosmos-caption').textContent.startsWith('Objet rogue injecté à 2000 km/s'));
  const s1 = await state(page);
  assert.ok(s1.rogueIndex >= 0, 'the forced frame carries the rogue');
  // Run until the rogue has flown 30 kpc and more (2 kpc per Myr), then stop again.
  await page.click('#btn-cosmos-run');
  await waitTime(page, s1.timeMyr + 16);
  await page.click('#btn-cosmos-run');
  await settle(page);
  const after = await canvasImage(page);
  await screenshot(page, 'lab-rogue.png');
  let fresh = 0;
  for (let i = 0; i < after.width * after.height; i++) if (isRed(after, i) && !isRed(before, i)) fresh += 1;
  assert.ok(fresh >= 12, `new red pixels: ${fresh}`);
  assert.ok((await state(page)).trail > 2);
  assert.deepEqual(errors, []);
});

test('paused, frames are asked only when forced, with steps 0, and the time stays', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, viewport: SMALL_PAGE });
  await openLab(page, app);
  const frames = [];
  page.on('request', (r) => { if (r.url().includes('/ipc/cosmos_frame')) frames.push(JSON.parse(r.postData())); });
  await loadPreset(page, 'spiral');
  assert.equal(frames[0].steps, 4);
  await page.waitForFunction(() => / fps$/.test(document.getElementById('cosmos-fps').textContent));
  await page.click('#btn-cosmos-run');
  assert.equal(await page.textContent('#btn-cosmos-run'), 'Reprendre');
  assert.equal(await page.getAttribute('#btn-cosmos-run', 'class'), 'btn');
  await settle(page);
  const t1 = await page.textContent('#cosmos-time');
  const sent = frames.length;
  // Every turn of the drawing loop asks for a frame when it may: 30 turns paused ask none.
  await waitRenders(page, 30);
  assert.equal(frames.length, sent, 'no frame asked while paused');
  assert.equal(await page.textContent('#cosmos-time'), t1);
  await page.click('#btn-cosmos-rogue');
  await page.waitForFunction(() => document.getElementById('cosmos-caption').textContent.startsWith('Objet rogue injecté'));
  assert.equal(frames.length, sent + 1);
  assert.deepEqual(frames[frames.length - 1], { steps: 0, dt: frames[0].dt });
  await settle(page);
  await waitRenders(page, 10);
  assert.equal(await page.textContent('#cosmos-time'), t1);
  assert.ok((await state(page)).rogueIndex >= 0);
  await page.click('#btn-cosmos-run');
  assert.equal(await page.getAttribute('#btn-cosmos-run', 'class'), 'btn live');
  await page.waitForFunction((t0) => document.getElementById('cosmos-time').textContent !== t0, t1, { timeout: 60000 });
  assert.equal(frames[frames.length - 1].steps, 4);
  assert.deepEqual(errors, []);
});

test('the hunt against the real detector: an observation before and after a rogue', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED, viewport: SMALL_PAGE });
  await openLab(page, app);
  await loadPreset(page, 'spiral');
  const observe = async () => {
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/ipc/cosmos_observe'), { timeout: 120000 }),
      page.click('#btn-cosmos-observe'),
    ]);
    const r = await res.json();
    await page.waitForFunction(() => document.querySelector('#event-log .log-entry').textContent.includes('Chasse cosmos'));
    return r;
  };
  const r0 = await observe();
  assert.equal(r0.rogue_found, false);
  assert.equal(r0.note, 'Aucun rogue actif. Sources = structures denses de la simulation.');
  assert.equal(await page.textContent('#cosmos-caption'),
    `Observation : ${r0.detections.length} ${r0.detections.length <= 1 ? 'détection' : 'détections'}, score ${r0.anomaly_score.toFixed(2)}. ${r0.note}`);
  await page.click('#btn-cosmos-rogue');
  await page.waitForFunction(() => document.getElementById('cosmos-caption').textContent.startsWith('Objet rogue injecté à 900 km/s'));
  const r1 = await observe();
  const hunt = await page.textContent('#cosmos-hunt');
  if (r1.rogue_found) assert.equal(hunt, String(Math.max(1, Math.round(r1.anomaly_score * 10))));
  else assert.equal(hunt, '0');
  const j = await journal(page);
  assert.equal(j[0].text, `Chasse cosmos : score ${r1.anomaly_score.toFixed(2)}, ${r1.hot_pixels ?? 0} sources, ${(r1.processing_time_ms ?? 0).toFixed(1)} ms (Lumivard).`);
  assert.deepEqual(errors, []);
});

// A WebGL2 without float render targets and with 1-pixel points only, as on some software
// renderers and old drivers: the page must take its 8-bit scene and its small points.
function withoutFloatTargetsOrLargePoints() {
  const proto = WebGL2RenderingContext.prototype;
  const getExtension = proto.getExtension;
  proto.getExtension = function (name) {
    return name === 'EXT_color_buffer_float' ? null : getExtension.call(this, name);
  };
  const getParameter = proto.getParameter;
  proto.getParameter = function (p) {
    return p === this.ALIASED_POINT_SIZE_RANGE ? new Float32Array([1, 1]) : getParameter.call(this, p);
  };
}

test('the spiral where WebGL lacks float targets or large points: a dark sky, a bright centre, a core with structure', async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED });
  await page.addInitScript(withoutFloatTargetsOrLargePoints);
  await openLab(page, app);
  await loadPreset(page, 'spiral');
  assert.deepEqual(await page.evaluate(async () => (await import('/probes.js')).labProbe().renderer.caps),
    { floatTargets: false, roundPoints: false });
  // The turning stopped at once (a press on the canvas), so that the view does not depend on
  // how many frames this machine draws while the galaxy runs.
  await holdCamera(page);
  const s0 = await state(page);
  await waitTime(page, s0.timeMyr + 8);
  await freeze(page);
  const img = await canvasImage(page);
  const { width: w, height: h, channels, data } = img;
  const corners = [[0, 0], [w * 0.9, 0], [0, h * 0.9], [w * 0.9, h * 0.9]].map(([x, y]) => boxSum(img, x, y, x + w * 0.1, y + h * 0.1).lum);
  const cornerLum = corners.reduce((a, b) => a + b) / 4;
  const centre = boxSum(img, w * 0.45, h * 0.45, w * 0.55, h * 0.55);
  // The core: not one saturated disc, its brightness still varies across it.
  const lums = [];
  for (let y = Math.floor(h * 0.4); y < Math.floor(h * 0.6); y++) {
    for (let x = Math.floor(w * 0.4); x < Math.floor(w * 0.6); x++) {
      const o = (y * w + x) * channels;
      lums.push((data[o] + data[o + 1] + data[o + 2]) / 3);
    }
  }
  const mean = lums.reduce((a, b) => a + b) / lums.length;
  const sd = Math.sqrt(lums.reduce((a, b) => a + (b - mean) ** 2, 0) / lums.length);
  const saturated = lums.filter((v) => v >= 250).length / lums.length;
  // A scene clipped in its 8-bit target shows as a flat disc, the brightest tenth of the core
  // at three or four grey levels; a scene kept under the clip still shades across its bright
  // part, the few saturated pixels aside.
  const brightest = lums.filter((v) => v < 250).sort((a, b) => b - a).slice(0, Math.ceil(lums.length / 10));
  const levels = new Set(brightest.map((v) => Math.round(v))).size;
  const info = `centre ${centre.lum.toFixed(1)} corners ${cornerLum.toFixed(1)} core sd ${sd.toFixed(1)} saturated ${saturated.toFixed(2)} levels in the brightest unsaturated tenth ${levels}`;
  assert.ok(cornerLum < 28, `a dark sky: ${info}`);
  assert.ok(centre.lum >= 3 * cornerLum, info);
  assert.ok(saturated < 0.25, info);
  assert.ok(sd > 12, info);
  assert.ok(levels >= 8, info);
  assert.deepEqual(errors, []);
});
