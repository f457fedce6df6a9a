// The morning review on an imported file of old element sets: low-orbit sets from 2008 (left
// out) and geostationary ones six months old (flagged). The badge, the journal and the review
// say how old the sets are and where they came from; a track moving 2.3°/s in the direction of
// a geostationary object is never "compatible" with it, in the card or in the export.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { watchSession, texts, waitJournal, startWatch, chooserRoot } from './watchkit.mjs';
import { tleText, epochField, checkDigit } from './tletext.mjs';

/** A geostationary set (no drag) of the given mean anomaly and epoch. */
function geoSet(n, meanAnomaly, epochMs) {
  const num = String(n).padStart(5, '0');
  const l1 = `1 ${num}U 98067A   ${epochField(epochMs)}  .00000000  00000-0  00000-0 0  292`.padEnd(68, ' ');
  const l2 = `2 ${num}   0.0500 247.4627 0002000 130.5360 ${meanAnomaly.toFixed(4).padStart(8)}  1.0027000056353`;
  return [`GEO ${num}`, l1 + checkDigit(l1), l2.slice(0, 68) + checkDigit(l2)].join('\n') + '\n';
}

function oldFile() {
  const epoch = Date.now() - 180 * 86400000;
  let text = tleText(Array.from({ length: 20 }, (_, i) => 30001 + i));
  for (let k = 0; k < 12; k++) text += geoSet(41001 + k, k * 30, epoch);
  return text;
}

test('morning review with an imported old file: the sets\' age everywhere the user looks, and no false match', async (t) => {
  const s = await watchSession(t, { fixtures: { 'Documents/old.tle': oldFile() } });
  const { page, app } = s;
  await page.goto(app.address);
  await page.click('[data-nav="video"]');
  await app.queueOpen(path.join(app.home, 'Documents', 'old.tle'));
  await page.$eval('#btn-tle-import', (b) => b.click());
  await waitJournal(page, /TLE importé : 32 satellites\./);
  // The badge: the import named, the sets' median age in days, all of them old, in amber.
  await page.waitForFunction(() => /fichier importé/.test(document.getElementById('tle-status').textContent));
  assert.match(await page.textContent('#tle-status'), /^TLE : 32 sats · fichier importé · < 1 h · éléments \d{4} j · 100 % anciens$/);
  assert.equal(await page.$eval('#tle-status', (b) => b.classList.contains('stale')), true);

  await startWatch(s, '44.03, 3.36');
  await waitJournal(page, /Contre-enquête armée/);
  await waitJournal(page, /^.*Éléments orbitaux \(fichier importé\)/);
  const line = (await texts(page)).find((x) => x.startsWith('Éléments orbitaux'));
  assert.match(line, /^Éléments orbitaux \(fichier importé\) : âge médian \d+ j · 100 % anciens \(20 écartés\)\.$/);
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);

  // The passes of the night: geostationary ones only, the low sets being far too old.
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.ok(stored.passes.length > 0, 'passes of the geostationary sets');
  for (const p of stored.passes) {
    assert.match(p.name, /^GEO /);
    assert.equal(p.tle_old, true);
    assert.ok(p.rate_max_deg_s < 0.01, JSON.stringify(p));
  }
  assert.equal(stored.passes_info.origin, 'import');
  // A fast track seen exactly where a geostationary object stands, in the middle of its pass.
  const p = stored.passes[0];
  const tm = (Date.parse(p.start_utc) + Date.parse(p.end_utc)) / 2;
  const az = await page.evaluate(async ([pass, t]) => (await import('/watch.js')).passAzAt(pass, t), [p, tm]);
  stored.events = [{
    id: 1, class: 'satellite', label: 'Satellite probable', start_ms: 0, end_ms: 4000, duration_s: 4, deg_per_s_estimate: 2.3,
    straightness: 0.99, n_points: 12, points: [[0, 10, 10, 50], [4000, 200, 12, 50]], blink: { periodic: false },
    abs_start: tm - 2000, abs_end: tm + 2000, seg_width: 640, seg_height: 360,
    azel: { az, el: p.max_el, ra: 1, dec: 2, anchor_age_s: 30, rate_deg_s: 2.3, dir_deg: 90 },
  }];
  await page.evaluate((n) => localStorage.setItem('hc_night_v1', JSON.stringify(n)), stored);
  await page.reload();
  await page.click('[data-nav="video"]');
  await page.waitForSelector('#cam-review:not(.hidden)');
  await page.waitForSelector('#cam-events [data-event-id="1"]');
  const card = await page.$eval('#cam-events [data-event-id="1"]', (c) => Array.from(c.children).map((x) => x.textContent));
  assert.ok(!card.some((x) => x.includes('ET dans cette direction')), card.join('\n'));
  assert.ok(card.some((x) => /^🛰️ Contre-enquête : GEO \d+ passait dans cette direction mais ne bouge pas ainsi \(observé 2\.30 °\/s, attendu 0\.\d+–0\.\d+ °\/s\) — ce n'est pas lui, l'événement reste à expliquer\.$/.test(x)), card.join('\n'));
  // The sets' age where the review is read.
  assert.match(await page.textContent('#cam-review-sets'), /^Éléments orbitaux \(fichier importé\) : âge médian \d+ j · 100 % anciens \(20 écartés\)\.$/);

  // The export names the imported file as the source, and no satellite as compatible.
  const target = path.join(app.home, 'Documents', 'nuit.html');
  await app.queueSave(target);
  await page.click('#btn-night-export');
  await waitJournal(page, /Revue du matin exportée/);
  const html = fs.readFileSync(target, 'utf8');
  assert.match(html, /passages de satellites brillants \(fichier importé\) connus pour cette nuit/);
  assert.ok(!html.includes('(Celestrak)'), 'an imported file is not Celestrak');
  assert.ok(!html.includes('(heure + direction)'), 'no compatible satellite');
});

test('a position given and no usable pass: the journal and the review say the sets are too old, never "no position"', async (t) => {
  // Low-orbit sets from 2008 only: every one is left out at the night's date.
  const s = await watchSession(t, { pageDialogs: true, fixtures: { 'Documents/old.tle': tleText(Array.from({ length: 12 }, (_, i) => 30001 + i)) } });
  const { page, app } = s;
  await startWatch(s, '44.03, 3.36', { before: async () => {
    // The sets imported through the page's own chooser, from the camera panel.
    await page.click('#btn-tle-import');
    await chooserRoot(page, 'Documents');
    await page.dblclick('#chooser-list .chooser-entry >> text=old.tle');
    await waitJournal(page, /TLE importé : 12 satellites\./);
  } });
  await waitJournal(page, /Contre-enquête non armée/, 30000);
  const j = await texts(page);
  assert.ok(j.includes('🛰️ Contre-enquête non armée : aucun passage utilisable, les éléments orbitaux sont trop anciens pour cette nuit — télécharge (↻) ou importe des éléments récents.'), j.join('\n'));
  assert.ok(!j.some((x) => x.includes('Contre-enquête armée')), j.join('\n'));
  const sets = j.findIndex((x) => x.startsWith('Éléments orbitaux (fichier importé)'));
  // Newest first: the sets' age was written before the verdict it explains.
  assert.ok(sets > j.findIndex((x) => x.includes('Contre-enquête non armée')), 'the sets\' age comes first');
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  const n = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.equal(n.passes.length, 0);
  n.events = [{
    id: 1, class: 'satellite', label: 'Satellite probable', start_ms: 0, end_ms: 4000, duration_s: 4, deg_per_s_estimate: 1.1,
    straightness: 0.99, n_points: 12, points: [[0, 10, 10, 50], [4000, 200, 12, 50]], blink: { periodic: false },
    abs_start: n.started + 60000, abs_end: n.started + 64000, seg_width: 640, seg_height: 360,
  }];
  await page.evaluate((x) => localStorage.setItem('hc_night_v1', JSON.stringify(x)), n);
  await page.reload();
  await page.click('[data-nav="video"]');
  await page.waitForSelector('#cam-review:not(.hidden)');
  await page.click('#btn-night-export');
  // The export asks the night's passes before its save form opens: if the form never opens
  // (seen once on a loaded machine), the journal says what the page was doing.
  await chooserRoot(page, 'Documents').catch(async (e) => {
    throw new Error(`${e.message}\njournal:\n${(await texts(page).catch(() => [])).join('\n')}`);
  });
  const name = await page.inputValue('#chooser-name');
  assert.match(name, /^corvada-nuit-\d{4}-\d\d-\d\d\.html$/);
  await page.click('#chooser-ok');
  await waitJournal(page, /Revue du matin exportée/);
  const html = fs.readFileSync(path.join(app.home, 'Documents', name), 'utf8');
  assert.ok(!html.includes('position de la station non renseignée'), 'a position was given');
  assert.match(html, /Contre-enquête satellites non armée : aucun passage utilisable, les éléments orbitaux sont trop anciens pour cette nuit\. Éléments orbitaux \(fichier importé\) : âge médian \d+ j · 100 % anciens \(12 écartés\)\./);
});
