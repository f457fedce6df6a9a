// The printable investigation report of one video event, with its annex of the validation
// benches this program measured.
import { HC_LANG, L, nativeText } from './lang.js';
import { APP_VERSION, PRODUCT_PAGE } from './product.js';
import { invoke } from './calls.js';
import { saveTextWithDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { esc, fx, num, pad2 } from './format.js';
import { logEvent } from './journal.js';
import { BENCH_FIGURES } from './bench_figures.js';
import { className } from './video_classes.js';
import { videoState } from './video_state.js';
import { checkLabel, verdictLabel } from './video_stamp.js';

const S = videoState;

// The annex rows: each figure is read from bench_figures.js, which the annex benches of the
// engine write and its tests check, so the report prints only what this program measured.
const num2 = (v, d) => L(fx(v, d).replace('.', ','), fx(v, d));
const outOf = (k, n) => L(`${k} sur ${n}`, `${k} of ${n}`);
const STAMP_SCENARIOS = {
  honest: ['vraie vidéo, rotation du ciel', 'real video, sky rotation'],
  honest_horizon: ['vraie vidéo, horizon', 'real video, horizon'],
  lying_time: ['heure mensongère', 'false time'],
  frozen_sky: ['ciel figé', 'frozen sky'],
  moving_camera: ['caméra mobile', 'moving camera'],
  short_video: ['vidéo courte', 'short video'],
};

function anchorNote(a) {
  const t = a.tangent, f = a.fisheye;
  return L(
    `Banc synthétique : ${outOf(t.solid, t.fields)} champs de 30-60° résolus « solides » sous ${fx(t.impostor_pct, 0)} % d'imposteurs, ${t.missing_pct} % d'étoiles manquantes et ${t.noise_px} px de bruit ; pire centre ${num2(t.worst_centre_arcmin, 1)}', échelle ${num2(t.worst_scale_pct, 2)} %. Fisheye 120-185° : ${outOf(f.solid, f.fields)} « solides », pire centre ${num2(f.worst_centre_arcmin, 0)}', focale ${num2(f.worst_scale_pct, 2)} % ; annotation az/él tout-ciel à ${num2(f.worst_azel_deg, 2)}° près de la solution vraie.`,
    `Synthetic bench: ${outOf(t.solid, t.fields)} fields of 30-60° solved "solid" under ${fx(t.impostor_pct, 0)}% impostors, ${t.missing_pct}% missing stars and ${t.noise_px} px of noise; worst centre ${num2(t.worst_centre_arcmin, 1)}', scale ${num2(t.worst_scale_pct, 2)}%. Fisheye 120-185°: ${outOf(f.solid, f.fields)} "solid", worst centre ${num2(f.worst_centre_arcmin, 0)}', focal length ${num2(f.worst_scale_pct, 2)}%; all-sky az/el annotation within ${num2(f.worst_azel_deg, 2)}° of the true solution.`);
}

function orbitNote(o) {
  const range = o.aircraft_fit_km.length ? ` (${o.aircraft_fit_km[0]}-${o.aircraft_fit_km[1]} km)` : '';
  const planes = o.aircraft_fitted
    ? L(`${outOf(o.aircraft_fitted, o.aircraft_tracks)} ajustées comme orbites circulaires, dont ${o.aircraft_solid} « solides »${range} — ce test ne rejette pas un avion : une orbite compatible ne l'exclut pas.`,
      `${outOf(o.aircraft_fitted, o.aircraft_tracks)} fitted as circular orbits, ${o.aircraft_solid} of them "solid"${range} — this test does not reject an aircraft: a compatible orbit does not rule one out.`)
    : L(`aucune ajustée comme orbite (${o.aircraft_tracks} rejetées).`, `none fitted as an orbit (${o.aircraft_tracks} rejected).`);
  return L(
    `Altitudes 420/550/800 km (${o.satellite_tracks} arcs de 30 s, bruit 2') : ${outOf(o.satellite_fitted, o.satellite_tracks)} ajustés, altitude retrouvée à ${num2(o.satellite_worst_km, 1)} km près. Pistes d'avions en ligne droite (3 et 10 km, 70 et 250 m/s, 5-60 km, 20-180 s, bruit 0,05°) : ${planes}`,
    `Altitudes 420/550/800 km (${o.satellite_tracks} arcs of 30 s, 2' noise): ${outOf(o.satellite_fitted, o.satellite_tracks)} fitted, altitude found within ${num2(o.satellite_worst_km, 1)} km. Straight aircraft tracks (3 and 10 km, 70 and 250 m/s, 5-60 km, 20-180 s, 0.05° noise): ${planes}`);
}

function triNote(t) {
  const far = t.far_refused
    ? L(`objet à ${t.far_altitude_km} km refusé (parallaxe ${num2(t.far_parallax_deg, 1)}° < 2,5 sigma).`,
      `object at ${t.far_altitude_km} km refused (parallax ${num2(t.far_parallax_deg, 1)}° < 2.5 sigma).`)
    : L(`objet à ${t.far_altitude_km} km NON refusé (parallaxe ${num2(t.far_parallax_deg, 1)}°).`,
      `object at ${t.far_altitude_km} km NOT refused (parallax ${num2(t.far_parallax_deg, 1)}°).`);
  return L(
    `Objet à 10 km/${fx(t.true_speed_km_h, 0)} km/h (boussoles biaisées au hasard, sigma ${fx(t.sigma_deg, 0)}°, base ${fx(t.baseline_km, 0)} km, ${t.draws} tirages, ${t.triangulated} triangulés) : altitude médiane ${num2(t.median_altitude_km, 1)} km (écart max ${num2(t.worst_altitude_error_km, 1)} km), vitesse médiane ${fx(t.median_speed_km_h, 0)} km/h (écart max ${fx(t.worst_speed_error_km_h, 0)} km/h), altitude vraie dans la fourchette ±1 sigma ${outOf(t.altitude_in_band, t.draws)} ; ${far}`,
    `Object at 10 km/${fx(t.true_speed_km_h, 0)} km/h (compasses biased at random, sigma ${fx(t.sigma_deg, 0)}°, ${fx(t.baseline_km, 0)} km baseline, ${t.draws} draws, ${t.triangulated} triangulated): median altitude ${num2(t.median_altitude_km, 1)} km (worst error ${num2(t.worst_altitude_error_km, 1)} km), median speed ${fx(t.median_speed_km_h, 0)} km/h (worst error ${fx(t.worst_speed_error_km_h, 0)} km/h), true altitude within the ±1 sigma band ${outOf(t.altitude_in_band, t.draws)}; ${far}`);
}

function fluxNote(f) {
  const periods = f.blinks.map((b) => num2(b.period_s, 2)).join(L(' et ', ' and '));
  const found = f.blinks.map((b) => outOf(b.periodic, b.curves)).join(L(' et ', ' and '));
  const worst = Math.max(...f.blinks.map((b) => Number(b.worst_error_s)));
  return L(
    `Clignotements de ${periods} s (courbes de 15 s) : périodes retrouvées par autocorrélation ${found}, à ${num2(worst, 2)} s près ; flux stable reconnu ${outOf(f.steady_found, f.steady_curves)}, vacillement sans rythme reconnu ${outOf(f.irregular_found, f.irregular_curves)}.`,
    `Blinking at ${periods} s (15 s curves): periods found by autocorrelation ${found}, within ${num2(worst, 2)} s; steady light recognised ${outOf(f.steady_found, f.steady_curves)}, rhythmless flicker recognised ${outOf(f.irregular_found, f.irregular_curves)}.`);
}

function shadowNote(s) {
  const occ = s.occulted_stars[0] === s.occulted_stars[1] ? `${s.occulted_stars[0]}` : `${s.occulted_stars[0]}-${s.occulted_stars[1]}`;
  return L(
    `Ombre synthétique ${fx(s.speed_px_s, 0)} px/s détectée ${outOf(s.detected, s.crossings)}, vitesse à ${num2(s.worst_speed_error_px_s, 1)} px/s près (${occ} étoiles éteintes, front ±${num2(s.worst_front_px, 1)} px) ; voile ${s.veil_alarm ? 'pris pour une ombre' : 'rejeté'}, scintillement : ${s.twinkling_alarms} fausse(s) alerte(s) sur ${s.twinkling_skies} ciels, ciel calme : ${s.calm_alarms} sur ${s.calm_skies}.`,
    `Synthetic shadow at ${fx(s.speed_px_s, 0)} px/s detected ${outOf(s.detected, s.crossings)}, speed within ${num2(s.worst_speed_error_px_s, 1)} px/s (${occ} stars dimmed, front ±${num2(s.worst_front_px, 1)} px); veil ${s.veil_alarm ? 'taken for a shadow' : 'rejected'}, twinkling: ${s.twinkling_alarms} false alarm(s) in ${s.twinkling_skies} skies, calm sky: ${s.calm_alarms} in ${s.calm_skies}.`);
}

function stampNote(st) {
  const list = st.scenarios.map((c) => {
    const name = STAMP_SCENARIOS[c.scenario] ? L(...STAMP_SCENARIOS[c.scenario]) : c.scenario;
    return `${name} → ${c.verdict}${c.verdict === c.expected ? '' : L(` (attendu ${c.expected})`, ` (expected ${c.expected})`)}`;
  }).join(' ; ');
  return L(
    `${outOf(st.agreed, st.scenarios.length)} scénarios conformes : ${list}${st.global_verdict ? '.' : ' — jamais un « vrai/faux » global.'}`,
    `${outOf(st.agreed, st.scenarios.length)} scenarios as expected: ${list.replaceAll(' ; ', '; ')}${st.global_verdict ? '.' : ' — never an overall "true/false".'}`);
}

// A row whose figures are missing or malformed says so rather than stopping the page.
function benchNote(write, figures) {
  try {
    if (figures) return write(figures);
  } catch (_) {
    // fall through
  }
  return L('Pas de mesure de ce programme pour ce banc.', 'No measurement of this program for this bench.');
}

export const BENCH_NOTES = [
  ['anchor', L('Ancrage aux étoiles (Sky Anchor)', 'Sky anchoring (Sky Anchor)'), benchNote(anchorNote, BENCH_FIGURES.anchor)],
  ['orbit', L("Test d'orbite à une caméra", 'One-camera orbit test'), benchNote(orbitNote, BENCH_FIGURES.orbit)],
  ['tri', L('Triangulation à deux stations', 'Two-station triangulation'), benchNote(triNote, BENCH_FIGURES.tri)],
  ['flux', L('Empreinte lumineuse', 'Light fingerprint'), benchNote(fluxNote, BENCH_FIGURES.flux)],
  ['shadow', L("Détecteur d'ombres", 'Shadow detector'), benchNote(shadowNote, BENCH_FIGURES.shadow)],
  ['stamp', L("Tampon d'authenticité", 'Authenticity stamp'), benchNote(stampNote, BENCH_FIGURES.stamp)],
];

function nowLocalText() {
  const d = new Date();
  return HC_LANG === 'en'
    ? `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${d.getFullYear()}, ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
    : `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${d.getFullYear()} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/** The printable report of one event; `hash` is the video's SHA-256 or null. */
export function buildInvestigationHtml(e, report, hash) {
  const rows = [];
  const row = (head, value, margin = '', code = false) => rows.push(
    `<tr><th>${esc(head)}</th><td>${code ? `<code>${esc(value)}</code>` : esc(value)}</td><td class="m">${esc(margin)}</td></tr>`);
  const file = report && report.file ? report.file : '—';
  row(L('Fichier original', 'Original file'), file);
  if (hash) row(L('Empreinte SHA-256', 'SHA-256 fingerprint'), hash, L('intégrité vérifiable par quiconque', 'verifiable by anyone'), true);
  row(L('Classification prudente', 'Careful classification'), className(e.class), L('indice, pas identification', 'clue, not identification'));
  row(L('Durée / points suivis', 'Duration / tracked points'), `${fx(e.duration_s, 1)} s · ${num(e.n_points)}`);
  row(L('Vitesse angulaire estimée', 'Estimated angular rate'), `${fx(e.deg_per_s_estimate, 2)} °/s`, L('sans ancrage : ±20 %', 'unanchored: ±20%'));
  const a = e.anchor;
  const sav = (report && report.sky_anchor_video) || {};
  if (a) {
    row(L('Vitesse MESURÉE (ancrage étoiles)', 'MEASURED rate (star anchoring)'), `${fx(a.deg_per_s_measured, 3)} °/s`,
      `${L('résidu', 'residual')} ${fx(sav.residual_arcmin, 1)}' · ${sav.n_matched ?? '—'} ${L('étoiles', 'stars')}`);
    const f = Array.isArray(a.points_sky) ? a.points_sky[0] : null;
    if (f && typeof f.az === 'number') {
      const res = num(sav.residual_arcmin);
      row(L('Départ (mesuré)', 'Start (measured)'), `az ${fx(f.az, 1)}° · ${L('él', 'el')} ${fx(f.el, 1)}°`, res ? `±${fx(res / 60, 2)}°` : '');
    }
  }
  const o = e.orbit;
  if (o && o.fitted) {
    row(L("Test d'orbite", 'Orbit test'), `compatible ~${Math.round(num(o.altitude_km))} km · ${fx(o.period_min, 1)} min · ${fx(o.speed_km_s, 1)} km/s`,
      `${L('écart Kepler', 'Kepler mismatch')} ${fx(num(o.kepler_mismatch) * 100, 1)} % · ${L('plan', 'plane')} ${fx(o.plane_rms_deg, 2)}° (${o.quality ?? ''})`);
  } else if (o && o.reason) {
    row(L("Test d'orbite", 'Orbit test'), nativeText(o.reason));
  }
  const fs = e.flux_signature;
  if (fs && fs.analyzed) {
    if (fs.periodic) row(L('Empreinte lumineuse', 'Light fingerprint'), `${L('période', 'period')} ${fx(fs.period_s, 2)} s — ${nativeText(fs.class_hint)}`, `ACF ${fx(fs.acf_peak, 2)} · ${fx(fs.n_periods_seen, 0)} ${L('périodes', 'periods')}`);
    else row(L('Empreinte lumineuse', 'Light fingerprint'), fs.class_hint ? nativeText(fs.class_hint) : '—', fs.variability_pct !== undefined && fs.variability_pct !== null ? `${L('variabilité', 'variability')} ${fx(fs.variability_pct, 0)} %` : '—');
  }
  const auth = report && report.sky_authenticity && report.sky_authenticity.checks;
  if (auth) {
    for (const [k, c] of Object.entries(auth)) {
      row(`${L('Authenticité', 'Authenticity')} — ${checkLabel(k)}`, verdictLabel(c && c.verdict), nativeText((c && c.detail) || '').slice(0, 90));
    }
  }
  const title = L("Rapport d'enquête Halvorn — ", 'Halvorn investigation report — ') + file;
  let h = `<!doctype html><html lang="${HC_LANG}"><head><meta charset="utf-8"><title>${esc(title)}</title><style>`
    + '@page{size:A4;margin:18mm}body{font-family:Georgia,"Times New Roman",serif;color:#000;background:#fff;max-width:750px;margin:0 auto}'
    + 'table{border-collapse:collapse;width:100%}th,td{border:1px solid #bbb;padding:4px 6px;text-align:left;vertical-align:top}th{background:#eee}'
    + '.m{color:#777;font-size:small}@media print{.noprint{display:none}}</style></head><body>';
  h += `<h1>${esc(L("Rapport d'enquête — objet mobile", 'Investigation report — moving object'))}</h1>`;
  h += `<p>Halvorn Corvada v${esc(APP_VERSION)} · ${esc(nowLocalText())} · ${esc(L('généré localement, aucune donnée transmise', 'generated locally, nothing transmitted'))}</p>`;
  h += `<p class="noprint"><button onclick="window.print()">${esc(L('🖨 Imprimer / Enregistrer en PDF', '🖨 Print / Save as PDF'))}</button></p>`;
  h += `<h2>${esc(L('Mesures et marges', 'Measurements and margins'))}</h2><table id="measures">${rows.join('')}</table>`;
  h += `<h2>${esc(L('Annexe — méthodologie et bancs de validation', 'Annex — methodology and validation benches'))}</h2>`;
  const n = BENCH_FIGURES.n_benches;
  h += `<p>${esc(L(`Chaque mesure ci-dessus provient d'un algorithme que ce programme mesure sur banc synthétique reproductible (${n} bancs, rejoués par la suite de tests du moteur). Résultats mesurés :`,
    `Every measurement above comes from an algorithm this program measures on a reproducible synthetic bench (${n} benches, replayed by the engine test suite). Measured results:`))}</p><table>`;
  for (const [, t, x] of BENCH_NOTES) h += `<tr><th>${esc(t)}</th><td>${esc(x)}</td></tr>`;
  h += '</table>';
  h += `<footer><p>${esc(L('Vocabulaire prudent : « compatible » ne signifie jamais « confirmé ». Ce rapport décrit des mesures et leurs incertitudes ; il ne conclut pas sur l\'origine du phénomène. — Halvorn · ',
    '"Compatible" never means "confirmed". This report describes measurements and their uncertainties; it does not conclude on the phenomenon\'s origin. — Halvorn · '))}${esc(PRODUCT_PAGE)}</p></footer>`;
  return h + '</body></html>';
}

export async function exportInvestigationReport(e) {
  let hash = null;
  try {
    hash = S.videoPath ? String(await invoke('sha256_file', { path: S.videoPath })) : null;
  } catch (_) {
    hash = null; // a file outside the user folders has no fingerprint row
  }
  const stem = (S.videoReport && S.videoReport.file && S.videoReport.file !== '—' ? S.videoReport.file : 'objet').replace(/\.[A-Za-z0-9]+$/, '');
  try {
    const path = await saveTextWithDialog(`rapport-enquete-${stem}-ev${e.id}.html`, buildInvestigationHtml(e, S.videoReport, hash), 'HTML', 'html');
    if (path) {
      logEvent(L(`📋 Rapport d'enquête généré : ${path} — ouvre-le et imprime en PDF.`,
        `📋 Investigation report generated: ${path} — open it and print to PDF.`), true);
    }
  } catch (err) {
    logEvent(L('Rapport : ', 'Report: ') + formatError(err), false, true);
  }
}
