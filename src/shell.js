// Page-shell helpers shared by every view: command calls and their error texts, the journal,
// busy buttons, wiring, views and the welcome gate, the progress overlay, formatting,
// escaping, PNG decoding, the save helper and the station/sharing positions.
import * as bridge from './bridge.js';

export const HC_LANG = window.HC_LANG === 'en' ? 'en' : 'fr';
export const APP_VERSION = '0.45.0';
const MAX_LOG = 120;

/** French or English text of a pair given by the page. */
export function L(fr, en) {
  return HC_LANG === 'en' ? en : fr;
}

export function invoke(command, args, options) {
  return bridge.invoke(command, args, options);
}

export function formatError(e) {
  if (e === undefined || e === null) return 'erreur inconnue';
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string' && e.message) return e.message;
  try {
    return JSON.stringify(e);
  } catch (_) {
    return String(e);
  }
}

export function $(id) {
  return document.getElementById(id);
}

export function setText(id, value) {
  const el = $(id);
  if (el) el.textContent = value === undefined || value === null ? '' : String(value);
}

const pad2 = (n) => String(n).padStart(2, '0');

/** Local clock time "HH:MM:SS" of a millisecond timestamp (now by default). */
export function nowTime(ts = Date.now()) {
  const d = new Date(ts);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/** Prepends a journal entry; error wins over highlight; keeps the newest 120. */
export function logEvent(text, highlight = false, error = false) {
  const list = $('event-log');
  if (!list) return;
  const li = document.createElement('li');
  li.className = 'log-entry' + (error ? ' error' : highlight ? ' anomaly' : '');
  const t = document.createElement('span');
  t.className = 'log-time';
  t.textContent = nowTime();
  li.appendChild(t);
  li.appendChild(document.createTextNode(' ' + String(text)));
  list.insertBefore(li, list.firstChild);
  while (list.children.length > MAX_LOG) list.removeChild(list.lastChild);
}

export function clearEventLog() {
  const list = $('event-log');
  if (list) list.textContent = '';
}

export async function runWithBusy(id, busyLabel, action) {
  const btn = $(id);
  const before = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    if (busyLabel) btn.textContent = busyLabel;
  }
  try {
    return await action();
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.textContent = before;
    }
  }
}

export const attached = new Set();
window.__HC_ATTACHED = attached;

export function attach(id, handler) {
  const el = $(id);
  if (el) el.addEventListener('click', handler);
  else console.warn('Button not found:', id);
  attached.add(id);
}

// The analysis view shows the studio when a case is open: the owner of the cases says so.
let hasOpenCase = () => false;
export function setOpenCaseProbe(fn) {
  hasOpenCase = fn;
}

export function switchView(view) {
  document.querySelectorAll('[data-view]').forEach((el) => {
    const views = (el.getAttribute('data-view') || '').split(/\s+/);
    let show = views.includes(view);
    if (show && view === 'analyse') {
      if (el.id === 'studio') show = hasOpenCase();
      else if (el.id === 'analyze-hero') show = !hasOpenCase();
    }
    el.classList.toggle('hidden', !show);
  });
  document.querySelectorAll('[data-nav]').forEach((el) => {
    el.classList.toggle('active', el.getAttribute('data-nav') === view);
  });
}

export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (_) {
    return false;
  }
}

export function dismissWelcome(view) {
  storageSet('hc_welcome_v1', '1');
  $('welcome-gate')?.classList.add('hidden');
  document.querySelectorAll('.nav-advanced').forEach((el) => el.classList.remove('hidden-until-welcome'));
  if (view) switchView(view);
}

export function initWelcome() {
  let seen;
  try {
    seen = window.localStorage.getItem('hc_welcome_v1') === '1';
  } catch (_) {
    seen = true; // without storage the gate counts as dismissed
  }
  const gate = $('welcome-gate');
  if (seen) {
    gate?.classList.add('hidden');
    return;
  }
  document.querySelectorAll('.nav-advanced').forEach((el) => el.classList.add('hidden-until-welcome'));
  gate?.classList.remove('hidden');
  const doors = { 'welcome-photo': 'analyse', 'welcome-video': 'video', 'welcome-temoin': 'temoin', 'welcome-all': null };
  for (const [id, view] of Object.entries(doors)) {
    $(id)?.addEventListener('click', () => dismissWelcome(view));
  }
}

const PROGRESS_STEPS = [
  "Chargement de l'image…",
  'Fond de ciel σ-clippé par tuiles…',
  'Filtrage adapté à la PSF…',
  'Carte de signification (SNR)…',
  'Extraction des sources…',
  'Classification prudente…',
  'Génération du dossier…',
];
let progressTimer = null;

export function showProgress(on, subtitle = '') {
  const overlay = $('analyze-progress');
  if (progressTimer) {
    clearInterval(progressTimer);
    progressTimer = null;
  }
  if (on) {
    overlay?.classList.remove('hidden');
    setText('progress-sub', subtitle);
    let step = 0;
    setText('progress-text', PROGRESS_STEPS[0]);
    progressTimer = setInterval(() => {
      step = Math.min(step + 1, PROGRESS_STEPS.length - 1);
      setText('progress-text', PROGRESS_STEPS[step]);
    }, 450);
  } else {
    overlay?.classList.add('hidden');
  }
  $('viewer-scan')?.classList.toggle('hidden', !on);
}

export function setProgressSub(subtitle) {
  setText('progress-sub', subtitle);
}

export function basename(path) {
  if (!path) return '—';
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1];
}

export function fmtMs(ms) {
  if (ms === undefined || ms === null || !Number.isFinite(Number(ms))) return '—';
  const v = Number(ms);
  if (v >= 1000) return (v / 1000).toFixed(2) + ' s';
  return v.toFixed(1) + ' ms';
}

export function loadPngB64(b64) {
  return new Promise((resolve, reject) => {
    if (!b64) {
      reject('image vide');
      return;
    }
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject('décodage PNG impossible');
    img.src = 'data:image/png;base64,' + b64;
  });
}

export function esc(v) {
  if (v === undefined || v === null) return '';
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

export function inShell() {
  return bridge.inShell();
}

let capsPromise = null;
/** The shell's services as it reports them (dialogs exist over the loopback bridge only in test mode). */
export function shellCapabilities() {
  if (!capsPromise) {
    capsPromise = bridge.capabilities().catch(() => ({ window: false, dialogs: false, version: '' }));
  }
  return capsPromise;
}

export async function hasDialogs() {
  const caps = await shellCapabilities();
  return !!(caps && caps.dialogs);
}

export function openDialog(options) {
  return bridge.openDialog(options);
}

/** Opens an http(s) address through the shell's URL opener; other schemes are refused. */
export async function openExternal(url) {
  let u;
  try {
    u = new URL(String(url));
  } catch (_) {
    throw 'adresse invalide';
  }
  if (u.protocol !== 'https:' && u.protocol !== 'http:') throw 'adresse refusée : ' + u.protocol;
  await bridge.openUrl(u.href);
}

export async function saveTextWithDialog(defaultName, text, filterName, ext) {
  if (inShell() && (await hasDialogs())) {
    const path = await bridge.saveDialog({ defaultPath: defaultName, filters: [{ name: filterName, extensions: [ext] }] });
    if (!path) return null;
    await bridge.writeTextFile(path, text);
    return path;
  }
  const blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = defaultName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  return defaultName;
}

const GPS_RE = /(-?\d+(?:[.,]\d+)?)[\s;,]+(-?\d+(?:[.,]\d+)?)/;

export function parseGpsText(text) {
  if (!text) return null;
  const m = String(text).match(GPS_RE);
  if (!m) return null;
  const lat = parseFloat(m[1].replace(',', '.'));
  const lon = parseFloat(m[2].replace(',', '.'));
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) return null;
  return { lat, lon };
}

export function getStationGps() {
  const el = $('cam-gps');
  return parseGpsText(el ? el.value : '');
}

export function getShareGps(c) {
  const gps = c && c.report && c.report.gps;
  if (gps && Number.isFinite(Number(gps.lat)) && Number.isFinite(Number(gps.lon))) {
    return { lat: Number(gps.lat), lon: Number(gps.lon) };
  }
  const wl = $('w-lat');
  const wo = $('w-lon');
  if (wl && wo && wl.value !== '' && wo.value !== '') {
    const lat = Number(wl.value);
    const lon = Number(wo.value);
    if (Number.isFinite(lat) && Number.isFinite(lon) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180) {
      return { lat, lon };
    }
  }
  return getStationGps() || parseGpsText(storageGet('hc_station_gps_v1'));
}
