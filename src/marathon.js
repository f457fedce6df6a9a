// Marathon mode: the sun's altitude at the station ends the night at dawn (review and recap
// written into the chosen folder), pauses the station through the day and restarts the watch
// at dusk. At start-up an armed watch younger than 24 hours resumes by itself.
import { invoke } from './calls.js';
import { openDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { enCount, esc, frCount } from './format.js';
import { getStationGps } from './gps.js';
import { logEvent } from './journal.js';
import { HC_LANG, L } from './lang.js';
import { storageGet, storageSet } from './storage.js';
import { $, setText } from './wiring.js';
import {
  night, camWatching, startNightWatch, stopNightWatch, openCamera, camPictureSize, saveArmed,
  clearArmed, loadArmed, hooks, ARMED_KEY,
} from './watch.js';
import { attachReviewPasses, buildNightHtml, classCounts, findRecurrences, MAKER_SITE } from './review.js';
import { countedClassName } from './video_classes.js';

export const MARATHON_KEY = 'hc_marathon_v1';
export const MARATHON_PAUSE_ALT = -8;
export const MARATHON_RESUME_ALT = -9;
export const MARATHON_CHECK_MS = 60000;
export const MAX_MARATHON_NIGHTS = 90;
export const AUTO_RESUME_MS = 24 * 3600 * 1000;

let marathonDayTimer = null;
let marathonLastCheck = 0;
let dayChecksAtWork = 0;       // day checks begun and not yet ended
let autoResumeEnded = false;   // the start-up resume has done all it will do

// ---- the sun --------------------------------------------------------------------------------

const D = Math.PI / 180;

/** Sun altitude in degrees at the place and time (compact low-precision formula, ~0.2°). */
export function sunAltitudeDeg(lat, lon, tMs) {
  const d = tMs / 86400000 - 10957.5;
  const g = (357.529 + 0.98560028 * d) * D;
  const q = 280.459 + 0.98564736 * d;
  const lam = (q + 1.915 * Math.sin(g) + 0.020 * Math.sin(2 * g)) * D;
  const eps = (23.439 - 0.00000036 * d) * D;
  const alpha = Math.atan2(Math.cos(eps) * Math.sin(lam), Math.cos(lam)) / D;
  const delta = Math.asin(Math.sin(eps) * Math.sin(lam));
  const st = (((18.697374558 + 24.06570982441908 * d) % 24) + 24) % 24;
  const H = (st * 15 + lon - alpha) * D;
  const phi = lat * D;
  return Math.asin(Math.sin(phi) * Math.sin(delta) + Math.cos(phi) * Math.cos(delta) * Math.cos(H)) / D;
}

/** First time from fromMs, in 5-minute steps within 26 hours, when the sun is below altDeg; or null. */
export function nextSunBelow(lat, lon, fromMs, altDeg) {
  for (let t = fromMs; t < fromMs + 26 * 3600000; t += 300000) {
    if (sunAltitudeDeg(lat, lon, t) < altDeg) return t;
  }
  return null;
}

// ---- stored state ---------------------------------------------------------------------------

export function loadMarathon() {
  try {
    const v = JSON.parse(storageGet(MARATHON_KEY) || 'null');
    if (!v || typeof v !== 'object' || Array.isArray(v)) return { on: false, dir: '', nights: [] };
    return { on: !!v.on, dir: typeof v.dir === 'string' ? v.dir : '', nights: Array.isArray(v.nights) ? v.nights : [] };
  } catch (_) {
    return { on: false, dir: '', nights: [] };
  }
}

export function saveMarathon(m) {
  storageSet(MARATHON_KEY, JSON.stringify(m));
}

export function marathonOn() {
  return !!($('cam-marathon') && $('cam-marathon').checked);
}

export function setMarathonStatus(txt) {
  setText('marathon-status', txt);
}

function dirLabel(dir) {
  return dir ? '📁 …' + String(dir).slice(-28) : '—';
}

const pad2 = (n) => String(n).padStart(2, '0');
const hm = (t) => {
  const d = new Date(t);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
};

// ---- the chain ------------------------------------------------------------------------------

/** Dawn check, called by every camera frame; due at most once a minute. */
export function marathonTick() {
  if (!marathonOn() || !camWatching) return;
  const now = Date.now();
  if (marathonLastCheck && now - marathonLastCheck < MARATHON_CHECK_MS) return;
  const gps = getStationGps();
  if (!gps) return;
  marathonLastCheck = now;
  if (sunAltitudeDeg(gps.lat, gps.lon, now) > MARATHON_PAUSE_ALT) marathonDawn();
}

// keep: a file of that name already in the folder (a review the user saved, an earlier
// night's) stays whole, and this one takes the next free name beside it.
async function writeReport(dir, name, contents, keep = false) {
  return invoke('save_report_file', { dir, name, contents, keep });
}

/** A marathon started while the sun is up: the day pause, not a one-frame night. */
export function marathonDaytime(gps) {
  if (!gps || !(sunAltitudeDeg(gps.lat, gps.lon, Date.now()) > MARATHON_PAUSE_ALT)) return false;
  if (marathonDayTimer) return true;
  logEvent(L('☀️ Marathon : il fait jour — la veille démarrera d\'elle-même au crépuscule.',
    '☀️ Marathon: it is daytime — the watch will start on its own at dusk.'));
  marathonEnterDayPause();
  return true;
}

export async function marathonDawn() {
  logEvent(L('🌅 Marathon : aube détectée — clôture de la nuit et écriture de la revue du matin.',
    '🌅 Marathon: dawn detected — closing the night and writing the morning review.'));
  await stopNightWatch(true);
  const n = night;
  const m = loadMarathon();
  if (n) {
    const events = Array.isArray(n.events) ? n.events : [];
    m.nights.push({
      started: n.started, ended: Date.now(), events: events.length, frames: Number(n.frames) || 0,
      segments: Number(n.segments) || 0, counts: classCounts(events), resumed: Number(n.resumed) || 0,
    });
    while (m.nights.length > MAX_MARATHON_NIGHTS) m.nights.shift();
    saveMarathon(m);
  }
  // The folder is only what was stored: the native folder guard judges it at every write.
  if (m.dir) {
    try {
      await attachReviewPasses(n);
      const { name, html } = buildNightHtml(n);
      const path = await writeReport(m.dir, name, html, true);
      logEvent(L('📝 Revue du matin écrite : ', '📝 Morning review written: ') + path);
      await writeReport(m.dir, 'marathon-recap.html', buildMarathonRecapHtml(m));
      logEvent(L('🗓️ Récap marathon mis à jour (marathon-recap.html).', '🗓️ Marathon recap updated (marathon-recap.html).'));
    } catch (e) {
      logEvent(L('Écriture revue marathon : ', 'Marathon review write: ') + formatError(e), false, true);
    }
  } else {
    logEvent(L('💡 Marathon sans dossier : revue non écrite sur disque (bouton « 📁 Dossier des revues »).',
      '💡 Marathon without a folder: review not written to disk (button "📁 Reviews folder").'));
  }
  marathonEnterDayPause();
}

export function stopDayTimer() {
  clearInterval(marathonDayTimer);
  marathonDayTimer = null;
}

async function dayCheck() {
  if (!marathonOn()) {
    stopDayTimer();
    setMarathonStatus('—');
    clearArmed();
    return;
  }
  if (camWatching) {
    stopDayTimer();
    return;
  }
  const gps = getStationGps();
  if (!gps) return;
  if (sunAltitudeDeg(gps.lat, gps.lon, Date.now()) >= MARATHON_RESUME_ALT) return;
  if (!camPictureSize()) {
    await openCamera(true);
    if (!camPictureSize()) return;
  }
  if (await startNightWatch({ auto: true })) {
    stopDayTimer();
    logEvent(L('🌙 Marathon : crépuscule — la veille a redémarré toute seule.', '🌙 Marathon: dusk — the watch restarted on its own.'));
  }
}

export function marathonEnterDayPause() {
  saveArmed(true);
  const gps = getStationGps();
  const t = gps ? nextSunBelow(gps.lat, gps.lon, Date.now(), MARATHON_RESUME_ALT) : null;
  const when = t === null ? '—' : hm(t);
  setMarathonStatus(L(`☀️ pause diurne — reprise vers ${when}`, `☀️ day pause — resuming around ${when}`));
  logEvent(L(`☀️ Marathon : pause diurne, reprise automatique de la veille vers ${when}.`,
    `☀️ Marathon: day pause, the watch resumes automatically around ${when}.`));
  stopDayTimer();
  marathonDayTimer = setInterval(() => {
    dayChecksAtWork += 1;
    dayCheck().catch((e) => console.error(e)).finally(() => { dayChecksAtWork -= 1; });
  }, MARATHON_CHECK_MS);
}

/** What the marathon has still to do: a day pause whose timer runs, day checks at work, the start-up resume ended. */
export function marathonProbe() {
  return { dayTimer: marathonDayTimer !== null, dayChecks: dayChecksAtWork, autoResumeEnded };
}

// ---- recap ----------------------------------------------------------------------------------

export function buildMarathonRecapHtml(m) {
  const nights = Array.isArray(m && m.nights) ? m.nights : [];
  const lang = HC_LANG === 'en' ? 'en' : 'fr';
  let hours = 0;
  let frames = 0;
  let events = 0;
  for (const x of nights) {
    hours += Math.max(0, (Number(x.ended) - Number(x.started)) / 3600000) || 0;
    frames += Number(x.frames) || 0;
    events += Number(x.events) || 0;
  }
  const out = ['<!doctype html>', `<html lang="${lang}">`, '<head>', '<meta charset="utf-8">',
    `<title>${esc(L('Récap marathon — Halvorn Corvada', 'Marathon recap — Halvorn Corvada'))}</title>`,
    '<style>body{background:#070a14;color:#e6ecf7;font-family:system-ui,sans-serif;margin:0}main{max-width:860px;margin:0 auto;padding:24px}'
    + 'table{border-collapse:collapse;width:100%;font-size:13px}td,th{border-bottom:1px solid #1e293b;padding:4px 6px;text-align:left}'
    + 'footer{font-size:12px;color:#64748b;margin-top:32px}</style>', '</head>', '<body>', '<main>'];
  out.push(`<h1>${esc(L(`🏃 Récap marathon — ${frCount(nights.length, 'nuit', 'nuits')} de veille automatique`, `🏃 Marathon recap — ${enCount(nights.length, 'automatic watch night', 'automatic watch nights')}`))}</h1>`);
  out.push(`<p>${esc(L(
    `${hours.toFixed(1)} h de surveillance · ${frames.toLocaleString('fr-FR')} ${frames <= 1 ? 'image analysée' : 'images analysées'} · ${frCount(events, 'événement', 'événements')} — chaque nuit a sa revue détaillée dans ce dossier.`,
    `${hours.toFixed(1)} h of surveillance · ${frames.toLocaleString('en-GB')} ${frames === 1 ? 'frame' : 'frames'} analyzed · ${enCount(events, 'event', 'events')} — each night has its detailed review in this folder.`))}</p>`);
  out.push(`<h2>${esc(L('Nuit par nuit', 'Night by night'))}</h2>`, '<table>');
  const cols = HC_LANG === 'en' ? ['Night of', 'Duration', 'Images', 'Events', 'Detail', 'Resumes'] : ['Nuit du', 'Durée', 'Images', 'Événements', 'Détail', 'Reprises'];
  out.push('<tr>' + cols.map((c) => `<th>${esc(c)}</th>`).join('') + '</tr>');
  for (const x of nights) {
    const h = Math.max(0, (Number(x.ended) - Number(x.started)) / 3600000) || 0;
    const counts = x.counts && typeof x.counts === 'object' ? x.counts : {};
    const detail = Object.entries(counts).map(([k, v]) => countedClassName(v, k)).join(' · ') || '—';
    const resumed = Number(x.resumed) > 0 ? `🔁 ×${Number(x.resumed)}` : '';
    out.push(`<tr><td>${esc(new Date(Number(x.started)).toLocaleDateString('fr-FR'))}</td><td>${esc(h.toFixed(1))} h</td>`
      + `<td>${esc((Number(x.frames) || 0).toLocaleString('fr-FR'))}</td><td>${esc(Number(x.events) || 0)}</td><td>${esc(detail)}</td><td>${esc(resumed)}</td></tr>`);
  }
  out.push('</table>');
  out.push(`<h2>${esc(L('Récurrences inter-nuits', 'Night-over-night recurrences'))}</h2>`);
  const recs = findRecurrences();
  if (recs && recs.length) {
    out.push('<ul>');
    for (const r of recs) {
      const head = L(`🔁 vu ${r.n_nights} nuits vers ${r.time_hm} (az ${Number(r.az).toFixed(0)}°, él ${Number(r.el).toFixed(0)}°) — `,
        `🔁 seen ${r.n_nights} nights around ${r.time_hm} (az ${Number(r.az).toFixed(0)}°, el ${Number(r.el).toFixed(0)}°) — `);
      const tail = r.kind === 'glissement-orbital'
        ? L(`glissement de ${Number(r.drift_min_per_day).toFixed(1)} min/jour : signature orbitale (satellite probable)`, `${Number(r.drift_min_per_day).toFixed(1)} min/day slip: orbital signature (satellite likely)`)
        : L(`horaire quasi fixe (±${Number(r.rms_min).toFixed(1)} min) : vol régulier probable`, `nearly fixed schedule (±${Number(r.rms_min).toFixed(1)} min): scheduled flight likely`);
      out.push(`<li>${esc(head + tail)}</li>`);
    }
    out.push('</ul>');
  } else if (recs) {
    out.push(`<p>${esc(L('Aucune récurrence nette pour l\'instant (au moins 3 nuits ancrées aux étoiles nécessaires).', 'No clear recurrence yet (at least 3 star-anchored nights needed).'))}</p>`);
  }
  out.push(`<footer>${esc(L('Halvorn Corvada — mode marathon', 'Halvorn Corvada — marathon mode'))} • ${esc(MAKER_SITE)}</footer>`, '</main>', '</body>', '</html>');
  return out.join('\n');
}

// ---- auto-resume ----------------------------------------------------------------------------

export async function tryAutoResume() {
  try {
    await autoResume();
  } finally {
    autoResumeEnded = true;
  }
}

async function autoResume() {
  const flag = loadArmed();
  if (!flag || !flag.on) return;
  if (!(Date.now() - Number(flag.at) < AUTO_RESUME_MS)) {
    clearArmed();
    return;
  }
  logEvent(L('🔁 La veille était active à la fermeture — reprise automatique…', '🔁 The watch was running when the app closed — resuming automatically…'));
  try {
    if (!(await openCamera(true))) throw L('caméra inaccessible', 'camera unreachable');
    for (let i = 0; i < 40 && !camPictureSize(); i++) await new Promise((r) => setTimeout(r, 250));
    if (!camPictureSize()) throw L('caméra pas prête', 'camera not ready');
    if (flag.marathon && $('cam-marathon')) $('cam-marathon').checked = true;
    const gps = getStationGps();
    if (flag.marathon && gps && sunAltitudeDeg(gps.lat, gps.lon, Date.now()) > MARATHON_PAUSE_ALT) {
      marathonEnterDayPause();
      return;
    }
    if (!(await startNightWatch({ resume: true, auto: true }))) throw L('la veille n\'a pas démarré', 'the watch did not start');
  } catch (e) {
    logEvent(L(`Reprise automatique impossible (${formatError(e)}) — redémarre la veille manuellement.`,
      `Automatic resume failed (${formatError(e)}) — restart the watch manually.`), false, true);
  }
}

// ---- controls -------------------------------------------------------------------------------

export function initMarathonUI(attach) {
  hooks.marathonTick = marathonTick;
  hooks.marathonOn = marathonOn;
  hooks.setMarathonStatus = setMarathonStatus;
  hooks.stopDayTimer = stopDayTimer;
  hooks.marathonDaytime = marathonDaytime;
  const m = loadMarathon();
  const box = $('cam-marathon');
  if (box) {
    box.checked = m.on;
    box.addEventListener('change', () => {
      const cur = loadMarathon();
      cur.on = box.checked;
      saveMarathon(cur);
      if (camWatching) saveArmed();
      if (box.checked && !cur.dir) {
        logEvent(L('💡 Marathon : choisis le dossier des revues (bouton 📁) pour que chaque aube écrive sa revue du matin.',
          '💡 Marathon: pick the reviews folder (📁 button) so each dawn writes its morning review.'));
      }
      // Unticked during the day pause: the pause ends here, and so does its armed flag (the
      // day timer that would have removed it at its next check is stopped with it).
      if (!box.checked && !camWatching) {
        setMarathonStatus('—');
        if (marathonDayTimer) clearArmed();
        stopDayTimer();
      }
    });
  }
  setMarathonStatus(dirLabel(m.dir));
  attach('btn-marathon-dir', async () => {
    let dir;
    try {
      dir = await openDialog({ directory: true, title: L('Dossier où écrire les revues du matin (mode marathon)', 'Folder for morning reviews (marathon mode)') });
    } catch (e) {
      logEvent(L('API dialog indisponible', 'Dialog API unavailable'), false, true);
      return;
    }
    if (!dir) return;
    const cur = loadMarathon();
    cur.dir = Array.isArray(dir) ? dir[0] : String(dir);
    saveMarathon(cur);
    logEvent(L('📁 Dossier marathon : ', '📁 Marathon folder: ') + cur.dir);
    setMarathonStatus(dirLabel(cur.dir));
  });
}

export { ARMED_KEY };
