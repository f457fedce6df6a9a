// The night watch and the publication against the real network commands: passes computed
// from a fresh element-set cache in the temporary HOME, aircraft from a fake OpenSky and the
// night report posted to a fake maker's service, all on 127.0.0.1.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fakeService, REPO } from './harness.mjs';
import { watchSession, texts, waitJournal, startWatch } from './watchkit.mjs';
import { checkDigit, epochField } from './tletext.mjs';

const SETS = fs.readFileSync(path.join(REPO, 'native', 'tests', 'data', 'network', 'local_sets.tle'), 'utf8');

// The sets re-dated to yesterday: sets of their own 2025 epoch are too old for tonight and
// would give no pass at all.
function freshCache() {
  const epoch = epochField(Date.now() - 86400000);
  const lines = SETS.split('\n').filter((l) => !l.startsWith('#')).map((l) => {
    if (!l.startsWith('1 ')) return l;
    const body = (l.slice(0, 18) + epoch + l.slice(32)).slice(0, 68);
    return body + checkDigit(body);
  });
  return `# halvorn-corvada tle cache\n# fetched_unix_ms=${Date.now() - 2 * 3600000}\n# source=test\n` + lines.join('\n');
}

test('watch: passes from the local element sets, aircraft from a fake OpenSky', async (t) => {
  const opensky = await fakeService((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    // One aircraft airborne 20 km north of the station at 9000 m, one on the ground.
    res.end(JSON.stringify({
      time: 1, states: [
        ['3c6444', 'AFR123  ', 'France', 1, 1, 3.36, 44.21, 9000, false, 230, 90, 0, null, 9100, '1000', false, 0],
        ['3c6445', 'GND1    ', 'France', 1, 1, 3.37, 44.05, 0, true, 0, 0, 0, null, 0, '1000', false, 0],
      ],
    }));
  });
  t.after(() => opensky.close());
  const s = await watchSession(t, { services: { opensky: opensky.origin }, fixtures: { '.halvorn/celestrak-visual.tle': freshCache() } });
  const { page } = s;
  await startWatch(s, '44.03, 3.36');
  await waitJournal(page, /Contre-enquête armée/);
  const armed = (await texts(page)).find((x) => x.startsWith('🛰️ Contre-enquête armée'));
  assert.match(armed, /^🛰️ Contre-enquête armée : \d+ passages \(SGP4 local, TLE 2\.0 h\) sur les 12 prochaines heures\.$/);
  await page.waitForFunction(() => (JSON.parse(localStorage.getItem('hc_night_v1')).aircraft || []).length >= 1, null, { timeout: 120000 });
  const night = JSON.parse(await page.evaluate(() => localStorage.getItem('hc_night_v1')));
  assert.equal(night.aircraft[0].list.length, 1);
  const a = night.aircraft[0].list[0];
  assert.equal(a.c, 'AFR123');
  assert.ok(a.az < 2 || a.az > 358, String(a.az));
  assert.ok(a.el > 20 && a.el < 30, String(a.el));
  assert.equal(a.d, Math.round(a.d));
  assert.ok(a.d > 19 && a.d < 24, String(a.d));
  assert.equal(a.alt, 9000);
  assert.match(opensky.requests[0].url, /^\/api\/states\/all\?lamin=/);
  assert.equal(opensky.requests.length, 1);
  await page.click('#btn-cam-stop');
  await waitJournal(page, /☀️ Veille terminée/);
});

test('publication through publish_night to a fake maker service', async (t) => {
  const web = await fakeService((req, res, body) => {
    web.bodies.push({ url: req.url, method: req.method, type: req.headers['content-type'], body: body.toString('utf8') });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ ok: true, page: 'http://127.0.0.1:9/nuits/77' }));
  });
  web.bodies = [];
  t.after(() => web.close());
  const T = (hms) => Date.parse(`2026-12-16T${hms}Z`);
  const events = [];
  for (let i = 0; i < 20; i++) events.push({ id: i, class: i % 4 ? 'avion' : 'meteore', abs_start: T('21:00:00') + i * 60000, abs_end: T('21:00:03') + i * 60000, duration_s: 3 });
  const nightRec = { started: T('19:00:00'), events, snapshots: [], frames: 999, segments: 2, passes: [], anchor: { sol: null, at: 0, tried: 0 } };
  const s = await watchSession(t, {
    services: { web: web.origin },
    storage: { hc_night_v1: JSON.stringify(nightRec), hc_station_gps_v1: '44.06, 3.34', hc_station_name: 'Causse <Noir>' },
  });
  const { page, app } = s;
  await page.goto(app.address);
  await page.click('[data-nav="video"]');
  await page.waitForSelector('#cam-review:not(.hidden)');
  await page.click('#btn-night-publish');
  await waitJournal(page, /🌍 Nuit publiée : http:\/\/127\.0\.0\.1:9\/nuits\/77/);
  const posts = web.bodies.filter((x) => x.url === '/api/night-report');
  assert.equal(posts.length, 1);
  const b = posts[0];
  assert.equal(b.method, 'POST');
  assert.equal(b.url, '/api/night-report');
  const report = JSON.parse(b.body);
  assert.equal(report.lat, 44.1);
  assert.equal(report.lon, 3.3);
  assert.equal(report.station, 'Causse <Noir>');
  assert.equal(report.app_version, '0.45.0');
  assert.equal(report.events.length, 12);
  assert.deepEqual(report.events.slice(0, 5).map((e) => e.class), ['meteore', 'meteore', 'meteore', 'meteore', 'meteore']);
  assert.deepEqual(report.counts, { avion: 15, meteore: 5 });
});
