// The page by keyboard alone: the welcome gate's door leaves the focus in the view it opens,
// a photo picked in the page's chooser and analysed leaves it on the new case, and the source
// rows are reached with Tab, walked with the arrows and chosen with Enter.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { session } from './harness.mjs';
import { starFieldPng } from './png.mjs';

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
