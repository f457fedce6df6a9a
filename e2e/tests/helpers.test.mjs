// The page's pure helpers as the browser runs them: formatting, escaping, positions typed by
// the user, the tangent-plane projection and the field-of-view selects.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { session } from './harness.mjs';

// The page open with the given storage, its start-up journal written.
async function openPage(t, storage = { hc_welcome_v1: '1' }) {
  const { page, app } = await session(t, { storage });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  return { page, app };
}

test('formatting, escaping and position helpers', async (t) => {
  const { page } = await openPage(t);
  const r = await page.evaluate(async () => {
    const s = { ...(await import('/format.js')), ...(await import('/errors.js')), ...(await import('/gps.js')) };
    const v = { ...(await import('/format.js')), ...(await import('/solve.js')) };
    const w = await import('/sky_marks.js');
    const wcs = { crval: [80, 20], crpix: [800, 500], cd: [[-1e-4, 0], [0, -1e-4]], k1: 0, r0: 1 };
    const back = w.wcsToPixel(wcs, 80, 20);
    return {
      ra: [359.9, 0, 15, 80.25, 359.999].map(v.fmtRa),
      dec: [-0.5, 0, 20, 89.9999, -45.25].map(v.fmtDec),
      latlon: v.fmtLatLon(44.03, -3.361234),
      ms: [undefined, 0, 12.34, 999.96, 1000, 2345.6].map(s.fmtMs),
      base: ['/home/u/Pictures/a.png', 'C:\\Users\\u\\b.jpg', '', 'nom'].map(s.basename),
      esc: [s.esc('a<b>&"c'), s.esc(null), s.esc(3)],
      err: [s.formatError(undefined), s.formatError('texte'), s.formatError(new Error('boum')), s.formatError({ a: 1 })],
      gps: ['44.03, 3.36', '44,03; 3,36', '44.03 3.36', '-91 3', '12 181', 'rien', ''].map(s.parseGpsText),
      centre: [back.x, back.y],
      behind: w.wcsToPixel(wcs, 260, -20),
      singular: w.wcsToPixel({ ...wcs, cd: [[1, 2], [2, 4]] }, 80, 20),
      // A 7 % barrel at r0 = 1000 px: the mapping stays monotonic out to r0/√(3·0.07) ≈ 2182 px.
      barrel: [500, 1000, 1500, 2000, 2150, 2250, 3000, 3780, 6000].map((rho) => {
        const p = w.wcsToPixel({ crval: [0, 0], crpix: [800, 500], cd: [[-1e-4, 0], [0, -1e-4]], k1: -0.07, r0: 1000 },
          (Math.atan(rho * 1e-4) * 180) / Math.PI, 0);
        return p && Math.round(p.x - 800);
      }),
      // A lens fitted whole: k1 −0.28 with k2 0.07 never folds; k2 −0.1 folds at r0·2^¼ ≈ 1189 px.
      whole: [500, 1000, 2000, 4000].map((rho) => {
        const p = w.wcsToPixel({ crval: [0, 0], crpix: [800, 500], cd: [[-1e-4, 0], [0, -1e-4]], k1: -0.28, k2: 0.07, r0: 1000 },
          (Math.atan(rho * 1e-4) * 180) / Math.PI, 0);
        return p && Math.round(p.x - 800);
      }),
      folding: [1000, 1150, 1250, 2000].map((rho) => {
        const p = w.wcsToPixel({ crval: [0, 0], crpix: [800, 500], cd: [[-1e-4, 0], [0, -1e-4]], k1: 0, k2: -0.1, r0: 1000 },
          (Math.atan(rho * 1e-4) * 180) / Math.PI, 0);
        return p && Math.round(p.x - 800);
      }),
      exif: [v.parseExifLocal('2026:01:15 22:00:05'), v.parseExifLocal('2026-01-15T22:00:05'), v.parseExifLocal('15/01/2026')],
      local: new Date(2026, 0, 15, 22, 0, 5).getTime(),
    };
  });
  assert.deepEqual(r.ra, ['0h00m', '0h00m', '1h00m', '5h21m', '0h00m']);
  assert.deepEqual(r.dec, ['−0°30′', '+0°00′', '+20°00′', '+90°00′', '−45°15′']);
  assert.equal(r.latlon, '44.0300° N, 3.3612° O');
  assert.deepEqual(r.ms, ['—', '0.0 ms', '12.3 ms', '1000.0 ms', '1.00 s', '2.35 s']);
  assert.deepEqual(r.base, ['a.png', 'b.jpg', '—', 'nom']);
  assert.deepEqual(r.esc, ['a&lt;b&gt;&amp;&quot;c', '', '3']);
  assert.deepEqual(r.err, ['erreur inconnue', 'texte', 'boum', '{"a":1}']);
  assert.deepEqual(r.gps, [{ lat: 44.03, lon: 3.36 }, { lat: 44.03, lon: 3.36 }, { lat: 44.03, lon: 3.36 }, null, null, null, null]);
  assert.deepEqual(r.centre, [800, 500]);
  assert.equal(r.behind, null);
  assert.equal(r.singular, null);
  // Inside the fold the points keep their side and order; past it they are not drawn at all
  // (a 7 % barrel used to throw them across the centre: a starburst through the frame).
  assert.deepEqual(r.barrel.map((x) => (x === null ? null : Math.sign(x))), [-1, -1, -1, -1, -1, null, null, null, null]);
  const inside = r.barrel.filter((x) => x !== null).map(Math.abs);
  assert.deepEqual(inside, inside.slice().sort((a, b) => a - b));
  assert.equal(inside[0], Math.round(500 * (1 - 0.07 * 0.25)));
  // r (1 + k1 q + k2 q²), q = (r / r0)²; the sky's x grows to the left of this plate.
  assert.deepEqual(r.whole, [500, 1000, 2000, 4000].map((rho) => {
    const q = (rho / 1000) ** 2;
    return -Math.round(rho * (1 - 0.28 * q + 0.07 * q * q));
  }));
  assert.deepEqual(r.folding, [-900, -949, null, null]);
  assert.deepEqual(r.exif, [r.local, r.local, null]);
});

test('field-of-view selects read profile values as numbers', async (t) => {
  const profiles = [{ id: 'p1', name: 'Dôme', created: 1, source: 'photo', projection: 'tan', fov_x_deg: 70.4189, residual_arcmin: 1, k1: 0 }];
  const { page } = await openPage(t, { hc_welcome_v1: '1', hc_cam_profiles_v1: JSON.stringify(profiles) });
  // The select lives in the studio, hidden until a case is open.
  await page.evaluate(() => { document.getElementById('solve-fov').value = 'profile:70.42'; });
  const r = await page.evaluate(async () => {
    const a = await import('/state.js');
    return [a.readFovDeg('solve-fov', 70), a.readFovDeg('absent', 55), a.readFovDeg('nav-fov', 70)];
  });
  assert.deepEqual(r, [70.42, 55, 70]);
  // Saving a profile under an existing name replaces it; the list stays within 20.
  page.promptAnswer = '  Dôme  ';
  const saved = await page.evaluate(async () => {
    const a = await import('/state.js');
    a.saveCamProfile({ fov_x_deg: 55.123, residual_arcmin: 0.84, distortion_k1: -0.02 }, 'photo');
    return JSON.parse(localStorage.getItem('hc_cam_profiles_v1'));
  });
  assert.equal(saved.length, 1);
  assert.equal(saved[0].name, 'Dôme');
  assert.equal(saved[0].projection, 'tan');
  assert.equal(saved[0].k1, -0.02);
  assert.match(saved[0].id, /^p[0-9a-z]{6}$/);
  const line = await page.textContent('#event-log .log-entry');
  assert.ok(line.endsWith('📷 Profil « Dôme » enregistré : champ 55.1° mesuré aux étoiles (résidu 0.8′).'), line);
  for (let i = 0; i < 21; i++) {
    page.promptAnswer = 'cam ' + i;
    await page.evaluate(async () => (await import('/state.js')).saveCamProfile({ fov_x_deg: 40, residual_arcmin: 1 }, 'photo'));
  }
  const names = await page.evaluate(() => JSON.parse(localStorage.getItem('hc_cam_profiles_v1')).map((p) => p.name));
  assert.equal(names.length, 20);
  assert.equal(names[0], 'cam 1');
  assert.equal(await page.$$eval('#solve-fov option[data-profile]', (o) => o.length), 20);
});

test('the lens row names a barrel for a negative k1 (+ k2) and a pincushion for a positive one', async (t) => {
  const { page } = await openPage(t);
  const rows = await page.evaluate(async () => {
    const v = await import('/solve.js');
    const base = { solved: true, quality: 'solide', ra_center: 249, dec_center: -5, fov_x_deg: 70, pixel_scale_arcsec: 234,
      rotation_deg: 159, parity: -1, n_matched: 40, n_detected: 77, residual_arcmin: 3.2, matched: [] };
    const out = [];
    // The last: a lens fitted whole, its corner moved by k1 + k2.
    for (const [k1, k2] of [[-0.148], [0.03], [0], [-0.286, 0.081]]) {
      v.renderAnchorPanel({ ...base, distortion_k1: k1, ...(k2 === undefined ? {} : { distortion_k2: k2 }) });
      const lens = [...document.querySelectorAll('#anchor-result .anchor-row')]
        .find((r) => r.querySelector('.anchor-label').textContent === 'Objectif');
      out.push(lens ? lens.querySelector('.anchor-value').textContent : null);
    }
    return out;
  });
  assert.deepEqual(rows, ['distorsion barillet 14.8 % au coin — mesurée et corrigée',
    'distorsion coussinet 3.0 % au coin — mesurée et corrigée', null,
    'distorsion barillet 20.5 % au coin — mesurée et corrigée']);
});

test('exports: measures with their decimals, the case solution, labels instead of raw codes', async (t) => {
  const { page } = await openPage(t);
  const r = await page.evaluate(async () => {
    const x = await import('/exports.js');
    const v = await import('/video_exports.js');
    const report = { path: '/h/Pictures/ciel.png', width: 640, height: 480, engine: { label: 'CPU', total_ms: 12, stages: [] },
      sky: { max_snr: 1829.6099853515625, median_star_fwhm: 2.3456789012, background_median: 0.1, noise_sigma_median: 0.01, clipped_pct: 0 },
      counts: { total: 3 }, params: { k_sigma: 5, psf_fwhm: 2.5 }, verdict: { label: 'ok', notes: [] }, sources: [] };
    const solution = { solved: true, ra_center: 83.8221, dec_center: -5.3911, fov_x_deg: 12.3456, pixel_scale_arcsec: 69.44444, quality: 'solide', residual_arcmin: 1.234567, n_matched: 31 };
    const withSol = x.buildHtmlReport({ id: 1, ts: 0, report, solution });
    const without = x.buildHtmlReport({ id: 2, ts: 0, report });
    const video = v.buildVideoHtmlReport({ file: 'a.webm', frames: 10, duration_s: 1, fps_estimate: 10, engine: 'cpu', fov_deg_estimate: 60, events: [],
      authenticity: { atypical: 0, measurable: 2, summary: 's', indicators: [{ status: 'coherent', label: 'Bruit', detail: 'd' }, { status: 'non_mesurable', label: 'Tremblement', detail: 'd' }] } });
    return { withSol, without, video };
  });
  assert.ok(r.withSol.includes('<tr><th>SNR maximal</th><td class="num">1829.6</td></tr>'));
  assert.ok(r.withSol.includes('<tr><th>FWHM stellaire médiane</th><td class="num">2.35 px</td></tr>'));
  assert.ok(!r.withSol.includes('1829.60998'));
  assert.ok(r.withSol.includes('<h2>Solution du ciel</h2>'));
  assert.ok(r.withSol.includes('<tr><th>Centre du champ</th><td class="num">5h35m · −5°23′</td></tr>'), r.withSol.slice(r.withSol.indexOf('Solution du ciel'), r.withSol.indexOf('Solution du ciel') + 400));
  assert.ok(r.withSol.includes('<tr><th>Champ mesuré</th><td class="num">12.3° (échelle 69.4″/px)</td></tr>'));
  assert.ok(r.withSol.includes('<tr><th>Qualité</th><td class="num">solide — résidu 1.2′, 31 étoiles appariées</td></tr>'));
  assert.ok(!r.without.includes('Solution du ciel'));
  assert.ok(r.video.includes('>cohérent</td>') && r.video.includes('>non mesurable</td>'));
  assert.ok(!/>coherent<|non_mesurable/.test(r.video));
});
