// The morning review's satellite counter-check with a real-sized catalogue: the watch's own
// list of passes is cut to a bounded size (the highest of each quarter hour), yet an event at
// the time and in the direction of a pass culminating at about 30° still finds it, in the
// review and in its export, the sets imported and the export saved through the page's chooser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { watchSession, texts, waitJournal, startWatch, chooserRoot } from './watchkit.mjs';
import { checkDigit, epochField } from './tletext.mjs';

const N_SETS = 10000;

/** N low-orbit sets spread over planes, phases, inclinations and heights, of one epoch. */
function bigCatalogue(n, epochMs) {
  const out = [];
  const f = (v, w, d) => v.toFixed(d).padStart(w);
  for (let i = 0; i < n; i++) {
    const num = String(10001 + i).padStart(5, '0');
    const inc = 40 + ((i * 7.31) % 58);
    const raan = (i * 37.77) % 360;
    const ma = (i * 137.508) % 360;
    const mm = 14.2 + ((i * 0.6180339) % 1) * 1.6;
    const l1 = `1 ${num}U 98067A   ${epochField(epochMs)}  .00000000  00000-0  00000-0 0  292`.padEnd(68, ' ');
    const l2 = `2 ${num} ${f(inc, 8, 4)} ${f(raan, 8, 4)} 0004000 ${f(90, 8, 4)} ${f(ma, 8, 4)} ${f(mm, 11, 8)}    1`.padEnd(68, ' ').slice(0, 68);
    out.push(`SAT ${num}`, l1 + checkDigit(l1), l2 + checkDigit(l2));
  }
  return out.join('\n') + '\n';
}

test('a large catalogue still gives the review the 30° pass at an event\'s time', async (t) => {
  const now = Date.now();
  const s = await watchSession(t, { pageDialogs: true, fixtures: { 'Documents/big.tle': bigCatalogue(N_SETS, now - 86400000) } });
  const { page, app } = s;
  await startWatch(s, '44.03, 3.36', { before: async () => {
    await page.click('#btn-tle-import');
    await chooserRoot(page, 'Documents');
    await page.dblclick('#chooser-list .chooser-entry >> text=big.tle');
    await waitJournal(page, new RegExp(`TLE importé : ${N_SETS} satellites\\.`), 120000);
  } });
  await waitJournal(page, /🛰️ Contre-enquête armée : \d+ passages/, 300000);
  // The watch's list is the cut one.
  await waitJournal(page, /Liste réduite : \d+ passages sur \d+/, 30000);
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.ok(stored.passes.length <= 2000, String(stored.passes.length));

  // A pass culminating near 30° one to two hours on, left out of the watch's list.
  // The first of the coming hours that holds such a pass (the sky of a synthetic catalogue at
  // one hour may have none the watch's list cannot stand in for).
  let r = null;
  let pick = null;
  for (let ahead = 1; ahead <= 6 && !pick; ahead++) {
    const hour = Math.floor(now / 3600000) + ahead;
    // Asked by quarter hours: a whole hour of 10,000 sets can hold more passes than one reply
    // lists (the reply is then cut to the highest), and the review asks again by quarters too.
    r = await page.evaluate(async (h) => {
      const out = { source: 'local', passes: [], truncated: false };
      for (let q = 0; q < 4; q++) {
        const from = h * 3600000 + q * 900000;
        const a = await window.HALVORN_CORVADA.invoke('dovrenet_passes', { lat: 44.03, lon: 3.36, hours: 1, fromMs: from, toMs: from + 900000, minEl: 10 });
        if (a.source !== 'local') out.source = a.source;
        out.truncated = out.truncated || !!a.truncated;
        for (const p of a.passes) if (!out.passes.some((o) => o.name === p.name && o.start_utc === p.start_utc)) out.passes.push(p);
      }
      return out;
    }, hour);
    assert.equal(r.source, 'local');
    assert.equal(r.truncated, false, 'a quarter hour lists every pass');
    assert.ok(r.passes.every((p) => p.max_el >= 10), 'from 10° up');
    // The event at its culmination, where nothing of the watch's list would explain it.
    pick = await page.evaluate(async ([all, cut, h]) => {
      const w = await import('/watch.js');
      const eventAt = (p) => {
        const tc = Date.parse(p.culmination_utc);
        return {
          id: 1, class: 'satellite', label: 'Satellite probable', start_ms: 0, end_ms: 4000, duration_s: 4,
          deg_per_s_estimate: (p.rate_min_deg_s + p.rate_max_deg_s) / 2, straightness: 0.99, n_points: 12,
          points: [[0, 10, 10, 50], [4000, 200, 12, 50]], blink: { periodic: false },
          abs_start: tc - 2000, abs_end: tc + 2000, seg_width: 640, seg_height: 360,
          azel: { az: p.az_max, el: p.max_el, ra: 1, dec: 2, anchor_age_s: 30 },
        };
      };
      const fits = (e, list) => w.passesDuringEvent(e, list).filter((q) => w.passPositionOk(e, q) === true).map((q) => q.name);
      const listed = new Set(cut.map((p) => `${p.name}|${p.start_utc}`));
      for (const p of all) {
        if (p.max_el < 27 || p.max_el > 33 || listed.has(`${p.name}|${p.start_utc}`)) continue;
        // The review asks for every hour the event's window touches, 90 s either side: an event
        // near the hour's edge would also meet the next hour's passes, which this list lacks.
        const tc = Date.parse(p.culmination_utc);
        if (tc - 95000 < h * 3600000 || tc + 95000 >= (h + 1) * 3600000) continue;
        const e = eventAt(p);
        if (fits(e, cut).length === 0) return { event: e, names: fits(e, all) };
      }
      return null;
    }, [r.passes, stored.passes, hour]);
  }
  assert.ok(pick, `a 30° pass the watch's list cannot stand in for, among ${r.passes.length}`);
  assert.ok(pick.names.length >= 1);
  stored.events = [pick.event];
  await page.evaluate((n) => localStorage.setItem('hc_night_v1', JSON.stringify(n)), stored);
  await page.reload();
  await page.click('[data-nav="video"]');
  await page.waitForSelector('#cam-events [data-event-id="1"]', { timeout: 120000 });
  const card = await page.$eval('#cam-events [data-event-id="1"]', (c) => Array.from(c.children).map((x) => x.textContent));
  const line = card.find((x) => x.startsWith('🛰️ Contre-enquête : '));
  // A pass of the hour the watch's list left out, compatible in time, direction and motion.
  const m = line && line.match(/^🛰️ Contre-enquête : (.+?) passait à cette heure ET dans cette direction/);
  assert.ok(m && pick.names.includes(m[1]), card.join('\n') + '\n' + pick.names.join(', '));

  await page.click('#btn-night-export');
  await chooserRoot(page, 'Documents');
  const name = await page.inputValue('#chooser-name');
  await page.click('#chooser-ok');
  await waitJournal(page, /Revue du matin exportée/);
  const html = fs.readFileSync(path.join(app.home, 'Documents', name), 'utf8');
  const cell = html.match(/<td>(SAT \d{5}) <em>\(heure \+ direction\)<\/em><\/td>/);
  assert.ok(cell && pick.names.includes(cell[1]), 'the export names a pass of the hour');
  assert.ok(!(await texts(page)).some((x) => x.startsWith('Export nuit')));
});
