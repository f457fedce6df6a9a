// The folder batch's CSV against the verdicts it summarises, on a folder chosen and a CSV saved
// through the page's own chooser: a star field richer than the report lists (more than 400
// sources, one of them to re-examine and faint, so ranked beyond the listed ones), a quiet
// field, and a file that is no image. Every count is the report's own, the duration is rounded
// as the page shows it, the error is the page's sentence, not the decoder's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session, journal, waitJournal } from './harness.mjs';
import { encodeGreyPng, lcg, starFieldPng } from './png.mjs';

const WELCOMED = { hc_welcome_v1: '1' };

// A dark sky of 12 ± 3 grey levels with Gaussian blobs {x, y, amp, sx, sy} (sigmas in pixels).
function skyPng(width, height, blobs, seed) {
  const rnd = lcg(seed);
  const img = new Float32Array(width * height);
  for (let i = 0; i < img.length; i++) img[i] = 12 + (rnd() - 0.5) * 6;
  for (const b of blobs) {
    const rx = Math.ceil(4 * b.sx);
    const ry = Math.ceil(4 * b.sy);
    for (let y = Math.max(0, Math.floor(b.y - ry)); y <= Math.min(height - 1, Math.ceil(b.y + ry)); y++) {
      for (let x = Math.max(0, Math.floor(b.x - rx)); x <= Math.min(width - 1, Math.ceil(b.x + rx)); x++) {
        img[y * width + x] += b.amp * Math.exp(-(((x - b.x) / b.sx) ** 2 + ((y - b.y) / b.sy) ** 2) / 2);
      }
    }
  }
  const px = new Uint8Array(width * height);
  for (let i = 0; i < px.length; i++) px[i] = Math.max(0, Math.min(255, Math.round(img[i])));
  return encodeGreyPng(width, height, px);
}

// 600 bright stars on a grid (no two close enough to blend) and one faint, wide, elongated blob
// between them: its flux is below every star's, so the report lists it last or not at all.
function richField() {
  const rnd = lcg(5);
  const blobs = [];
  for (let gy = 0; gy < 20; gy++) {
    for (let gx = 0; gx < 30; gx++) {
      blobs.push({ x: 30 + gx * 38 + rnd() * 8, y: 30 + gy * 42 + rnd() * 8, amp: 200 + rnd() * 40, sx: 1.3, sy: 1.3 });
    }
  }
  blobs.push({ x: 30 + 14.5 * 38 + 4, y: 30 + 9.5 * 42 + 4, amp: 24, sx: 5.5, sy: 2.2 });
  return skyPng(1200, 900, blobs, 9);
}

async function listing(page, crumbs) {
  await page.waitForFunction((c) => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === c, crumbs);
}

test('the batch CSV says what the verdicts say: the report counts, rounded times, errors in the page language', async (t) => {
  const { page, app, errors, context } = await session(t, {
    storage: WELCOMED,
    pageDialogs: true,
    fixtures: {
      'Pictures/lot/riche.png': richField(),
      'Pictures/lot/calme.png': starFieldPng(320, 240, 12, 3),
      'Pictures/lot/faux.png': Buffer.from('ceci n est pas une image PNG, rien que du texte'),
    },
  });
  // The reports as the program answered them, by file.
  const reports = {};
  await context.route('**/ipc/analyze_real_image', async (route) => {
    const res = await route.fetch();
    const body = await res.text();
    if (res.ok()) {
      const r = JSON.parse(body);
      reports[path.basename(r.path)] = r;
    }
    await route.fulfill({ response: res, body });
  });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);

  await page.click('#btn-batch');
  await listing(page, 'Dossiers');
  await page.click('#chooser .chooser-root >> text=Images');
  await listing(page, 'Dossiers › Images');
  await page.dblclick('#chooser-list .chooser-entry >> text=lot');
  await listing(page, 'Dossiers › Images › lot');
  await page.click('#chooser-ok');
  await page.waitForFunction(() => document.querySelector('#chooser-title')?.textContent === 'Enregistrer sous', null, { timeout: 300000 });
  await listing(page, 'Dossiers');
  await page.click('#chooser .chooser-root >> text=Documents');
  await listing(page, 'Dossiers › Documents');
  const name = await page.inputValue('#chooser-name');
  await page.click('#chooser-ok');
  const csvPath = path.join(app.home, 'Documents', name);
  await waitJournal(page, (e) => e.text === 'CSV du lot : ' + csvPath);

  const lines = fs.readFileSync(csvPath, 'utf8').split('\n');
  assert.equal(lines[0], 'fichier;sources;ponctuelle;trainee;pixel_chaud;etendue;a_revoir;verdict;duree_ms;erreur');
  const rows = Object.fromEntries(lines.slice(1).map((l) => {
    const c = l.split(';');
    assert.equal(c.length, 10, l);
    return [c[0], c];
  }));
  assert.deepEqual(Object.keys(rows).sort(), ['calme.png', 'faux.png', 'riche.png']);

  const classes = ['ponctuelle', 'trainee', 'pixel_chaud', 'etendue', 'a_revoir'];
  for (const file of ['riche.png', 'calme.png']) {
    const r = reports[file];
    const c = rows[file];
    assert.equal(c[1], String(r.counts.total), file);
    assert.deepEqual(c.slice(2, 7), classes.map((k) => (r.counts[k] ? String(r.counts[k]) : '')), file);
    assert.equal(c[7], r.verdict.label.replace(/;/g, ','), file);
    assert.equal(c[8], r.engine.total_ms.toFixed(1), file);
    assert.match(c[8], /^\d+\.\d$/, file);
    assert.equal(c[9], '', file);
    // What the verdict says of the signals to re-examine, the a_revoir cell says too.
    const m = r.verdict.label.match(/^(\d+) signa(?:l|ux) à revoir/);
    assert.equal(c[6], m ? m[1] : (r.counts.a_revoir ? String(r.counts.a_revoir) : ''), file);
  }
  // The rich field: more sources than the report lists, the faint one to re-examine among the
  // unlisted, and the CSV counts them all.
  const rich = reports['riche.png'];
  assert.ok(rich.counts.total > rich.sources.length, `${rich.counts.total} / ${rich.sources.length}`);
  assert.equal(rich.verdict.code, 'candidat', rich.verdict.label);
  assert.ok(!rich.sources.some((s) => s.class === 'a_revoir'), 'the source to re-examine is beyond the listed ones');
  assert.equal(rows['riche.png'][6], String(rich.counts.a_revoir));
  assert.ok(Number(rows['riche.png'][1]) > 400);
  // The file that is no image: the page's sentence, no decoder English.
  assert.deepEqual(rows['faux.png'].slice(1, 9), ['', '', '', '', '', '', '', '']);
  assert.equal(rows['faux.png'][9], "Cette image n'a pas pu être lue : le fichier est abîmé ou n'est pas dans le format que son nom annonce.");
  // The journal's summary lines count as the CSV does.
  const j = (await journal(page)).map((e) => e.text);
  assert.ok(j.some((l) => l.startsWith(`★ riche.png — ${rich.counts.total} sources · `)), JSON.stringify(j.slice(0, 8)));
  assert.deepEqual(errors, []);
});
