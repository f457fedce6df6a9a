// The investigation report's annex in both languages: its six rows in their order, each text
// built from the committed bench figures (src/bench_figures.js) and nothing borrowed, the
// sentence naming the count of benches; and a fitted orbit's card line not ruling out an aircraft.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { session } from './harness.mjs';

const WELCOMED = { hc_welcome_v1: '1' };

// A fitted orbit on an anchored event, as `orbit_fit` answers one.
const EVENT = {
  id: 3, class: 'satellite', label: 'x', start_ms: 0, end_ms: 20000, duration_s: 20, n_points: 40, deg_per_s_estimate: 0.8,
  straightness: 0.99, points: [[0, 10, 10, 50], [20000, 200, 100, 50]],
  anchor: { points_sky: [{ t_ms: 0, ra: 10, dec: 20 }], path_deg: 12, deg_per_s_measured: 0.6, duration_s: 20, camera_drift_deg: 0 },
  orbit: { fitted: true, altitude_km: 325, period_min: 91.2, speed_km_s: 7.7, kepler_mismatch: 0.01, plane_rms_deg: 0.02, quality: 'solide' },
};

async function annexOf(page) {
  return page.evaluate(async (e) => {
    const m = { ...(await import('/video_investigation.js')), ...(await import('/video_cards.js')) };
    const f = (await import('/bench_figures.js')).BENCH_FIGURES;
    const doc = new DOMParser().parseFromString(m.buildInvestigationHtml(e, { file: 'v.webm', events: [e] }, null), 'text/html');
    const tables = doc.querySelectorAll('table');
    const rows = [...tables[tables.length - 1].querySelectorAll('tr')].map((r) => [r.querySelector('th').textContent, r.querySelector('td').textContent]);
    const card = m.buildVideoEventCard(e, { file: 'v.webm', events: [e] });
    const orbitLine = card.querySelector('.video-line.orbit').textContent;
    return { figures: f, keys: m.BENCH_NOTES.map((n) => n[0]), rows, sentence: doc.querySelector('h2 + p').textContent, orbitLine };
  }, EVENT);
}

test('the annex in French: six measured rows, the count of benches, no borrowed figure', async (t) => {
  const { page, app } = await session(t, { storage: WELCOMED });
  await page.goto(app.address);
  const a = await annexOf(page);
  const f = a.figures;
  assert.deepEqual(a.keys, ['anchor', 'orbit', 'tri', 'flux', 'shadow', 'stamp']);
  assert.deepEqual(a.rows.map((r) => r[0]), ['Ancrage aux étoiles (Sky Anchor)', "Test d'orbite à une caméra", 'Triangulation à deux stations',
    'Empreinte lumineuse', "Détecteur d'ombres", "Tampon d'authenticité"]);
  assert.equal(a.sentence, `Chaque mesure ci-dessus provient d'un algorithme que ce programme mesure sur banc synthétique reproductible (${f.n_benches} bancs, rejoués par la suite de tests du moteur). Résultats mesurés :`);
  const [anchor, orbit, tri, flux, shadow, stamp] = a.rows.map((r) => r[1]);
  assert.ok(anchor.includes(`${f.anchor.tangent.solid} sur ${f.anchor.tangent.fields} champs`), anchor);
  assert.ok(orbit.includes(`${f.orbit.aircraft_fitted} sur ${f.orbit.aircraft_tracks} ajustées comme orbites circulaires, dont ${f.orbit.aircraft_solid} « solides »`), orbit);
  assert.ok(!orbit.includes('un avion est rejeté'), orbit);
  assert.ok(tri.includes(`altitude médiane ${String(f.tri.median_altitude_km.toFixed(1)).replace('.', ',')} km`), tri);
  assert.ok(flux.includes(`flux stable reconnu ${f.flux.steady_found} sur ${f.flux.steady_curves}`), flux);
  assert.ok(shadow.includes(`détectée ${f.shadow.detected} sur ${f.shadow.crossings}`), shadow);
  assert.ok(stamp.startsWith(`${f.stamp.agreed} sur ${f.stamp.scenarios.length} scénarios conformes : `), stamp);
  for (const text of [anchor, orbit, tri, flux, shadow, stamp]) assert.ok(!/98 %|9,6 km|927 km\/h|19 tests/.test(text), text);
  assert.ok(a.orbitLine.startsWith('📡 Orbite circulaire compatible : altitude ~325 km, période 91.2 min, 7.7 km/s (solide) — hypothèse quasi circulaire, pas une identification.'), a.orbitLine);
  assert.ok(a.orbitLine.endsWith(` Un avion en ligne droite peut aussi coller : ce test ne l'exclut pas (banc : ${f.orbit.aircraft_fitted} pistes d'avion sur ${f.orbit.aircraft_tracks} ajustées).`), a.orbitLine);
});

test('the annex in English is its English twin', async (t) => {
  const { page, app } = await session(t, { storage: { ...WELCOMED, hc_lang: 'en' } });
  await page.goto(app.address);
  const a = await annexOf(page);
  const f = a.figures;
  assert.deepEqual(a.rows.map((r) => r[0]), ['Sky anchoring (Sky Anchor)', 'One-camera orbit test', 'Two-station triangulation',
    'Light fingerprint', 'Shadow detector', 'Authenticity stamp']);
  assert.equal(a.sentence, `Every measurement above comes from an algorithm this program measures on a reproducible synthetic bench (${f.n_benches} benches, replayed by the engine test suite). Measured results:`);
  const orbit = a.rows[1][1];
  assert.ok(orbit.includes(`${f.orbit.aircraft_fitted} of ${f.orbit.aircraft_tracks} fitted as circular orbits, ${f.orbit.aircraft_solid} of them "solid"`), orbit);
  for (const [, text] of a.rows) assert.ok(!/[«»]| sur | et |résolus|détectée/.test(text), text);
  assert.ok(a.orbitLine.endsWith(` A straight-flying aircraft can fit too: this test does not rule one out (bench: ${f.orbit.aircraft_fitted} of ${f.orbit.aircraft_tracks} aircraft tracks fitted).`), a.orbitLine);
});
