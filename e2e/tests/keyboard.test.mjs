// The page by keyboard alone: the welcome gate's door leaves the focus in the view it opens,
// a photo picked in the page's chooser and analysed leaves it on the new case, and the source
// rows are reached with Tab, walked with the arrows and chosen with Enter; the viewer after a
// solve: the focus on the answer, labels apart, the grid on the photo only, a refit on resize.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { session } from './harness.mjs';
import { starFieldPng } from './png.mjs';
import { renderSky } from './sky.mjs';

const STARS = starFieldPng(640, 480, 60);

const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const view = a && a.closest('[data-view]');
  return { id: a ? a.id : '', tag: a ? a.tagName : '', view: view ? view.getAttribute('data-view') : null, row: a && a.dataset ? a.dataset.sourceId || null : null };
});

test('keyboard: the gate, the analysis and the source rows leave the focus where the work goes on', async (t) => {
  const { page, app, errors } = await session(t, { storage: {}, pageDialogs: true, fixtures: { 'Pictures/ciel.png': STARS } });
  await page.goto(app.address);
  await page.waitForSelector('#welcome-gate:not(.hidden)');
  assert.equal((await active(page)).id, 'welcome-photo');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#welcome-gate.hidden', { state: 'attached' });
  let a = await active(page);
  assert.ok(a.view && a.view.split(/\s+/).includes('analyse'), JSON.stringify(a));
  assert.notEqual(a.tag, 'BODY');

  // The photo: the focused control opens the chooser; the keyboard picks the file in it.
  await page.focus('#btn-pick-image');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#chooser #chooser-list .chooser-entry');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === 'Dossiers');
  await page.click('#chooser .chooser-root >> text=Images');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#chooser .chooser-crumb')).map((b) => b.textContent).join(' › ') === 'Dossiers › Images');
  await page.focus('#chooser-list');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('nav-case-count').textContent === '1', null, { timeout: 120000 });
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'studio-source-name', null, { timeout: 30000 });
  // The next Tab goes to the case's own controls, not to the page's top.
  await page.keyboard.press('Tab');
  a = await active(page);
  assert.ok(a.view && a.view.split(/\s+/).includes('analyse'), JSON.stringify(a));

  // The source rows: one tab stop, arrows to walk, Enter to choose.
  await page.waitForSelector('#source-tbody tr');
  const first = await page.$eval('#source-tbody tr', (r) => r.dataset.sourceId);
  let tabs = 0;
  while ((await active(page)).row === null && tabs < 60) {
    await page.keyboard.press('Tab');
    tabs++;
  }
  assert.equal((await active(page)).row, first, `reached in ${tabs} Tabs`);
  await page.keyboard.press('ArrowDown');
  const second = (await active(page)).row;
  assert.notEqual(second, first);
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#source-tbody tr.selected', (r) => r.dataset.sourceId), second);
  assert.deepEqual(errors, []);
});

test('viewer: the solve leaves the focus on its answer, labels never cover one another, the grid stays on the photo and a fitted view refits', async (t) => {
  const sky = renderSky({ ra0: 80, dec0: 20, fovX: 55, width: 1600, height: 1067 });
  const { page, app, errors } = await session(t, { storage: { hc_welcome_v1: '1' }, fixtures: { 'Pictures/champ.png': sky.png } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.fill('#input-image-path', path.join(app.pictures, 'champ.png'));
  await page.click('#btn-analyze-path');
  await page.waitForFunction(() => document.getElementById('nav-case-count').textContent === '1', null, { timeout: 120000 });
  await page.selectOption('#solve-fov', '55');
  await page.focus('#btn-solve');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /résolu ✓|résolution incertaine/.test(document.getElementById('anchor-status').textContent)
    && !document.getElementById('btn-solve').disabled, null, { timeout: 120000 });
  assert.equal((await active(page)).id, 'anchor-result');

  const view = () => page.evaluate(async () => (await import('/viewer.js')).viewState());
  const drawn = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await drawn();
  let v = await view();
  assert.ok(v.labels.length >= 3, JSON.stringify(v.labels.length));
  for (let i = 0; i < v.labels.length; i++) {
    for (let j = i + 1; j < v.labels.length; j++) {
      const a = v.labels[i];
      const b = v.labels[j];
      assert.ok(!(a.x0 < b.x1 && a.x1 > b.x0 && a.y0 < b.y1 && a.y1 > b.y0), `labels ${i} and ${j} overlap`);
    }
  }

  // The case report's photo carries what the viewer draws over it: markers, grid, names.
  const htmlPath = path.join(app.home, 'Documents', 'dossier.html');
  await app.queueSave(htmlPath);
  await page.click('#btn-export-report-html');
  await page.waitForFunction(() => document.querySelector('#event-log .log-entry')?.textContent.includes('Dossier HTML exporté : '));
  const html = fs.readFileSync(htmlPath, 'utf8');
  const nSources = await page.evaluate(() => Math.min(400, window.HALVORN_CORVADA.current().report.sources.length));
  assert.equal((html.match(/<circle class="marker"/g) || []).length, nSources);
  assert.ok((html.match(/<polyline class="grid"/g) || []).length >= 4, 'the sky grid');
  assert.ok(/<g clip-path="url\(#photo\)">/.test(html), 'the grid kept to the photo');
  assert.ok((html.match(/<text class="star"/g) || []).length >= 1, 'the matched stars named');

  // Zoomed out by keyboard, the source markers off: nothing of the sky grid around the photo.
  await page.click('#toggle-overlay');
  await page.focus('#viewer-canvas');
  for (let i = 0; i < 4; i++) await page.keyboard.press('-');
  await drawn();
  v = await view();
  const outside = await page.evaluate((st) => {
    const c = document.getElementById('viewer-canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const k = c.width / c.getBoundingClientRect().width;
    const x0 = st.tx * k; const y0 = st.ty * k;
    const x1 = (st.tx + st.preview.w * st.s) * k; const y1 = (st.ty + st.preview.h * st.s) * k;
    let lit = 0; let n = 0;
    for (let y = 0; y < c.height; y += 3) {
      for (let x = 0; x < c.width; x += 3) {
        if (x >= x0 - 2 && x <= x1 + 2 && y >= y0 - 2 && y <= y1 + 2) continue;
        n++;
        const i = (y * c.width + x) * 4;
        if (Math.abs(d[i] - 1) + Math.abs(d[i + 1] - 3) + Math.abs(d[i + 2] - 10) > 12) lit++;
      }
    }
    return { lit, n };
  }, v);
  assert.ok(outside.n > 1000, JSON.stringify(outside));
  assert.equal(outside.lit, 0, JSON.stringify(outside));

  // Fitted again (0), then the window changes size: the photo fills the new viewer.
  await page.keyboard.press('0');
  const before = (await view()).s;
  const size = page.viewportSize();
  await page.setViewportSize({ width: Math.round(size.width * 0.7), height: size.height });
  await page.waitForFunction(async (s0) => Math.abs((await import('/viewer.js')).viewState().s - s0) > 1e-3, before);
  v = await view();
  const wrap = await page.$eval('#viewer-wrap', (w) => ({ w: w.getBoundingClientRect().width, h: w.getBoundingClientRect().height }));
  const want = Math.min(wrap.w / v.preview.w, wrap.h / v.preview.h) * 0.98;
  assert.ok(Math.abs(v.s - want) < 1e-3 * want, `${v.s} vs ${want}`);
  assert.deepEqual(errors, []);
});

// Pixels of the viewer's canvas in the grid's cyan (blue well over red, not the green of the
// matched stars' rings).
const gridInk = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
  const c = document.getElementById('viewer-canvas');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i + 2] - d[i] > 45 && d[i + 2] >= d[i + 1]) n++;
  done(n);
}))));

test('viewer: an all-sky fisheye solution gets its sky grid, in the viewer and in the case report', async (t) => {
  const sky = renderSky({ ra0: 60, dec0: 45, fovX: 185, width: 1400, height: 1400, magLimit: 4.5, fisheye: true });
  const { page, app, errors } = await session(t, { storage: { hc_welcome_v1: '1' }, fixtures: { 'Pictures/toutciel.png': sky.png } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await page.fill('#input-image-path', path.join(app.pictures, 'toutciel.png'));
  await page.click('#btn-analyze-path');
  await page.waitForFunction(() => document.getElementById('nav-case-count').textContent === '1', null, { timeout: 120000 });
  await page.selectOption('#solve-fov', '185');
  await page.click('#btn-solve');
  await page.waitForFunction(() => /résolu ✓|résolution incertaine|non résolu|erreur moteur/.test(document.getElementById('anchor-status').textContent)
    && !document.getElementById('btn-solve').disabled, null, { timeout: 300000 });
  const sol = await page.evaluate(() => window.HALVORN_CORVADA.current().solution);
  assert.equal(sol.solved, true, JSON.stringify(sol).slice(0, 300));
  assert.equal(sol.projection, 'fisheye-equidistant', JSON.stringify(sol).slice(0, 300));

  // The grid's ink with the sky layer on, and without it: only the rings and names are left.
  await page.click('#toggle-overlay');
  const withGrid = await gridInk(page);
  await page.click('#toggle-skygrid');
  const without = await gridInk(page);
  assert.ok(withGrid > 3 * without + 500, `grid ${withGrid} px, without ${without} px`);
  await page.click('#toggle-skygrid');

  const htmlPath = path.join(app.home, 'Documents', 'toutciel.html');
  await app.queueSave(htmlPath);
  await page.click('#btn-export-report-html');
  await page.waitForFunction(() => document.querySelector('#event-log .log-entry')?.textContent.includes('Dossier HTML exporté : '));
  const html = fs.readFileSync(htmlPath, 'utf8');
  assert.ok((html.match(/<polyline class="grid"/g) || []).length >= 8, 'the sky grid of the fisheye');
  assert.ok(/<g clip-path="url\(#photo\)">/.test(html), 'the grid kept to the photo');
  assert.deepEqual(errors, []);
});
