// One card per video event: metrics, anchoring, orbit and light-curve lines, its buttons, the
// trajectory and the light curve. The morning review draws the night's events with it too.
import { L, nativeText } from './lang.js';
import { fmtClock, fx, num } from './format.js';
import { el } from './wiring.js';
import { BENCH_FIGURES } from './bench_figures.js';
import { classMeta, className, eventPoints } from './video_classes.js';
import { videoState } from './video_state.js';
import { exportInvestigationReport } from './video_investigation.js';
import { submitEventToDovrenet } from './video_send.js';

const S = videoState;

/** The sentence after a fitted orbit: a straight aircraft track can pass the test too, with the bench's count. */
function planeCaveat() {
  const o = BENCH_FIGURES.orbit;
  const bench = o && o.aircraft_tracks
    ? L(` (banc : ${o.aircraft_fitted} pistes d'avion sur ${o.aircraft_tracks} ajustées)`, ` (bench: ${o.aircraft_fitted} of ${o.aircraft_tracks} aircraft tracks fitted)`)
    : '';
  return L(` Un avion en ligne droite peut aussi coller : ce test ne l'exclut pas${bench}.`,
    ` A straight-flying aircraft can fit too: this test does not rule one out${bench}.`);
}

/** Cards built per class before "… et N autres": a thousand events stay a short page. */
export const MAX_CLASS_CARDS = 12;

/** The line after the first cards of a list: the others are in the HTML export. */
export function moreCardsText(more) {
  return L(`… et ${more} autres (dans l'export HTML).`, `… and ${more} more (in the HTML export).`);
}

/**
 * The card's title beside its class chip: the event's sentence in the page's language, without
 * the class name it begins with ("Météore probable — traînée brève…" under the chip "Météore
 * probable" reads "Traînée brève…").
 */
export function eventTitle(e) {
  const label = String(e.label ?? '');
  const shown = nativeText(label);
  if (!label.startsWith(classMeta(e.class).fr + ' — ')) return shown;
  const i = shown.indexOf(' — ');
  if (i < 0) return shown;
  const rest = shown.slice(i + 3);
  return rest.charAt(0).toUpperCase() + rest.slice(1);
}

/** One event's card; `report` needs only `width` and `height`. */
export function buildVideoEventCard(e, report) {
  const meta = classMeta(e.class);
  const card = el('div', 'video-card event');
  card.setAttribute('data-event-id', String(e.id ?? ''));
  card.style.borderColor = meta.color + '55';
  const head = el('div', 'video-card-head');
  const chip = el('span', 'video-chip', className(e.class));
  chip.style.color = meta.color;
  chip.style.background = meta.color + '22';
  head.append(chip, ' ', el('b', '', eventTitle(e)));
  card.appendChild(head);
  let metrics = `${fmtClock(num(e.start_ms) / 1000)} → ${fmtClock(num(e.end_ms) / 1000)} (${fx(e.duration_s, 1)} s) · ${fx(e.deg_per_s_estimate, 2)} °/s · ${L('rectitude', 'straightness')} ${fx(num(e.straightness) * 100, 1)} % · ${num(e.n_points)} points`;
  if (e.blink && e.blink.periodic) metrics += ` · ${L('clignote à', 'blinks at')} ${fx(e.blink.freq_hz, 1)} Hz`;
  card.appendChild(el('div', 'video-metrics mono', metrics));
  const a = e.anchor;
  const first = a && Array.isArray(a.points_sky) ? a.points_sky[0] : null;
  if (a) {
    let t = `🎯 ${L('mesuré aux étoiles :', 'measured on the stars:')} ${fx(a.deg_per_s_measured, 3)} °/s · ${L('trace', 'path')} ${fx(a.path_deg, 2)}°`;
    if (first && typeof first.az === 'number') t += ` · ${L('départ', 'start')} az ${fx(first.az, 1)}° ${L('él', 'el')} ${fx(first.el, 1)}°`;
    const line = el('div', 'video-line anchor', t);
    line.style.color = '#66f2b2';
    card.appendChild(line);
  }
  const o = e.orbit;
  if (o) {
    let line = null;
    // A fit is no rejection of an aircraft: straight aircraft tracks fit too (annex bench).
    if (o.fitted) {
      const q = o.quality === 'solide' ? 'solid' : 'uncertain';
      line = el('div', 'video-line orbit', L(
        `📡 Orbite circulaire compatible : altitude ~${Math.round(num(o.altitude_km))} km, période ${fx(o.period_min, 1)} min, ${fx(o.speed_km_s, 1)} km/s (${o.quality}) — hypothèse quasi circulaire, pas une identification.${planeCaveat()}`,
        `📡 Compatible circular orbit: altitude ~${Math.round(num(o.altitude_km))} km, period ${fx(o.period_min, 1)} min, ${fx(o.speed_km_s, 1)} km/s (${q}) — near-circular assumption, not an identification.${planeCaveat()}`));
      line.style.color = '#7dd3fc';
    } else if (o.reason) {
      line = el('div', 'video-line orbit', L(`📡 Orbite : ${o.reason}`, `📡 Orbit: ${nativeText(o.reason)}`));
      line.style.color = '#94a3b8';
    }
    if (line) card.appendChild(line);
  }
  const fs = e.flux_signature;
  if (fs && fs.analyzed) {
    let line;
    if (fs.periodic) {
      line = el('div', 'video-line flux', L(
        `💡 Clignotement périodique : ${fx(fs.period_s, 2)} s (autocorrélation ${fx(fs.acf_peak, 2)}, ${fx(fs.n_periods_seen, 0)} périodes vues) — ${fs.class_hint ?? ''}.`,
        `💡 Periodic blinking: ${fx(fs.period_s, 2)} s (autocorrelation ${fx(fs.acf_peak, 2)}, ${fx(fs.n_periods_seen, 0)} periods seen) — ${nativeText(fs.class_hint)}.`));
      line.style.color = '#fcd34d';
    } else {
      line = el('div', 'video-line flux', L(
        `💡 Empreinte lumineuse : ${fs.class_hint ?? ''} (variabilité ${fx(fs.variability_pct, 0)} %).`,
        `💡 Light fingerprint: ${nativeText(fs.class_hint)} (variability ${fx(fs.variability_pct, 0)}%).`));
      line.style.color = '#8b93a8';
    }
    card.appendChild(line);
  }
  const buttons = el('div', 'video-card-buttons');
  if (S.videoReport && ('anchor' in e || 'orbit' in e || 'flux_signature' in e)) {
    const b = el('button', 'btn small video-report-btn', L("📋 Rapport d'enquête", '📋 Investigation report'));
    b.type = 'button';
    b.addEventListener('click', () => exportInvestigationReport(e));
    buttons.appendChild(b);
  }
  const sav = S.videoReport && S.videoReport.sky_anchor_video;
  if (first && typeof first.az === 'number' && sav && sav.gps) {
    const b = el('button', 'btn small accent video-send-btn', L('📡 Envoyer à Dovrenet (visées)', '📡 Send to Dovrenet (bearings)'));
    b.type = 'button';
    b.addEventListener('click', () => submitEventToDovrenet(e));
    buttons.appendChild(b);
  }
  if (buttons.children.length) card.appendChild(buttons);
  const canvases = el('div', 'video-canvases');
  const tr = el('canvas', 'video-traj');
  tr.width = 300;
  tr.height = 170;
  drawTrajectory(tr, e, report);
  const lc = el('canvas', 'video-curve');
  lc.width = 300;
  lc.height = 170;
  drawLightCurve(lc, e);
  canvases.append(tr, lc);
  card.appendChild(canvases);
  return card;
}

function canvasFrame(g, caption) {
  g.fillStyle = 'rgba(4,7,18,0.9)';
  g.fillRect(0, 0, 300, 170);
  g.strokeStyle = 'rgba(139,124,246,0.2)';
  g.lineWidth = 1;
  g.strokeRect(0.5, 0.5, 299, 169);
  g.fillStyle = 'rgba(148,163,184,0.7)';
  g.font = '9px sans-serif';
  g.fillText(caption, 8, 12);
}

export function drawTrajectory(canvas, e, report) {
  const g = canvas.getContext('2d');
  canvasFrame(g, L('trajectoire (cadre vidéo)', 'track (video frame)'));
  const pts = eventPoints(e);
  const n = pts.length;
  if (n < 2) return;
  const sx = 300 / Math.max(1, num(report && report.width, 1));
  const sy = 170 / Math.max(1, num(report && report.height, 1));
  const color = classMeta(e.class).color;
  g.strokeStyle = color;
  g.lineWidth = 1.4;
  for (let i = 1; i < n; i++) {
    g.globalAlpha = 0.25 + (0.75 * i) / n;
    g.beginPath();
    g.moveTo(num(pts[i - 1][1]) * sx, num(pts[i - 1][2]) * sy);
    g.lineTo(num(pts[i][1]) * sx, num(pts[i][2]) * sy);
    g.stroke();
  }
  g.globalAlpha = 1;
  g.fillStyle = color;
  g.beginPath();
  g.arc(num(pts[n - 1][1]) * sx, num(pts[n - 1][2]) * sy, 3.5, 0, Math.PI * 2);
  g.fill();
}

export function drawLightCurve(canvas, e) {
  const g = canvas.getContext('2d');
  canvasFrame(g, L('courbe lumineuse (flux ↑, temps →)', 'light curve (flux ↑, time →)'));
  const pts = eventPoints(e);
  if (pts.length < 2) return;
  const t0 = num(pts[0][0]);
  const t1 = num(pts[pts.length - 1][0]);
  const fmax = Math.max(1, ...pts.map((p) => num(p[3])));
  g.strokeStyle = classMeta(e.class).color;
  g.lineWidth = 1.4;
  g.beginPath();
  pts.forEach((p, i) => {
    const x = 8 + ((num(p[0]) - t0) / Math.max(t1 - t0, 1)) * (300 - 16);
    const y = 170 - 10 - (num(p[3]) / fmax) * (170 - 34);
    if (i === 0) g.moveTo(x, y);
    else g.lineTo(x, y);
  });
  g.stroke();
}
