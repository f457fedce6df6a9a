// Morning review of the stored night: summary, snapshots, recurrences of the night history,
// moving shadows and the event cards with their counter-checks (satellite passes, aircraft,
// active meteor showers); the stand-alone night report, its export, the night history and the
// anonymised publication.
import { invoke } from './calls.js';
import { saveTextWithDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { enCount, esc, fmtHM, fmtInt, frCount, nowTime } from './format.js';
import { getStationGps } from './gps.js';
import { logEvent } from './journal.js';
import { HC_LANG, L, nativeText } from './lang.js';
import { APP_VERSION, SITE_ORIGIN } from './product.js';
import { storageGet, storageSet } from './storage.js';
import { $, setText } from './wiring.js';
import {
  night as watchNight, loadNight, setNight, passesDuringEvent, passPositionOk, passAzAt, aircraftDuringEvent,
  nearestAircraftInDirection, arcDeg, NIGHT_KEY, passDirectionOk, passMotionOk, eventRate,
  setsSourceName, setsAgeText, setsTooOld,
} from './watch.js';
import { buildVideoEventCard, moreCardsText } from './video_cards.js';
import { classMeta as videoClassMeta, className, countedClassName } from './video_classes.js';
import { hcFindRecurrences } from './recur.js';

export const HISTORY_KEY = 'hc_night_history_v1';
export const STATION_NAME_KEY = 'hc_station_name';
export const MAX_HISTORY = 30;
export const MAX_REVIEW_CARDS = 40;
export const MAX_PUBLISHED = 12;
/** The maker's web site, named by the reports' footers. */
export const MAKER_SITE = SITE_ORIGIN;
export const PUBLIC_NIGHTS_PAGE = MAKER_SITE + '/nuits.html';

const REVIEW_RANK = { a_revoir: 0, meteore: 1, avion: 2, satellite: 3, proche: 4, fixe: 5 };
const PUBLISH_RANK = { a_revoir: 0, meteore: 1, satellite: 2, avion: 3, proche: 4, fixe: 5 };

export function reviewRank(cls) {
  return Object.prototype.hasOwnProperty.call(REVIEW_RANK, cls) ? REVIEW_RANK[cls] : 9;
}

export function publishRank(cls) {
  return Object.prototype.hasOwnProperty.call(PUBLISH_RANK, cls) ? PUBLISH_RANK[cls] : 9;
}

/** Stable sort of events by a rank function of their class. */
export function sortByRank(events, rank) {
  return events.map((e, i) => [e, i]).sort((a, b) => rank(a[0].class) - rank(b[0].class) || a[1] - b[1]).map((x) => x[0]);
}

/** Colour and display name of a class (an unknown class shows as a_revoir). */
export function classMeta(cls) {
  const m = videoClassMeta(cls);
  return { color: m.color, name: className(cls) };
}

// ---- counts and times -----------------------------------------------------------------------

export function classCounts(events) {
  const c = {};
  for (const e of events || []) c[e.class] = (c[e.class] || 0) + 1;
  return c;
}

export function countsText(counts) {
  return Object.entries(counts).map(([k, n]) => countedClassName(n, k)).join(' · ');
}

function localDateTime(t) {
  const d = new Date(t);
  return HC_LANG === 'en' ? d.toLocaleString('en-GB') : d.toLocaleString('fr-FR');
}

function localDate(t) {
  return new Date(t).toLocaleDateString(HC_LANG === 'en' ? 'en-GB' : 'fr-FR');
}

const pad2 = (n) => String(n).padStart(2, '0');
// " sur N offertes" when the night counted the camera's frames and some were not analysed
// (a push still in flight when the camera offered the next one); nothing otherwise.
function offeredText(n, locale, word, tail) {
  const offered = Number(n.offered) || 0;
  return offered > (Number(n.frames) || 0) ? ` ${word} ${offered.toLocaleString(locale)} ${tail}` : '';
}

function isoDateUtc(t) {
  const d = new Date(t);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
}

function frenchDate(t) {
  const d = new Date(t);
  return `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${d.getFullYear()}`;
}

const midTime = (e) => (Number(e.abs_start) + Number(e.abs_end)) / 2;

// ---- night history --------------------------------------------------------------------------

export function loadNightHistory() {
  try {
    const v = JSON.parse(storageGet(HISTORY_KEY) || '[]');
    return Array.isArray(v) ? v : [];
  } catch (_) {
    return [];
  }
}

/** Adds the night's anchored events to the history (same start replaced, newest 30 kept). */
export function archiveNight(n) {
  if (!n || !Array.isArray(n.events) || !n.events.length) return;
  const events = n.events.filter((e) => e && e.azel).slice(0, 60).map((e) => ({
    t: midTime(e), az: e.azel.az, el: e.azel.el, class: e.class, d: e.duration_s,
  }));
  if (!events.length) return;
  const list = loadNightHistory().filter((h) => !h || h.started !== n.started);
  list.push({ started: n.started, events });
  list.sort((a, b) => Number(a.started) - Number(b.started));
  while (list.length > MAX_HISTORY) list.shift();
  storageSet(HISTORY_KEY, JSON.stringify(list));
}

export function findRecurrences() {
  try {
    const r = hcFindRecurrences(loadNightHistory());
    return Array.isArray(r) ? r : [];
  } catch (e) {
    console.error(e);
    return null;
  }
}

// ---- counter-checks (texts) -----------------------------------------------------------------

/** The satellite counter-check line of an event: {text, color} or null. */
export function satelliteCheck(e, n) {
  const nightPasses = reviewPasses(n);
  if (!nightPasses.length) return null;
  const during = passesDuringEvent(e, nightPasses);
  if (!during.length) {
    return { color: '', text: L('🛰️ Contre-enquête : aucun passage de satellite brillant connu à cette heure — événement à recouper.',
      '🛰️ Counter-check: no known bright satellite pass at that time — event to cross-check.') };
  }
  const tm = midTime(e);
  if (e.azel) {
    const ok = during.find((p) => passPositionOk(e, p) === true);
    const obs = Number(e.azel.az).toFixed(0);
    if (ok) {
      const exp = Number(passAzAt(ok, tm)).toFixed(0);
      return { color: '#66f2b2', text: L(`🛰️ Contre-enquête : ${ok.name} passait à cette heure ET dans cette direction (az observé ${obs}°, attendu ~${exp}°) — compatible ne veut pas dire confirmé.`,
        `🛰️ Counter-check: ${ok.name} was passing at that time AND in that direction (observed az ${obs}°, expected ~${exp}°) — compatible does not mean confirmed.`) + oldSetText(ok) };
    }
    // In that direction, but moving otherwise: a fast track is not a slow far object.
    const unlike = during.find((p) => passDirectionOk(e, p) === true && passMotionOk(e, p) === false);
    if (unlike) {
      const rate = eventRate(e);
      const lo = Number(unlike.rate_min_deg_s ?? unlike.rate_max_deg_s);
      const hi = Number(unlike.rate_max_deg_s);
      const seen = rate === null ? '?' : rate.toFixed(2);
      const want = Number.isFinite(lo) && Number.isFinite(hi) ? `${lo.toFixed(3)}–${hi.toFixed(3)}` : '?';
      return { color: '#fcd34d', text: L(`🛰️ Contre-enquête : ${unlike.name} passait dans cette direction mais ne bouge pas ainsi (observé ${seen} °/s, attendu ${want} °/s) — ce n'est pas lui, l'événement reste à expliquer.`,
        `🛰️ Counter-check: ${unlike.name} was passing in that direction but does not move like this (observed ${seen} °/s, expected ${want} °/s) — not it, the event remains unexplained.`) };
    }
    const p = during[0];
    const paz = passAzAt(p, tm);
    const exp = paz === null ? '?' : paz.toFixed(0);
    return { color: '#fcd34d', text: L(`🛰️ Contre-enquête : ${p.name} passait à cette heure mais AILLEURS dans le ciel (az observé ${obs}°, attendu ~${exp}°) — l'événement reste à expliquer.`,
      `🛰️ Counter-check: ${p.name} was passing at that time but ELSEWHERE in the sky (observed az ${obs}°, expected ~${exp}°) — the event remains unexplained.`) };
  }
  const two = during.slice(0, 2).map((p) => L(`${p.name} passait à cette heure (culmine ${p.max_el}°, azimut ${p.az_start}°→${p.az_end}°)`,
    `${p.name} was passing at that time (peaks ${p.max_el}°, azimuth ${p.az_start}°→${p.az_end}°)`));
  return { color: '#fcd34d', text: L('🛰️ Contre-enquête : ', '🛰️ Counter-check: ') + two.join(' · ') + L(' — compatible ne veut pas dire confirmé.', ' — compatible does not mean confirmed.') };
}

/** " (elements N d old)" after a pass whose element set is flagged as old, else ''. */
function oldSetText(p) {
  if (!p || p.tle_old !== true) return '';
  const d = Number(p.tle_age_d);
  const age = Number.isFinite(d) ? d.toFixed(0) : '?';
  return L(` (éléments orbitaux de ${age} j : position incertaine)`, ` (orbital elements ${age} d old: uncertain position)`);
}

/** The aircraft counter-check line of an event: {text, color} or null. */
export function aircraftCheck(e, n) {
  const list = aircraftDuringEvent(e, n && n.aircraft);
  if (!list || !list.length) return null;
  if (e.azel) {
    const best = nearestAircraftInDirection(e, list);
    if (best && best.sep < 15) {
      const a = best.a;
      const cs = a.callsign || L('vol inconnu', 'unknown flight');
      return { color: '#66f2b2', text: L(`✈️ Contre-enquête avions : ${cs} était dans cette direction (az ${Number(a.az).toFixed(0)}°, altitude ${Math.round(a.alt)} m, position ±${a.interp_min} min) — explication très probable.`,
        `✈️ Aircraft counter-check: ${cs} was in that direction (az ${Number(a.az).toFixed(0)}°, altitude ${Math.round(a.alt)} m, position ±${a.interp_min} min) — very likely explanation.`) };
    }
    return { color: '', text: L(`✈️ Contre-enquête avions : ${frCount(list.length, 'avion', 'avions')} en vol à cette heure, aucun dans cette direction.`,
      `✈️ Aircraft counter-check: ${list.length} aircraft airborne at that time, none in that direction.`) };
  }
  const near = list.slice().sort((a, b) => a.dist - b.dist)[0];
  const cs = near.callsign || '?';
  return { color: '', text: L(`✈️ ${frCount(list.length, 'avion', 'avions')} en vol à cette heure (le plus proche : ${cs} à ${near.dist} km, az ${Number(near.az).toFixed(0)}°).`,
    `✈️ ${list.length} aircraft airborne at that time (closest: ${cs} at ${near.dist} km, az ${Number(near.az).toFixed(0)}°).`) };
}

/** The active-shower line of a meteor or unexplained event, or null. */
export function showerCheck(e) {
  const sh = (e._radiants || []).find((s) => s && s.radiant_up);
  if (!sh) return null;
  const peak = sh.near_peak ? L(' (autour du pic !)', ' (around the peak!)') : '';
  let text = L(`☄️ Essaim actif : ${sh.name}${peak} — radiant à ${Number(sh.radiant_el).toFixed(0)}° de hauteur, az ${Number(sh.radiant_az).toFixed(0)}°`,
    `☄️ Active shower: ${sh.name}${peak} — radiant ${Number(sh.radiant_el).toFixed(0)}° high, az ${Number(sh.radiant_az).toFixed(0)}°`);
  if (e.azel) {
    const s = Math.hypot(arcDeg(e.azel.az, sh.radiant_az), Number(e.azel.el) - Number(sh.radiant_el));
    text += s < 75 ? L(` · l'événement est à ${s.toFixed(0)}° du radiant : compatible ${sh.name}`, ` · the event is ${s.toFixed(0)}° from the radiant: compatible with ${sh.name}`)
      : L(` · événement loin du radiant (${s.toFixed(0)}°)`, ` · event far from the radiant (${s.toFixed(0)}°)`);
  }
  return { color: '', text: text + '.' };
}

function line(text, color) {
  const p = document.createElement('p');
  p.className = 'event-line';
  if (color) p.style.color = color;
  p.textContent = text;
  return p;
}

function recurrenceTexts(r) {
  const head = L(`🔁 Objet récurrent — vu ${r.n_nights} nuits vers ${r.time_hm} (az ${Number(r.az).toFixed(0)}°, él ${Number(r.el).toFixed(0)}°)`,
    `🔁 Recurring object — seen ${r.n_nights} nights around ${r.time_hm} (az ${Number(r.az).toFixed(0)}°, el ${Number(r.el).toFixed(0)}°)`);
  const body = r.kind === 'glissement-orbital'
    ? L(`Décalage régulier de ${Number(r.drift_min_per_day).toFixed(1)} min/jour (prévisible à ±${Number(r.rms_min).toFixed(1)} min) — signature ORBITALE : satellite (éventuellement non catalogué) bien plus probable qu'un événement unique.`,
      `Steady shift of ${Number(r.drift_min_per_day).toFixed(1)} min/day (predictable to ±${Number(r.rms_min).toFixed(1)} min) — ORBITAL signature: a satellite (possibly uncataloged) is far more likely than a one-off event.`)
    : L(`Horaire quasi fixe (±${Number(r.rms_min).toFixed(1)} min) — vol régulier ou activité humaine programmée probable.`,
      `Nearly fixed schedule (±${Number(r.rms_min).toFixed(1)} min) — a scheduled flight or programmed human activity is likely.`);
  return [head, body];
}

function simpleCard(style, head, body) {
  const c = document.createElement('div');
  c.className = `card event-card ${style}`;
  const h = document.createElement('b');
  h.textContent = head;
  const p = document.createElement('p');
  p.textContent = body;
  c.append(h, p);
  return c;
}

// ---- the passes the review checks against ----------------------------------------------------

// The night's own list is what the watch was given for its display: cut to a bounded size, it
// keeps the highest passes, so a real-sized catalogue leaves most low passes out. The review
// asks the program for every pass culminating from 10° up over each hour that holds an event.
export const REVIEW_PASS_MIN_EL = 10;
/** The shortest stretch the review asks again by quarters when an answer was cut (ms). */
const REVIEW_PASS_SHORTEST_MS = 4 * 60000;
const HOUR_MS = 3600000;
const reviewPassAnswers = new Map();

/** The passes the review checks the night's events against (the night's list until asked). */
export function reviewPasses(n) {
  if (!n) return [];
  if (Array.isArray(n._review_passes)) return n._review_passes;
  return Array.isArray(n.passes) ? n.passes : [];
}

/**
 * Asks the passes of every hour holding an event (padded as the counter-check pads it) and
 * keeps them on the night for this page life, joined to the night's own list. A night watched
 * without a position asks nothing; an hour whose question fails keeps the night's list alone.
 */
export async function attachReviewPasses(n) {
  if (!n || !n.passes_asked) return;
  const gps = n.passes_gps || getStationGps();
  if (!gps) return;
  // Each event is checked against the passes of its own time, 90 s either side; the question
  // goes by whole hours, and an hour whose answer was cut (a large catalogue: more passes than
  // one reply lists) is asked again by quarters, only those that meet an event, until nothing
  // is left out or the quarter is a few minutes long.
  const windows = [];
  for (const e of Array.isArray(n.events) ? n.events : []) {
    const a = Number(e.abs_start) - 90000;
    const b = Number(e.abs_end) + 90000;
    if (Number.isFinite(a) && Number.isFinite(b)) windows.push([a, b]);
  }
  const hours = new Set();
  for (const [a, b] of windows) for (let h = Math.floor(a / HOUR_MS); h <= Math.floor(b / HOUR_MS); h++) hours.add(h);
  const seen = new Set();
  const all = [];
  const add = (p) => {
    const k = `${p && p.name}|${p && p.start_utc}`;
    if (seen.has(k)) return;
    seen.add(k);
    all.push(p);
  };
  for (const p of Array.isArray(n.passes) ? n.passes : []) add(p);
  const ask = async (from, to) => {
    const key = `${gps.lat},${gps.lon},${from},${to}`;
    let answer = reviewPassAnswers.get(key);
    if (!answer) {
      try {
        const r = await invoke('dovrenet_passes', { lat: gps.lat, lon: gps.lon, hours: 1, fromMs: from, toMs: to, minEl: REVIEW_PASS_MIN_EL });
        answer = { passes: r && r.source === 'local' && Array.isArray(r.passes) ? r.passes : [], cut: !!(r && r.truncated) };
        reviewPassAnswers.set(key, answer);
      } catch (e) {
        console.error(e);
        answer = { passes: [], cut: false };
      }
    }
    for (const p of answer.passes) add(p);
    if (!answer.cut || to - from <= REVIEW_PASS_SHORTEST_MS) return;
    const step = (to - from) / 4;
    for (let q = 0; q < 4; q++) {
      const qa = from + q * step;
      const qb = q === 3 ? to : qa + step;
      if (windows.some(([a, b]) => a <= qb && b >= qa)) await ask(qa, qb);
    }
  };
  for (const h of [...hours].sort((x, y) => x - y)) await ask(h * HOUR_MS, (h + 1) * HOUR_MS);
  Object.defineProperty(n, '_review_passes', { value: all, enumerable: false, configurable: true, writable: true });
}

// ---- the review -----------------------------------------------------------------------------

async function attachRadiants(n) {
  const gps = getStationGps();
  if (!gps) return;
  const cache = new Map();
  for (const e of n.events) {
    if (e.class !== 'meteore' && e.class !== 'a_revoir') continue;
    const hour = Math.floor(midTime(e) / 3600000);
    if (!cache.has(hour)) {
      try {
        const r = await invoke('radiant_status', { unixMs: hour * 3600000 + 1800000, lat: gps.lat, lon: gps.lon });
        cache.set(hour, Array.isArray(r && r.active) ? r.active : []);
      } catch (_) {
        e._radiants = [];
        continue;
      }
    }
    e._radiants = cache.get(hour);
  }
}

export function hideReview() {
  $('cam-review')?.classList.add('hidden');
}

/** The stored night; the one in memory when storage could not take its latest state. */
export function currentNight() {
  const stored = loadNight();
  if (watchNight && (!stored || stored.started === watchNight.started)) return watchNight;
  return stored;
}

export async function renderMorningReview() {
  const n = currentNight();
  if (n) setNight(n);
  if (!n || ((!Array.isArray(n.events) || !n.events.length) && (!Array.isArray(n.snapshots) || !n.snapshots.length))) {
    hideReview();
    return;
  }
  if (!Array.isArray(n.events)) n.events = [];
  await attachRadiants(n);
  await attachReviewPasses(n);
  $('cam-review')?.classList.remove('hidden');
  const counts = countsText(classCounts(n.events));
  setText('cam-review-summary', L(
    `Nuit du ${localDateTime(n.started)} — ${Number(n.frames || 0).toLocaleString('fr-FR')} images, ${frCount(n.segments || 0, 'segment', 'segments')}. ${counts || 'Aucun événement : ciel calme.'}`,
    `Night of ${localDateTime(n.started)} — ${Number(n.frames || 0).toLocaleString('en-GB')} frames, ${enCount(n.segments || 0, 'segment', 'segments')}. ${counts || 'No events: quiet sky.'}`));
  // How old the element sets of the counter-check were, where the user reads the review.
  const sets = setsAgeText(n.passes_info);
  const setsLine = $('cam-review-sets');
  if (setsLine) {
    setsLine.textContent = sets;
    setsLine.classList.toggle('hidden', !sets);
    setsLine.classList.toggle('stale', setsTooOld(n.passes_info));
  }

  const strip = $('cam-snapshots');
  if (strip) {
    strip.textContent = '';
    for (const s of (n.snapshots || []).slice(-24)) {
      const fig = document.createElement('figure');
      const img = document.createElement('img');
      img.alt = L('instantané', 'snapshot');
      if (typeof s.jpg === 'string' && s.jpg.startsWith('data:image/')) img.src = s.jpg;
      const cap = document.createElement('figcaption');
      cap.textContent = nowTime(s.t);
      fig.append(img, cap);
      strip.appendChild(fig);
    }
  }

  const list = $('cam-events');
  if (!list) return;
  list.textContent = '';
  const recs = findRecurrences() || [];
  for (const r of recs) {
    const [head, body] = recurrenceTexts(r);
    list.appendChild(simpleCard('good', head, body));
  }
  for (const s of n.shadows || []) {
    const hm = fmtHM(Number(s.seg_start) + Number(s.t_start_ms || 0));
    list.appendChild(simpleCard('warn',
      L(`🕳️ ${hm} — OMBRE MOBILE candidate (objet sombre)`, `🕳️ ${hm} — Candidate MOVING SHADOW (dark object)`),
      L(`${s.n_stars_occulted} étoiles éteintes en séquence · ${Number(s.speed_px_s).toFixed(0)} px/s · largeur ~${Number(s.width_px_estimate).toFixed(0)} px — à recouper (oiseau, ballon, câble… ou plus intéressant).`,
        `${s.n_stars_occulted} stars extinguished in sequence · ${Number(s.speed_px_s).toFixed(0)} px/s · width ~${Number(s.width_px_estimate).toFixed(0)} px — cross-check it (bird, balloon, cable… or something more interesting).`)));
  }
  const ordered = sortByRank(n.events, reviewRank);
  for (const e of ordered.slice(0, MAX_REVIEW_CARDS)) {
    const card = buildVideoEventCard(e, { width: e.seg_width, height: e.seg_height });
    const when = line(`🕐 ${nowTime(e.abs_start)} → ${nowTime(e.abs_end)}`, '');
    const head = card.firstElementChild;
    if (head && head.nextSibling) card.insertBefore(when, head.nextSibling);
    else card.appendChild(when);
    if (e.class === 'satellite' || e.class === 'meteore' || e.class === 'a_revoir') {
      const extra = [];
      if (e.azel) {
        extra.push({ color: '', text: L(`📍 az ${Number(e.azel.az).toFixed(1)}° · él ${Number(e.azel.el).toFixed(1)}° (mesurés par ancrage ciel)`,
          `📍 az ${Number(e.azel.az).toFixed(1)}° · el ${Number(e.azel.el).toFixed(1)}° (measured by sky anchoring)`) });
      }
      extra.push(satelliteCheck(e, n), aircraftCheck(e, n));
      if (e.class !== 'satellite') extra.push(showerCheck(e));
      // The lines go after the card's own lines, before its buttons and canvases.
      const anchorNode = card.querySelector(':scope > .video-card-buttons, :scope > .video-canvases');
      for (const x of extra) {
        if (!x) continue;
        const el = line(x.text, x.color);
        el.classList.add('counter-check');
        card.insertBefore(el, anchorNode);
      }
    }
    list.appendChild(card);
  }
  if (n.events.length > MAX_REVIEW_CARDS) {
    const more = n.events.length - MAX_REVIEW_CARDS;
    list.appendChild(line(moreCardsText(more), ''));
  }
}

// ---- night report ---------------------------------------------------------------------------

/** Why a night has no pass to check its events against: the true reason, from what was asked. */
export function counterCheckUnarmedText(n, src, sets) {
  const asked = !!(n && (n.passes_asked || n.passes_info));
  if (asked && setsTooOld(n.passes_info)) {
    return L('Contre-enquête satellites non armée : aucun passage utilisable, les éléments orbitaux sont trop anciens pour cette nuit.',
      'Satellite counter-check not armed: no usable pass, the orbital elements are too old for this night.') + (sets ? ` ${sets}` : '');
  }
  if (asked && n.passes_failed) {
    return L(`Contre-enquête satellites non armée : les passages n'ont pas pu être calculés (${n.passes_failed}).`,
      `Satellite counter-check not armed: the passes could not be computed (${n.passes_failed}).`);
  }
  if (asked) {
    return L(`Contre-enquête : aucun passage de satellite brillant connu (${src}) pour cette nuit.`,
      `Counter-check: no known bright satellite pass (${src}) for this night.`) + (sets ? ` ${sets}` : '');
  }
  return L('Contre-enquête satellites non armée (position de la station non renseignée au départ de la veille).',
    'Satellite counter-check not armed (station position not filled in when the watch started).');
}

/** The stand-alone night report: {name, html}. */
export function buildNightHtml(n = currentNight()) {
  if (!n) throw L('Aucune veille enregistrée.', 'No recorded watch.');
  const events = Array.isArray(n.events) ? n.events : [];
  const counts = countsText(classCounts(events));
  const lang = HC_LANG === 'en' ? 'en' : 'fr';
  const out = [];
  const title = L(`Revue du matin — nuit du ${frenchDate(n.started)}`, `Morning review — night of ${localDate(n.started)}`);
  out.push('<!doctype html>', `<html lang="${lang}">`, '<head>', '<meta charset="utf-8">', `<title>${esc(title)}</title>`,
    '<style>body{background:#070a14;color:#e6ecf7;font-family:system-ui,sans-serif;margin:0}main{max-width:860px;margin:0 auto;padding:24px}'
    + 'table{border-collapse:collapse;width:100%;font-size:13px}td,th{border-bottom:1px solid #1e293b;padding:4px 6px;text-align:left}'
    + '.snaps{display:grid;grid-template-columns:repeat(auto-fill,minmax(200px,1fr));gap:8px}.snaps img{width:100%}'
    + 'footer{font-size:12px;color:#64748b;margin-top:32px}</style>', '</head>', '<body>', '<main>');
  out.push(`<h1>${esc(L(`☀️ Revue du matin — nuit du ${localDateTime(n.started)}`, `☀️ Morning review — night of ${localDateTime(n.started)}`))}</h1>`);
  const frames = Number(n.frames || 0);
  const segs = Number(n.segments || 0);
  out.push(`<p>${esc(L(
    `${frames.toLocaleString('fr-FR')} ${frames <= 1 ? 'image analysée' : 'images analysées'}${offeredText(n, 'fr-FR', 'sur', 'offertes')} · ${frCount(segs, 'segment', 'segments')} · ${frCount(events.length, 'événement', 'événements')} : ${counts || 'ciel calme'}`,
    `${frames.toLocaleString('en-GB')} ${frames === 1 ? 'frame' : 'frames'} analyzed${offeredText(n, 'en-GB', 'of', 'offered')} · ${enCount(segs, 'segment', 'segments')} · ${enCount(events.length, 'event', 'events')}: ${counts || 'quiet sky'}`))}</p>`);
  out.push(`<h2>${esc(L('Événements (chronologie)', 'Events (chronology)'))}</h2>`);
  let note = '';
  const sol = n.anchor && n.anchor.sol;
  if (sol && sol.solved) {
    note += L(`Ancrage ciel : la caméra a résolu son champ par les étoiles (résidu ${Number(sol.residual_arcmin).toFixed(1)}′) — les positions az/él des événements sont mesurées, pas estimées. `,
      `Sky anchoring: the camera solved its field by the stars (residual ${Number(sol.residual_arcmin).toFixed(1)}′) — event az/el positions are measured, not estimated. `);
  }
  const passes = reviewPasses(n);
  // The passes name the source their element sets came from (an imported file is not Celestrak).
  const src = setsSourceName(n.passes_info && n.passes_info.origin);
  const sets = setsAgeText(n.passes_info);
  note += passes.length
    ? L(`Contre-enquête : ${passes.length} passages de satellites brillants (${src}) connus pour cette nuit — une correspondance horaire est un indice, pas une confirmation.`,
      `Counter-check: ${passes.length} known bright satellite passes (${src}) for this night — a time match is a clue, not a confirmation.`) + (sets ? ` ${sets}` : '')
    : counterCheckUnarmedText(n, src, sets);
  out.push(`<p class="note">${esc(note)}</p>`);
  const cols = HC_LANG === 'en'
    ? ['Time', 'Class', 'Verdict', 'Duration', 'Ang. speed', 'Position (anchoring)', 'Compatible satellite']
    : ['Heure', 'Classe', 'Verdict', 'Durée', 'Vitesse ang.', 'Position (ancrage)', 'Satellite compatible'];
  out.push('<table>', '<tr>' + cols.map((c) => `<th>${esc(c)}</th>`).join('') + '</tr>');
  const byTime = events.map((e, i) => [e, i]).sort((a, b) => Number(a[0].abs_start) - Number(b[0].abs_start) || a[1] - b[1]).map((x) => x[0]);
  for (const e of byTime) {
    const meta = classMeta(e.class);
    const pos = e.azel ? `az ${Number(e.azel.az).toFixed(0)}° ${L('él', 'el')} ${Number(e.azel.el).toFixed(0)}°` : '—';
    let sat;
    const during = passesDuringEvent(e, passes);
    if (!during.length) sat = passes.length || (n.passes_asked && !n.passes_failed && !setsTooOld(n.passes_info)) ? '—' : 'n/d';
    else if (e.azel) {
      const ok = during.find((p) => passPositionOk(e, p) === true);
      sat = ok ? `${esc(ok.name)} <em>${esc(L('(heure + direction)', '(time + direction)'))}</em>`
        : `${esc(during[0].name)} <em>${esc(L('(heure seule — ailleurs dans le ciel)', '(time only — elsewhere in the sky)'))}</em>`;
    } else {
      sat = during.slice(0, 2).map((p) => `${esc(p.name)} (${esc(p.max_el)}°)`).join(', ');
    }
    if (e.azel) {
      const best = nearestAircraftInDirection(e, aircraftDuringEvent(e, n.aircraft) || []);
      if (best && best.sep < 15) sat += ` · ✈️ ${esc(best.a.callsign || L('vol inconnu', 'unknown flight'))} ${esc(L('dans cette direction', 'in that direction'))}`;
    }
    out.push(`<tr><td>${esc(nowTime(e.abs_start))}</td><td><b style="color:${esc(meta.color)}">${esc(meta.name)}</b></td><td>${esc(nativeText(e.label))}</td>`
      + `<td>${Number(e.duration_s || 0).toFixed(1)} s</td><td>${Number(e.deg_per_s_estimate || 0).toFixed(2)} °/s</td><td>${esc(pos)}</td><td>${sat}</td></tr>`);
  }
  out.push('</table>');
  const snaps = Array.isArray(n.snapshots) ? n.snapshots : [];
  out.push(`<h2>${esc(L(`Instantanés (${snaps.length})`, `Snapshots (${snaps.length})`))}</h2>`, '<div class="snaps">');
  for (const s of snaps) {
    const src = typeof s.jpg === 'string' && s.jpg.startsWith('data:image/') ? s.jpg : '';
    out.push(`<figure><img src="${esc(src)}" alt="${esc(L('instantané', 'snapshot'))}"><figcaption>${esc(nowTime(s.t))}</figcaption></figure>`);
  }
  out.push('</div>');
  out.push(`<footer>${esc(L('Halvorn Corvada — station de surveillance du ciel • ', 'Halvorn Corvada — sky surveillance station • '))}${esc(MAKER_SITE)}</footer>`,
    '</main>', '</body>', '</html>');
  return { name: `corvada-nuit-${isoDateUtc(n.started)}.html`, html: out.join('\n') };
}

export async function exportNightHtml() {
  try {
    const n = currentNight();
    await attachReviewPasses(n);
    const { name, html } = buildNightHtml(n);
    const path = await saveTextWithDialog(name, html, 'HTML', 'html');
    if (!path) return;
    logEvent(L('Revue du matin exportée : ', 'Morning review exported: ') + path);
  } catch (e) {
    logEvent(L('Export nuit : ', 'Night export: ') + formatError(e), false, true);
  }
}

// ---- publication ----------------------------------------------------------------------------

/** The first 40 code points of a text (never a half of a surrogate pair). */
export function cutCodePoints(text, n = 40) {
  return Array.from(String(text ?? '')).slice(0, n).join('');
}

const round1 = (v) => Math.round(Number(v) * 10) / 10 || 0;

/** The anonymised summary of a night for publication. */
export function buildNightSummary(n, gps, station, now = Date.now()) {
  const events = Array.isArray(n.events) ? n.events : [];
  const snaps = Array.isArray(n.snapshots) ? n.snapshots : [];
  const end = snaps.length ? Number(snaps[snaps.length - 1].t) : now;
  const duration = Math.min(24, Math.max(0, (end - Number(n.started)) / 3600000));
  const list = sortByRank(events, publishRank).slice(0, MAX_PUBLISHED).map((e) => {
    const d = new Date(Number(e.abs_start));
    const o = { class: e.class, time_hm: `${pad2(d.getHours())}:${pad2(d.getMinutes())}`, duration_s: e.duration_s };
    if (e.azel) o.azel = `az ${Number(e.azel.az).toFixed(0)}° él ${Number(e.azel.el).toFixed(0)}°`;
    const first = passesDuringEvent(e, reviewPasses(n))[0];
    if (first && passPositionOk(e, first) === true) o.sat = first.name;
    if (e.orbit && e.orbit.fitted && Number.isFinite(Number(e.orbit.altitude_km))) o.orbit_km = Math.round(Number(e.orbit.altitude_km));
    const fs = e.flux_signature;
    if (fs && fs.periodic && Number.isFinite(Number(fs.period_s))) o.blink_s = Math.round(Number(fs.period_s) * 100) / 100;
    return o;
  });
  return {
    lat: round1(gps.lat),
    lon: round1(gps.lon),
    station: cutCodePoints(station, 40),
    date_label: frenchDate(n.started),
    frames: Number(n.frames) || 0,
    segments: Number(n.segments) || 0,
    duration_h: duration,
    counts: classCounts(events),
    events: list,
    app_version: APP_VERSION,
  };
}

export async function publishNight() {
  const n = currentNight();
  if (!n) {
    window.alert(L('Aucune veille enregistrée.', 'No recorded watch.'));
    return;
  }
  await attachReviewPasses(n);
  const gps = getStationGps();
  if (!gps) {
    window.alert(L('Renseigne la position de la station (lat, lon) pour publier.', 'Fill in the station position (lat, lon) to publish.'));
    return;
  }
  let station = cutCodePoints(storageGet(STATION_NAME_KEY) || '', 40);
  if (!station) {
    const answer = window.prompt(L('Nom public de ta station (ex. « Station des Cévennes ») :', 'Public name of your station (e.g. "Cevennes Station"):'));
    // Cancel on the name cancels the publication; an empty name publishes without one.
    if (answer === null) return;
    station = cutCodePoints(answer.trim(), 40);
    if (station) storageSet(STATION_NAME_KEY, station);
  }
  const report = buildNightSummary(n, gps, station);
  const ok = window.confirm(L(
    `Publier cette nuit sur la page publique « Cette nuit au-dessus de chez vous » ?\n\nSera transmis : position ARRONDIE (${report.lat}, ${report.lon} — jamais l'adresse), nom de station « ${station || '—'} », compteurs par classe et jusqu'à 12 événements (heure, durée, direction, contre-enquêtes). Aucune image.`,
    `Publish this night on the public page "Last night above you"?\n\nWill be sent: ROUNDED position (${report.lat}, ${report.lon} — never your address), station name "${station || '—'}", per-class counts and up to 12 events (time, duration, direction, counter-checks). No images.`));
  if (!ok) return;
  try {
    const r = await invoke('publish_night', { report });
    logEvent(L('🌍 Nuit publiée : ', '🌍 Night published: ') + ((r && r.page) || PUBLIC_NIGHTS_PAGE), true);
  } catch (e) {
    logEvent(L('Publication : ', 'Publication: ') + formatError(e), false, true);
  }
}

export function clearNight() {
  if (!window.confirm(L('Effacer la nuit enregistrée ?', 'Clear the recorded night?'))) return;
  try {
    window.localStorage.removeItem(NIGHT_KEY);
  } catch (_) {
    /* storage off */
  }
  setNight(null);
  hideReview();
}

export function initReviewUI(attach) {
  attach('btn-night-export', exportNightHtml);
  attach('btn-night-publish', publishNight);
  attach('btn-night-clear', clearNight);
}

