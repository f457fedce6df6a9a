// The element-set badge of the night watch: no cache, a fresh download from a fake CelesTrak
// on 127.0.0.1, a stale cache in amber, an unavailable status, and an import through the open
// dialog. Each test has its own temporary HOME, so the cache starts empty.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { session, fakeService, journal, until } from './harness.mjs';
import { tleText } from './tletext.mjs';

async function badgeSession(t, opts = {}) {
  const s = await session(t, { storage: { hc_welcome_v1: '1' }, ...opts });
  await s.page.goto(s.app.address);
  await s.page.click('[data-nav="video"]');
  return s;
}

const badge = (page) => page.textContent('#tle-status');

test('TLE badge: no cache, then a download, then an import through the open dialog', async (t) => {
  let serve = false;
  const celestrak = await fakeService((req, res) => {
    if (!serve) {
      res.writeHead(503, { 'Content-Type': 'text/plain' });
      res.end('maintenance');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(req.url.includes('stations') ? tleText([25544], Date.now()) : tleText([11111, 22222], Date.now()));
  });
  t.after(() => celestrak.close());
  const s = await badgeSession(t, {
    services: { celestrak: celestrak.origin },
    fixtures: { 'Documents/extra.tle': tleText([30001, 30002, 30003, 30004]), 'Documents/extra.csv': 'x' },
  });
  const { page, app } = s;
  await page.waitForFunction(() => document.getElementById('tle-status').textContent !== 'TLE : —');
  assert.equal(await badge(page), 'TLE : aucun cache — ↻ pour télécharger');
  serve = true;
  await page.$eval('#btn-tle-refresh', (b) => b.click()); // the camera panel stays closed
  await page.waitForFunction(() => /Catalogue TLE mis à jour/.test(document.getElementById('event-log').textContent));
  const line = (await journal(page)).find((e) => e.text.startsWith('Catalogue TLE'));
  assert.match(line.text, /^Catalogue TLE mis à jour : \d+ satellites \(Celestrak visual \+ stations\)\.$/);
  await page.waitForFunction(() => /sats/.test(document.getElementById('tle-status').textContent));
  // The badge names the source and says how old the sets themselves are.
  assert.match(await badge(page), /^TLE : \d+ sats · Celestrak · < 1 h · éléments 0\.\d j · 0 % anciens$/);
  assert.equal(await page.$eval('#tle-status', (b) => b.classList.contains('stale')), false);

  await app.queueOpen(path.join(app.home, 'Documents', 'extra.tle'));
  await page.$eval('#btn-tle-import', (b) => b.click());
  await page.waitForFunction(() => /TLE importé/.test(document.getElementById('event-log').textContent));
  assert.ok((await journal(page)).some((e) => e.text === 'TLE importé : 4 satellites.'));
  // An imported file of 2008 sets: named as such, their age in days, all of them old, in amber.
  const imported = /^TLE : 4 sats · fichier importé · < 1 h · éléments \d{4} j · 100 % anciens$/;
  await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('tle-status').textContent), imported.source);
  assert.equal(await page.$eval('#tle-status', (b) => b.classList.contains('stale')), true);
  // A refused import is a journal error and the badge stays.
  await app.queueOpen(path.join(app.home, 'Documents', 'extra.csv'));
  await page.$eval('#btn-tle-import', (b) => b.click());
  await page.waitForFunction(() => /Import TLE : extension attendue : \.tle ou \.txt/.test(document.getElementById('event-log').textContent));
  assert.match(await badge(page), imported);
});

test('a refresh that reaches no service keeps the cache and says that nothing was downloaded', async (t) => {
  const cache = `# halvorn-corvada tle cache\n# fetched_unix_ms=${Date.now() - 2 * 3600000}\n# source=import\n` + tleText([40001, 40002]);
  const s = await badgeSession(t, { fixtures: { '.halvorn/celestrak-visual.tle': cache } });
  const { page } = s;
  await page.waitForFunction(() => /sats/.test(document.getElementById('tle-status').textContent));
  await page.$eval('#btn-tle-refresh', (b) => b.click());
  const said = 'Mise à jour TLE : service injoignable — le cache local est conservé (cache de 2.0 h, fichier importé) ; rien n\'a été téléchargé.';
  await page.waitForFunction((t) => document.getElementById('event-log').textContent.includes(t), said, { timeout: 60000 });
  const all = await journal(page);
  assert.ok(!all.some((l) => l.text.startsWith('Catalogue TLE mis à jour')), JSON.stringify(all.slice(0, 4)));
  await page.waitForFunction(() => /sats/.test(document.getElementById('tle-status').textContent));
  assert.match(await badge(page), /^TLE : 2 sats · fichier importé · 2\.0 h · /);
});

test('an unreachable element-set service: one plain sentence, the transport text as its detail, once until it changes', async (t) => {
  // No CelesTrak here: the download meets a closed port.
  const s = await badgeSession(t);
  const { page } = s;
  await page.waitForFunction(() => document.getElementById('tle-status').textContent !== 'TLE : —');
  const sentence = 'Service des éléments orbitaux injoignable — le catalogue local reste en service, réessaie plus tard.';
  const refreshes = [];
  page.on('requestfinished', (r) => { if (r.url().includes('/ipc/tle_refresh')) refreshes.push(r.url()); });
  const lines = async () => page.$$eval('#event-log .log-entry', (els) => els.map((e) => ({ text: e.textContent, cls: e.className, detail: e.dataset.detail || '' })));
  await page.$eval('#btn-tle-refresh', (b) => b.click());
  await page.waitForFunction((t) => document.getElementById('event-log').textContent.includes(t), sentence, { timeout: 60000 });
  await page.waitForFunction(() => document.getElementById('tle-status').textContent !== 'TLE : téléchargement…');
  await page.$eval('#btn-tle-refresh', (b) => b.click());
  await page.waitForFunction(() => document.getElementById('tle-status').textContent !== 'TLE : téléchargement…', null, { timeout: 60000 });
  await until(() => refreshes.length >= 2);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(refreshes.length, 2, 'two downloads tried');
  const all = await lines();
  const hits = all.filter((l) => l.text.endsWith(' ' + sentence));
  assert.equal(hits.length, 1, JSON.stringify(all.slice(0, 5)));
  assert.match(hits[0].cls, /error/);
  assert.match(hits[0].detail, /error sending request|127\.0\.0\.1/, hits[0].detail);
  assert.ok(!all.some((l) => l.text.includes('Mise à jour TLE') || l.text.includes('error sending')), JSON.stringify(all.slice(0, 5)));
});

test('TLE badge: a stale cache in amber, an unavailable status', async (t) => {
  const fetched = Date.now() - 40 * 3600000;
  const cache = `# halvorn-corvada tle cache\n# fetched_unix_ms=${fetched}\n# source=test\n` + tleText([40001, 40002, 40003]);
  const s = await badgeSession(t, { fixtures: { '.halvorn/celestrak-visual.tle': cache } });
  const { page, context } = s;
  await page.waitForFunction(() => document.getElementById('tle-status').textContent !== 'TLE : —');
  assert.match(await badge(page), /^TLE : 3 sats · source inconnue · 40\.0 h · éléments \d{4} j · 100 % anciens$/);
  assert.equal(await page.$eval('#tle-status', (b) => b.classList.contains('stale')), true);
  assert.equal(await page.$eval('#tle-status', (b) => getComputedStyle(b).color), 'rgb(252, 211, 77)');
  await context.route('**/ipc/tle_status', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'cache TLE : erreur' }));
  await page.evaluate(async () => (await import('/watch.js')).refreshTleBadge());
  assert.equal(await badge(page), 'TLE : indisponible');
  assert.equal(await page.$eval('#tle-status', (b) => b.classList.contains('stale')), false);
});
