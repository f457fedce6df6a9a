// The shared meteor camera's clip, anchored from the video view as a user does: analysed with the
// stack on, "Ancrer aux étoiles", then the stack exported as FITS. The anchor must be the
// whole-lens solution the stack's own case gives (analyze_stacked, then solve_field), "solide"
// with the lens measured, and the exported file, read by astropy, must put the bright catalogue
// stars of that solution on the stack's stars within a pixel inside 450 px of the centre.
// Skipped where the shared clip, GStreamer's player or python3-astropy is absent.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO, journal, session, waitJournal } from './harness.mjs';

const WELCOMED = { hc_welcome_v1: '1' };
const CLIP = path.resolve(REPO, '..', 'shared', 'testdata', 'realvideo', 'vid01_rms_cz0003_meteor_20210307.mp4');
const ASTROPY_WCS = path.join(REPO, 'native', 'tests', 'imageio', 'astropy_wcs.py');

function unavailable() {
  if (!fs.existsSync(CLIP)) return `no ${CLIP}`;
  if (spawnSync('gst-launch-1.0', ['--version'], { encoding: 'utf8' }).status !== 0) return 'no gst-launch-1.0 to re-encode the clip';
  if (spawnSync('/usr/bin/python3', ['-c', 'import astropy.wcs'], { encoding: 'utf8' }).status !== 0) return 'python3-astropy absent';
  return '';
}

// Sky points placed by astropy on the FITS file's pixels (0-based, rows from the file's bottom).
function astropyPixels(fitsPath, sky) {
  const r = spawnSync('/usr/bin/python3', [ASTROPY_WCS, fitsPath], { input: JSON.stringify(sky), encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr + r.stdout);
  return JSON.parse(r.stdout);
}

test('the shared clip anchors from the page on the stack\'s whole-lens solution, and its FITS puts the bright stars within a pixel', { skip: unavailable() || false, timeout: 900000 }, async (t) => {
  const { page, app, errors } = await session(t, { storage: WELCOMED });
  // The clip goes into the test's own home (never into the project), re-encoded losslessly as
  // VP9 in WebM, as a user converts a clip that the built-in player cannot decode. The decoder's
  // pictures go to the encoder as they are: a colour conversion on the way (to another matrix)
  // rounds the luma again by the pixel's chroma, a pattern that is the same in every frame, so
  // the stack keeps it while it averages the sky's noise away, and the faint stars drown in it.
  // The real-time encoder holds no frames back (lag-in-frames=0): with its default look-ahead it
  // loses the stream's last two frames at its end, and the file would hold 199 of the clip's 201.
  const p = path.join(app.home, 'Videos', 'meteore.webm');
  const enc = spawnSync('gst-launch-1.0', ['-q', 'filesrc', `location=${CLIP}`, '!', 'decodebin', '!', 'video/x-raw,format=I420', '!',
    'vp9enc', 'deadline=1', 'cpu-used=8', 'end-usage=cq', 'cq-level=0', 'min-quantizer=0', 'max-quantizer=0', 'target-bitrate=800000000', 'threads=2',
    'lag-in-frames=0', '!',
    'webmmux', '!', 'filesink', `location=${p}`], { encoding: 'utf8' });
  assert.equal(enc.status, 0, enc.stderr);
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="video"]');
  await page.selectOption('#video-fov', '70');
  assert.equal(await page.isChecked('#video-stack'), true);
  await app.queueOpen(p);
  await page.click('#btn-video-pick');
  await page.waitForFunction(() => {
    const v = document.getElementById('video-el');
    return !document.getElementById('btn-video-start').disabled && v && v.readyState >= 2 && v.videoWidth > 0;
  }, null, { timeout: 60000 }).catch(async (e) => {
    const lines = (await journal(page)).map((l) => l.text).join(' | ');
    const v = await page.evaluate(() => { const el = document.getElementById('video-el'); return el ? { src: el.src, state: el.readyState, err: el.error && el.error.code } : null; });
    throw new Error(`${e.message}: ${JSON.stringify(v)}; ${lines}`);
  });
  await page.selectOption('#video-rate', '1');
  await page.click('#btn-video-start');
  await waitJournal(page, (l) => l.text.includes('Analyse vidéo terminée'), 600000);
  await page.waitForSelector('#video-stack-panel:not(.hidden)', { timeout: 120000 });
  // Every frame of the clip is pushed and aligned into the stack.
  const pushed = await page.evaluate(async () => (await import('/video_state.js')).videoState.videoFramesPushed);
  const stackInfo = await page.textContent('#stack-info');
  assert.equal(pushed, 201, `${pushed} frames pushed; ${stackInfo}`);
  assert.match(stackInfo, /^201 frames alignées — /, stackInfo);

  // The stack's own case, solved as the studio solves a case: the reference solution.
  const ref = await page.evaluate(async () => {
    const { invoke } = await import('/calls.js');
    const rep = await invoke('analyze_stacked', { kSigma: 5, psfFwhm: 2.5 });
    const sources = rep.sources.filter((s) => s.class === 'ponctuelle' || s.class === 'a_revoir')
      .map((s) => ({ x: s.x, y: s.y, flux: s.flux, id: s.id, class: s.class }));
    return invoke('solve_field', { sources, width: rep.width, height: rep.height, fovHintDeg: 70 });
  });
  assert.equal(ref.solved, true, `the stack's case: ${JSON.stringify(ref).slice(0, 300)}; ${await page.textContent('#stack-info')}`);
  // The engine's answers to the anchoring, to say why where it fails.
  const replies = [];
  page.on('response', async (r) => {
    if (r.url().includes('/ipc/solve_luma')) replies.push(await r.text().catch(() => ''));
  });
  await page.click('#btn-video-anchor');
  await page.waitForFunction(() => /^(✓|✕)/.test(document.getElementById('video-anchor-status').textContent), null, { timeout: 300000 });
  const status = await page.textContent('#video-anchor-status');
  assert.match(status, /^✓ ancré \(\d+ étoiles, résidu \d+\.\d′, solide\) · ancré sur l'empilement de \d+ frames/,
    `${status}\n${replies.map((r) => r.slice(0, 600)).join('\n')}\ncase: ${JSON.stringify(ref).slice(0, 400)}\n` +
    `${await page.textContent('#stack-info')}; ${await page.evaluate(async () => (await import('/video_state.js')).videoState.videoFramesPushed)} frames pushed`);
  const ctx = await page.evaluate(async () => (await import('/video_state.js')).videoState.videoVerifyCtx);
  t.diagnostic(`${status}; lens k1 ${ctx.wcsA.k1}, k2 ${ctx.wcsA.k2}; the case: ${ref.n_detected} sources, k1 ${ref.wcs.k1}, k2 ${ref.wcs.k2}, ${ref.residual_arcmin}′`);
  // The lens measured whole: the camera's strong barrel and its fourth-order term.
  assert.ok(ctx.wcsA.k1 < -0.2 && ctx.wcsA.k2 > 0, JSON.stringify(ctx.wcsA));

  assert.equal(ref.quality, 'solide');
  for (const k of ['k1', 'k2']) assert.ok(Math.abs(ctx.wcsA[k] - ref.wcs[k]) <= 0.01, `${k}: page ${ctx.wcsA[k]}, case ${ref.wcs[k]}`);

  const fitsPath = path.join(app.home, 'Documents', 'pile.fits');
  await app.queueSave(fitsPath);
  await page.click('#btn-stack-fits');
  const line = await waitJournal(page, (l) => l.text.startsWith('💾 FITS exporté') || l.text.startsWith('Export FITS : '));
  assert.match(line.text, /^💾 FITS exporté \(\d+ frames, WCS astrométrique embarqué — s'ouvre déjà résolu\) : /);

  // The bright matched stars (magnitude 4 and brighter) within 450 px of the centre: their
  // catalogue places through the file's WCS against the stack's stars.
  const w = ctx.w;
  const h = ctx.h;
  const bright = ref.matched.filter((m) => m.mag <= 4 && Math.hypot(m.x - w / 2, m.y - h / 2) <= 450);
  assert.ok(bright.length >= 8, `${bright.length} bright stars`);
  const got = astropyPixels(fitsPath, bright.map((m) => [m.ra, m.dec]));
  assert.equal(got.has_sip, true);
  const off = bright.map((m, i) => Math.hypot(got.pixels[i][0] - m.x, h - 1 - got.pixels[i][1] - m.y));
  const within = off.filter((d) => d <= 1).length;
  t.diagnostic(`${within} of ${bright.length} bright stars within 1 px; offsets ${off.map((d) => d.toFixed(2)).join(' ')}`);
  // A centroid on a stack is good to a few tenths of a pixel: all but a tenth within a pixel.
  assert.ok(within >= Math.ceil(0.9 * bright.length), off.map((d) => d.toFixed(2)).join(' '));
  assert.deepEqual(errors, []);
});
