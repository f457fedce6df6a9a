// The night watch's pure functions as the page runs them: passes and aircraft against events,
// the recurrence finder over the night history, the sun's altitude and the next dusk, the
// review and publication ranks and the published night summary.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { session } from './harness.mjs';

async function ready(t) {
  const s = await session(t, { storage: { hc_welcome_v1: '1' } });
  await s.page.goto(s.app.address);
  await s.page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  return s;
}

test('passes and aircraft against events', async (t) => {
  const { page, errors } = await ready(t);
  const r = await page.evaluate(async () => {
    const w = await import('/watch.js');
    const T = (hms) => Date.parse(`2026-12-16T${hms}Z`);
    const pass = { name: 'ISS', start_utc: '2026-12-16T22:00:00+00:00', end_utc: '2026-12-16T22:10:00+00:00', az_start: 350, az_end: 10, max_el: 40 };
    const ev = (a, b, azel) => ({ abs_start: T(a), abs_end: T(b), azel });
    const snaps = [
      { t: T('22:00:00'), list: [{ c: 'AFR1', az: 350, el: 10, d: 50, alt: 9000 }, { c: 'SOLO', az: 100, el: 5, d: 80, alt: 11000 }] },
      { t: T('22:05:00'), list: [{ c: 'AFR1', az: 10, el: 20, d: 40, alt: 9500 }, { c: 'LATE', az: 200, el: 3, d: 100, alt: 12000 }] },
    ];
    const air = w.aircraftDuringEvent(ev('22:02:00', '22:02:00'), snaps);
    return {
      overlap: [ev('22:11:00', '22:11:05'), ev('22:12:00', '22:12:05'), ev('21:57:00', '21:58:31'), ev('21:57:00', '21:58:29')]
        .map((e) => w.passesDuringEvent(e, [pass]).length),
      badPass: w.passesDuringEvent(ev('22:01:00', '22:02:00'), [{ ...pass, start_utc: 'hier' }]).length,
      az: [T('22:05:00'), T('21:00:00'), T('23:00:00'), T('22:02:30')].map((tm) => w.passAzAt(pass, tm)),
      azNull: [w.passAzAt({ ...pass, end_utc: pass.start_utc }, T('22:00:00')), w.passAzAt({ ...pass, end_utc: 'x' }, 0)],
      posOk: [
        w.passPositionOk(ev('22:05:00', '22:05:00', { az: 20, el: 50 }), pass),
        w.passPositionOk(ev('22:05:00', '22:05:00', { az: 26, el: 50 }), pass),
        w.passPositionOk(ev('22:05:00', '22:05:00', { az: 335, el: 55 }), pass),
        w.passPositionOk(ev('22:05:00', '22:05:00', { az: 0, el: 55.5 }), pass),
        w.passPositionOk(ev('22:05:00', '22:05:00'), pass),
      ],
      air,
      airFar: w.aircraftDuringEvent(ev('22:12:00', '22:12:00'), snaps.slice(1)),
      airOne: w.aircraftDuringEvent(ev('22:09:00', '22:09:00'), snaps.slice(1)),
      airNone: w.aircraftDuringEvent(ev('22:09:00', '22:09:00'), []),
      proc: [w.procSize(1920, 1080), w.procSize(640, 480), w.procSize(50, 30), w.procSize(1281, 721)],
    };
  });
  assert.deepEqual(r.overlap, [1, 0, 1, 0]);
  assert.equal(r.badPass, 0);
  assert.deepEqual(r.az.map((v) => Math.round(v * 1000) / 1000), [0, 350, 10, 355]);
  assert.deepEqual(r.azNull, [null, null]);
  assert.deepEqual(r.posOk, [true, false, true, false, null]);
  // 22:02 between 22:00 and 22:05: weight 0.4; AFR1 from 350° to 10° crosses north.
  const afr = r.air.find((a) => a.callsign === 'AFR1');
  assert.ok(Math.abs(afr.az - 358) < 1e-9, String(afr.az));
  assert.ok(Math.abs(afr.el - 14) < 1e-9);
  assert.equal(afr.alt, 9500);
  assert.equal(afr.dist, 46);
  assert.equal(afr.interp_min, 3);
  assert.deepEqual(r.air.map((a) => a.callsign).sort(), ['AFR1', 'LATE', 'SOLO']);
  assert.equal(r.airFar, null, 'a lone snapshot 7 minutes away gives no aircraft check');
  assert.equal(r.airOne.length, 2);
  assert.equal(r.airNone, null);
  assert.deepEqual(r.proc, [[1280, 720], [640, 480], [64, 64], [1280, 720]]);
  assert.deepEqual(errors, []);
});

test('recurrence finder over the night history', async (t) => {
  const { page } = await ready(t);
  const r = await page.evaluate(async () => {
    const at = (day, h, m, s = 0) => new Date(2026, 0, 10 + day, h, m, s).getTime();
    const night = (day, events) => ({ started: at(day, 19, 0), events });
    const ev = (day, h, m, az, el, cls = 'satellite', s = 0) => ({ t: at(day, h, m, s), az, el, class: cls, d: 2 });
    const f = (await import('/recur.js')).hcFindRecurrences;
    const slide = [night(0, [ev(0, 22, 0, 120, 40)]), night(1, [ev(1, 22, 20, 125, 40)]), night(2, [ev(2, 22, 40, 118, 40, 'a_revoir')])];
    const fixed = [night(0, [ev(0, 22, 0, 120, 40)]), night(1, [ev(1, 22, 0, 125, 40)]), night(2, [ev(2, 22, 0, 118, 40)])];
    const across0 = [night(0, [ev(0, 1, 0, 355, 30)]), night(1, [ev(1, 1, 0, 5, 30)]), night(2, [ev(2, 1, 0, 359, 30)])];
    // A seed at 120°, a second event 16° away joins nothing, so the group sees two nights only.
    const apart = [night(0, [ev(0, 22, 0, 120, 40)]), night(1, [ev(1, 22, 0, 136, 40)]), night(2, [ev(2, 22, 0, 120, 40)])];
    const rounding = [night(0, [ev(0, 21, 59, 200, 20, 'avion', 36)]), night(1, [ev(1, 21, 59, 200, 20, 'avion', 36)]), night(2, [ev(2, 21, 59, 200, 20, 'avion', 36)])];
    const many = [];
    for (let d = 0; d < 3; d++) {
      const evs = [];
      for (let k = 0; k < 8; k++) evs.push(ev(d, 20 + (k % 4), 10 + d * (k % 3), k * 40, 10 + k * 2));
      many.push(night(d, evs));
    }
    const noisy = [night(0, [ev(0, 22, 0, 50, 40)]), night(1, [ev(1, 22, 30, 50, 40)]), night(2, [ev(2, 22, 0, 50, 40)])];
    return {
      slide: f(slide), fixed: f(fixed), across0: f(across0), apart: f(apart), rounding: f(rounding),
      two: f(slide.slice(0, 2)), notList: f({}), noAz: f(slide.map((n) => ({ ...n, events: n.events.map((e) => ({ ...e, az: null })) }))),
      many: f(many), noisy: f(noisy),
    };
  });
  assert.equal(r.slide.length, 1);
  const s = r.slide[0];
  assert.equal(s.kind, 'glissement-orbital');
  assert.equal(s.n_nights, 3);
  assert.ok(Math.abs(s.drift_min_per_day - 20) < 1e-9);
  assert.ok(Math.abs(s.rms_min) < 1e-9);
  assert.equal(s.time_hm, '22:20');
  assert.ok(Math.abs(s.el - 40) < 1e-9);
  assert.ok(Math.abs(s.az - 121) < 0.1, String(s.az));
  assert.deepEqual(s.classes, ['satellite', 'a_revoir']);
  assert.equal(r.fixed[0].kind, 'horaire-fixe');
  assert.equal(r.fixed[0].time_hm, '22:00');
  assert.equal(r.across0.length, 1);
  assert.ok(r.across0[0].az < 1 || r.across0[0].az > 359, String(r.across0[0].az));
  assert.equal(r.across0[0].time_hm, '01:00');
  assert.deepEqual(r.apart, []);
  assert.equal(r.rounding[0].time_hm, '22:00', '21 h 59.6 min is written 22:00');
  assert.deepEqual(r.two, []);
  assert.deepEqual(r.notList, []);
  assert.deepEqual(r.noAz, []);
  assert.ok(r.many.length <= 6);
  for (let i = 1; i < r.many.length; i++) {
    const a = r.many[i - 1];
    const b = r.many[i];
    assert.ok(a.n_nights > b.n_nights || (a.n_nights === b.n_nights && a.rms_min <= b.rms_min));
  }
  assert.deepEqual(r.noisy, [], 'an rms above 6 minutes drops the group');
});

test('sun altitude and the next dusk', async (t) => {
  const { page } = await ready(t);
  const r = await page.evaluate(async () => {
    const m = await import('/marathon.js');
    const june = Date.parse('2026-06-21T12:00:00Z');
    return {
      june: m.sunAltitudeDeg(44, 3, june),
      dec: m.sunAltitudeDeg(44, 3, Date.parse('2026-12-21T12:00:00Z')),
      dusk: new Date(m.nextSunBelow(44, 3, june, -9)).toISOString(),
      north: m.nextSunBelow(70, 20, june, -9),
      midnight: m.sunAltitudeDeg(44, 3, Date.parse('2026-12-21T00:00:00Z')),
    };
  });
  assert.ok(Math.abs(r.june - 69.33) < 0.05, String(r.june));
  assert.ok(Math.abs(r.dec - 22.49) < 0.05, String(r.dec));
  assert.equal(r.dusk, '2026-06-21T20:35:00.000Z');
  assert.equal(r.north, null);
  assert.ok(r.midnight < -60);
});

test('ranks, summary and station name', async (t) => {
  const { page } = await ready(t);
  const r = await page.evaluate(async () => {
    const v = await import('/review.js');
    const T = (hms) => Date.parse(`2026-12-16T${hms}Z`);
    const classes = ['fixe', 'satellite', 'avion', 'inconnu', 'meteore', 'a_revoir', 'proche', 'satellite'];
    const events = classes.map((c, i) => ({ class: c, abs_start: T('21:00:00') + i * 60000, abs_end: T('21:00:05') + i * 60000, duration_s: 5, id: i }));
    const passes = [{ name: 'ISS', start_utc: '2026-12-16T20:59:00+00:00', end_utc: '2026-12-16T21:10:00+00:00', az_start: 100, az_end: 120, max_el: 50 }];
    events[1].azel = { az: 300, el: 20 }; // in time, elsewhere: no sat
    events[7].azel = { az: 118, el: 30 }; // in time and direction
    events[7].orbit = { fitted: true, altitude_km: 417.6 };
    events[7].flux_signature = { periodic: true, period_s: 1.2345 };
    const many = [];
    for (let i = 0; i < 20; i++) many.push({ class: i % 2 ? 'avion' : 'fixe', abs_start: T('22:00:00') + i, abs_end: T('22:00:01') + i, duration_s: 1 });
    const n = { started: T('19:00:00'), frames: 1234, segments: 3, events, passes, snapshots: [{ t: T('23:30:00') }] };
    return {
      review: v.sortByRank(events, v.reviewRank).map((e) => e.id),
      publish: v.sortByRank(events, v.publishRank).map((e) => e.id),
      sum: v.buildNightSummary(n, { lat: 44.0349, lon: 3.3651 }, 'Station 🌌'.padEnd(50, 'x'), T('23:59:00')),
      big: v.buildNightSummary({ started: T('19:00:00'), events: many, snapshots: [] }, { lat: -0.04, lon: 179.96 }, '', T('20:00:00') + 30 * 3600000),
      cut: [v.cutCodePoints('🌌'.repeat(45)), v.cutCodePoints('abc')],
    };
  });
  assert.deepEqual(r.review, [5, 4, 2, 1, 7, 6, 0, 3]);
  assert.deepEqual(r.publish, [5, 4, 1, 7, 2, 6, 0, 3]);
  const s = r.sum;
  assert.deepEqual(Object.keys(s), ['lat', 'lon', 'station', 'date_label', 'frames', 'segments', 'duration_h', 'counts', 'events', 'app_version']);
  assert.equal(s.lat, 44);
  assert.equal(s.lon, 3.4);
  assert.equal(Array.from(s.station).length, 40);
  assert.equal(s.date_label, '16/12/2026');
  assert.equal(s.duration_h, 4.5);
  assert.equal(s.app_version, '0.45.0');
  assert.deepEqual(s.counts, { fixe: 1, satellite: 2, avion: 1, inconnu: 1, meteore: 1, a_revoir: 1, proche: 1 });
  const sat1 = s.events.find((e) => e.azel === 'az 300° él 20°');
  assert.equal(sat1.sat, undefined, 'a pass elsewhere in the sky gives no sat');
  const sat7 = s.events.find((e) => e.azel === 'az 118° él 30°');
  assert.equal(sat7.sat, 'ISS');
  assert.equal(sat7.orbit_km, 418);
  assert.equal(sat7.blink_s, 1.23);
  assert.equal(s.events[0].time_hm, '22:05');
  assert.equal(r.big.events.length, 12);
  assert.equal(r.big.duration_h, 24);
  assert.equal(r.big.lat, 0);
  assert.equal(r.big.lon, 180);
  // Whole code points: 40 emoji, no lone surrogate, valid JSON both ways.
  assert.equal(Array.from(r.cut[0]).length, 40);
  assert.equal(JSON.parse(JSON.stringify(r.cut[0])), r.cut[0]);
  assert.ok(!/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(r.cut[0]));
  assert.equal(r.cut[1], 'abc');
});

test('night history keeps the newest 30; the recap escapes what it prints', async (t) => {
  const { page } = await ready(t);
  const r = await page.evaluate(async () => {
    const v = await import('/review.js');
    const m = await import('/marathon.js');
    const ev = (t0) => ({ class: 'satellite', abs_start: t0, abs_end: t0 + 2000, duration_s: 2, azel: { az: 10, el: 20 } });
    for (let i = 0; i < 31; i++) v.archiveNight({ started: 1e12 + i * 86400000, events: [ev(1e12 + i * 86400000 + 3600000), { class: 'avion', abs_start: 0, abs_end: 0 }] });
    v.archiveNight({ started: 5, events: [{ class: 'avion', abs_start: 0, abs_end: 0 }] }); // nothing anchored: not stored
    v.archiveNight({ started: 1e12 + 30 * 86400000, events: [ev(1e12 + 30 * 86400000 + 7200000), ev(1e12 + 30 * 86400000 + 7300000)] }); // same start replaces
    const h = v.loadNightHistory();
    const recap = m.buildMarathonRecapHtml({ nights: [{ started: 1e12, ended: 1e12 + 9 * 3600000, events: 2, frames: 123456, segments: 18, counts: { '<img src=x onerror=alert(1)>': 2 }, resumed: 1 }] });
    return { n: h.length, first: h[0].started, last: h[h.length - 1], recap, badHistory: (localStorage.setItem('hc_night_history_v1', '{'), v.loadNightHistory()) };
  });
  assert.equal(r.n, 30);
  assert.equal(r.first, 1e12 + 86400000);
  assert.equal(r.last.events.length, 2);
  assert.deepEqual(r.last.events[0], { t: 1e12 + 30 * 86400000 + 7201000, az: 10, el: 20, class: 'satellite', d: 2 });
  assert.ok(!r.recap.includes('<img'));
  assert.match(r.recap, /<h1>🏃 Récap marathon — 1 nuit de veille automatique<\/h1>/);
  assert.match(r.recap, /9\.0 h de surveillance · 123\s456 images analysées · 2 événements —/);
  assert.match(r.recap, /🔁 ×1/);
  assert.deepEqual(r.badHistory, []);
});
