// The authenticity stamp of an anchored video: the sky checked against the claimed place and
// time (horizon, sky rotation, bright bodies), and a moving object cross-checked with satellites.
import { L, nativeText } from './lang.js';
import { invoke } from './calls.js';
import { formatError } from './errors.js';
import { fromLocalInput, fx, num } from './format.js';
import { logEvent } from './journal.js';
import { $, el } from './wiring.js';
import { videoState } from './video_state.js';
import { eventPoints } from './video_classes.js';

const S = videoState;

export const VERIFY_STYLE = {
  compatible: { color: '#66f2b2', icon: '✅' },
  contredit: { color: '#ff5d7d', icon: '⛔' },
  a_confirmer: { color: '#fcd34d', icon: '👁' },
  intestable: { color: '#94a3b8', icon: '⚪' },
};
export const VERIFY_LABELS = {
  horizon: ['Horizon', 'Horizon'],
  sidereal_drift: ['Rotation du ciel', 'Sky rotation'],
  bright_bodies: ['Astres brillants', 'Bright bodies'],
};

const verifyStyle = (v) => VERIFY_STYLE[v] || VERIFY_STYLE.intestable;
export const checkLabel = (k) => (VERIFY_LABELS[k] ? L(VERIFY_LABELS[k][0], VERIFY_LABELS[k][1]) : k);
// Verdict codes and indicator statuses as the reports print them (the codes stay in the data).
const CODE_LABELS = {
  compatible: ['compatible', 'compatible'],
  contredit: ['contredit', 'contradicted'],
  a_confirmer: ['à confirmer', 'to be confirmed'],
  intestable: ['intestable', 'untestable'],
  coherent: ['cohérent', 'consistent'],
  atypique: ['atypique', 'atypical'],
  non_mesurable: ['non mesurable', 'not measurable'],
};
export const verdictLabel = (v) => (CODE_LABELS[v] ? L(CODE_LABELS[v][0], CODE_LABELS[v][1]) : v);

/** True when a bright source stands at (x, y) of the luma frame: core (≤ 2 px) above its ring (≥ 5 px). */
export function brightBodySeen(luma, w, h, x, y) {
  const cx = Math.round(x);
  const cy = Math.round(y);
  let cs = 0;
  let cn = 0;
  let rs = 0;
  let rn = 0;
  for (let dy = -7; dy <= 7; dy++) {
    for (let dx = -7; dx <= 7; dx++) {
      const px = cx + dx;
      const py = cy + dy;
      if (px < 0 || py < 0 || px >= w || py >= h) continue;
      const d = Math.max(Math.abs(dx), Math.abs(dy));
      const v = luma[py * w + px];
      if (d <= 2) {
        cs += v;
        cn++;
      } else if (d >= 5) {
        rs += v;
        rn++;
      }
    }
  }
  if (!cn || !rn) return false;
  const ring = rs / rn;
  return cs / cn > ring + Math.max(8, 0.15 * ring);
}

function verifyBlock(color, head, body) {
  const b = el('div', 'verify-check');
  b.style.borderLeft = `3px solid ${color}`;
  const hd = el('div', 'verify-head', head);
  hd.style.color = color;
  b.appendChild(hd);
  b.appendChild(el('div', 'verify-detail', body));
  return b;
}

export async function runSkyVerify() {
  const ctx = S.videoVerifyCtx;
  if (!ctx) {
    window.alert(L('Ancre d\'abord la vidéo aux étoiles.', 'Anchor the video to the stars first.'));
    return;
  }
  const parts = String($('verify-latlon')?.value || '').split(',').map((s) => s.trim()).filter((s) => s !== '').map(Number);
  const tClaimedMs = fromLocalInput($('verify-datetime')?.value);
  if (parts.length !== 2 || !parts.every(Number.isFinite) || !Number.isFinite(tClaimedMs)) {
    window.alert(L('Renseigne le lieu (lat, lon) et l\'heure revendiqués.', 'Fill in the claimed place (lat, lon) and time.'));
    return;
  }
  const [lat, lon] = parts;
  const box = $('verify-result');
  if (box) box.textContent = '…';
  let reply;
  try {
    reply = await invoke('sky_verify', { wcsA: ctx.wcsA, wcsB: ctx.wcsB, dtS: ctx.dtS, w: ctx.w, h: ctx.h, lat, lon, tClaimedMs });
  } catch (e) {
    if (box) box.textContent = L('Erreur : ', 'Error: ') + formatError(e);
    return;
  }
  const checks = (reply && reply.checks) || {};
  const bb = checks.bright_bodies;
  if (bb && Array.isArray(bb.expected_in_frame) && bb.expected_in_frame.length && S.videoFirstFrame) {
    let missedBright = null;
    let all = true;
    for (const b of bb.expected_in_frame) {
      b.seen = brightBodySeen(S.videoFirstFrame.luma, ctx.w, ctx.h, num(b.x), num(b.y));
      if (!b.seen) {
        all = false;
        if (num(b.mag) <= -1.5) missedBright = b;
      }
    }
    if (missedBright) {
      bb.verdict = 'contredit';
      bb.detail = L(
        `${missedBright.name} (mag ${missedBright.mag}) devait être dans l'image au pixel prédit — aucune source brillante mesurée à cet endroit. Le ciel ne colle pas au lieu/heure revendiqués.`,
        `${nativeText(missedBright.name)} (mag ${missedBright.mag}) should be in the frame at the predicted pixel — no bright source measured there. The sky does not match the claimed place/time.`);
    } else if (all) {
      bb.verdict = 'compatible';
      bb.detail = L('Tous les astres attendus sont mesurés dans l\'image aux pixels prédits — cohérence forte.',
        'All expected bodies are measured in the frame at the predicted pixels — strong consistency.');
    }
  }
  if (box) box.textContent = '';
  for (const [key, c] of Object.entries(checks)) {
    const st = verifyStyle(c && c.verdict);
    const blk = verifyBlock(st.color, `${st.icon} ${checkLabel(key)} — ${L(String(c && c.verdict).replace('_', ' '), verdictLabel(c && c.verdict))}`, c && c.detail ? nativeText(c.detail) : '');
    blk.setAttribute('data-check', key);
    if (c && Array.isArray(c.expected_in_frame) && c.expected_in_frame.length) {
      blk.appendChild(el('div', 'verify-bodies', c.expected_in_frame.map((b) =>
        `${nativeText(b.name)} (mag ${b.mag}) → pixel (${Math.round(num(b.x))}, ${Math.round(num(b.y))})${b.seen === true ? ' ✓' : b.seen === false ? ' ✗' : ''}`).join(' · ')));
    }
    box?.appendChild(blk);
  }
  await movingObjectCheck(ctx, lat, lon, tClaimedMs, box);
  if (reply && reply.note) box?.appendChild(el('p', 'muted small verify-note', nativeText(reply.note)));
  if (S.videoReport) S.videoReport.sky_authenticity = reply;
  logEvent(L('🔎 Tampon d\'authenticité calculé — verdicts par test dans le panneau vidéo.',
    '🔎 Authenticity stamp computed — per-test verdicts in the video panel.'));
}

/**
 * The sky motion between two annotated points dt seconds apart: {rateDegS, dirDeg} (the
 * direction from straight up towards larger azimuths), or null when it cannot be told.
 */
export function skyMotion(a, b, dt) {
  if (!a || !b || !(dt > 0.2) || ![a.az, a.el, b.az, b.el].every((v) => typeof v === 'number' && Number.isFinite(v))) return null;
  const r = Math.PI / 180;
  const c = Math.sin(a.el * r) * Math.sin(b.el * r) + Math.cos(a.el * r) * Math.cos(b.el * r) * Math.cos((b.az - a.az) * r);
  const rate = Math.acos(Math.min(1, Math.max(-1, c))) / r / dt;
  const daz = ((b.az - a.az + 540) % 360) - 180;
  const x = daz * Math.cos(((a.el + b.el) / 2) * r);
  const y = b.el - a.el;
  const out = { rateDegS: rate };
  if (Math.hypot(x, y) > 1e-6) out.dirDeg = ((Math.atan2(x, y) / r) % 360 + 360) % 360;
  return out;
}

async function movingObjectCheck(ctx, lat, lon, tClaimedMs, box) {
  const events = (S.videoReport && Array.isArray(S.videoReport.events)) ? S.videoReport.events : [];
  const e = events.find((x) => x.anchor && Array.isArray(x.anchor.points_sky) && x.anchor.points_sky.length && eventPoints(x).length);
  if (!e) return;
  try {
    const pts = eventPoints(e);
    const mid = pts[Math.floor(pts.length / 2)];
    const tAbs = tClaimedMs + num(mid[0]);
    // The middle point is the direction; the first and last, dated, the motion on the sky.
    const first = pts[0];
    const last = pts[pts.length - 1];
    const ends = [[num(first[1]), num(first[2]), tClaimedMs + num(first[0])], [num(last[1]), num(last[2]), tClaimedMs + num(last[0])]];
    const ann = await invoke('sky_annotate', { wcs: ctx.wcsA, points: [[num(mid[1]), num(mid[2]), tAbs], ...ends], lat, lon });
    const p = ann && Array.isArray(ann.points) ? ann.points[0] : null;
    if (!p || typeof p.az !== 'number') return;
    const args = { lat, lon, tIso: new Date(tAbs).toISOString(), az: p.az, el: p.el };
    const motion = skyMotion(ann.points[1], ann.points[2], (num(last[0]) - num(first[0])) / 1000);
    if (motion) Object.assign(args, motion);
    const id = await invoke('identify_remote', args);
    const m = id && Array.isArray(id.matches) ? id.matches[0] : null;
    // A match on an old element set says how old: its position is uncertain.
    const old = m && m.tle_old === true
      ? L(` Éléments orbitaux de ${fx(num(m.tle_age_d), 0)} j : position incertaine.`, ` Orbital elements ${fx(num(m.tle_age_d), 0)} d old: uncertain position.`)
      : '';
    // Sets too old for the claimed date (or left out) cannot tell what was passing: their
    // silence is not "no known satellite".
    const share = num(id && id.sets_old_share, NaN);
    const tooOld = !m && id && share >= 0.5;
    const ageD = num(id && id.sets_age_d, NaN);
    const ageTxt = Number.isFinite(ageD) ? fx(ageD, 0) : '?';
    const pct = Number.isFinite(share) ? Math.round(share * 100) : 100;
    const blk = tooOld
      ? verifyBlock('#fcd34d', L('👁 Objet mobile — éléments orbitaux trop anciens', '👁 Moving object — orbital elements too old'), L(
        `Les éléments orbitaux disponibles sont trop anciens pour la date revendiquée (âge médian ${ageTxt} j · ${pct} % anciens ou écartés) : impossible de dire quel satellite passait sur cette trajectoire. Importe des éléments orbitaux de cette époque pour recouper.`,
        `The orbital elements at hand are too old for the claimed date (median age ${ageTxt} d · ${pct}% old or left out): no telling which satellite was on that track. Import orbital elements from that time to cross-check.`))
      : m
      ? verifyBlock('#66f2b2', L('✅ Objet mobile — compatible', '✅ Moving object — compatible'), L(
        `${m.name} passait à ${fx(num(m.sep_deg), 1)}° de la trajectoire au moment revendiqué — compatible ne veut pas dire confirmé.`,
        `${m.name} was passing ${fx(num(m.sep_deg), 1)}° from the track at the claimed time — compatible does not mean confirmed.`) + old)
      : verifyBlock('#94a3b8', L('⚪ Objet mobile — sans correspondance', '⚪ Moving object — no match'), L(
        'Aucun satellite brillant connu sur cette trajectoire à l\'heure revendiquée — à recouper (avions, autres).',
        'No known bright satellite on that track at the claimed time — cross-check it (aircraft, other).'));
    blk.setAttribute('data-check', 'moving_object');
    if (tooOld) blk.setAttribute('data-sets', 'too-old');
    box?.appendChild(blk);
  } catch (err) {
    logEvent(L('Croisement satellite du tampon : ', 'Stamp satellite cross-check: ') + formatError(err), false, true);
  }
}
