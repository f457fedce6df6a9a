// Page-shell helpers shared by every view: command calls and their error texts, the journal,
// busy buttons, wiring, views and the welcome gate, the progress overlay, formatting,
// escaping, PNG decoding, the save helper and the station/sharing positions.
import * as bridge from './bridge.js';
import { choose } from './chooser.js';

export const HC_LANG = window.HC_LANG === 'en' ? 'en' : 'fr';
export const APP_VERSION = '0.45.0';
const MAX_LOG = 120;

/** French or English text of a pair given by the page. */
export function L(fr, en) {
  return HC_LANG === 'en' ? en : fr;
}

/** A text the native side wrote in French, in English when the page's table has its twin. */
export function nativeText(text) {
  const t = String(text ?? '');
  if (HC_LANG !== 'en') return t;
  const twins = window.HC_NATIVE_EN || {};
  if (Object.prototype.hasOwnProperty.call(twins, t)) return twins[t];
  for (const [re, en] of window.HC_NATIVE_EN_PATTERNS || []) if (re.test(t)) return t.replace(re, en);
  return t;
}

/**
 * The frame verdict in the page's language: the native label in French; in English the same
 * sentence built from the verdict code and the counts it was made from.
 */
export function verdictText(r) {
  const v = (r && r.verdict) || {};
  if (HC_LANG !== 'en' || !v.code) return v.label || '—';
  const c = (r && r.counts) || {};
  const n = (k) => Number(c[k]) || 0;
  const review = ' — unusual morphology, manual check required';
  switch (v.code) {
    case 'aucun_signal': {
      const k = Number(r.params && r.params.k_sigma);
      return Number.isFinite(k) ? `No usable signal above ${k.toFixed(1)}σ` : 'No usable signal';
    }
    case 'candidat': return n('a_revoir') === 1 ? `1 signal to re-examine${review}` : `${n('a_revoir')} signals to re-examine${review}`;
    case 'objet_connu': return `Known object likely — ${n('trainee')} satellite/aircraft-like trail${n('trainee') > 1 ? 's' : ''}`;
    case 'champ_stellaire': return `Star field — ${n('ponctuelle')} point source${n('ponctuelle') > 1 ? 's' : ''}, nothing unusual`;
    case 'bruit': return 'Noise likely — no usable signal';
    default: return v.label || '—';
  }
}

/** Calls a native command; `options.onPhase(phase)` hears "sent" and "received". */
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

// Known native texts (path guards, decoders, limits, the bridge) and the sentence a person
// reads instead, in the page's language. The native text stays in the journal for the record.
const FOLDERS_FR = 'Bureau, Documents, Téléchargements, Images ou Vidéos';
const FOLDERS_EN = 'Desktop, Documents, Downloads, Pictures or Videos';
const FORMATS = 'PNG, JPG, TIFF, BMP, WEBP ou FITS';
const FORMATS_EN = 'PNG, JPG, TIFF, BMP, WEBP or FITS';
const ERROR_MAP = [
  // The image guard's text (whichever folders it lists), the file and folder guards, the video guard.
  [/^Images must be selected from /, () => [`Ce fichier n'est pas dans ${FOLDERS_FR}.`, `This file is not in ${FOLDERS_EN}.`]],
  [/^Le fichier doit être sous /, () => [`Ce fichier n'est pas dans ${FOLDERS_FR}.`, `This file is not in ${FOLDERS_EN}.`]],
  [/^Le dossier doit être sous /, () => [`Ce dossier n'est pas dans ${FOLDERS_FR}.`, `This folder is not in ${FOLDERS_EN}.`]],
  [/^chemin hors des dossiers utilisateur autorisés/, () => [`Ce fichier n'est pas dans ${FOLDERS_FR}.`, `This file is not in ${FOLDERS_EN}.`]],
  [/^Image path must have an extension/, () => [`Ce nom de fichier n'a pas d'extension : choisis une image ${FORMATS}.`, `This file name has no extension: pick a ${FORMATS_EN} image.`]],
  [/^Formats acceptés/, () => [`Ce format de fichier n'est pas pris en charge : choisis une image ${FORMATS}.`, `This file format is not supported: pick a ${FORMATS_EN} image.`]],
  [/^Cannot access (?:image )?path: .*(No such file|not found)/i, () => ["Ce fichier n'existe pas : vérifie le chemin.", 'This file does not exist: check the path.']],
  [/^Cannot access (?:image )?path: .*Permission denied/i, () => ["Ce fichier n'est pas lisible : accès refusé par le système.", 'This file cannot be read: the system denies access.']],
  [/^Cannot access (?:image )?path: /, () => ["Ce chemin n'est pas accessible : vérifie qu'il est bien écrit.", 'This path cannot be reached: check how it is written.']],
  [/^Failed to load image .*: .*(too large|exceeds the limit)/, () => ['Cette image est trop grande pour être lue.', 'This image is too large to be read.']],
  [/^Failed to load image /, () => ["Cette image n'a pas pu être lue : le fichier est abîmé ou n'est pas dans le format que son nom annonce.", 'This image could not be read: the file is damaged or not in the format its name says.']],
  [/^FITS : /, () => ["Ce fichier FITS n'a pas pu être lu : il est abîmé ou d'un type non pris en charge.", 'This FITS file could not be read: it is damaged or of an unsupported kind.']],
  [/^Image vide/, () => ["Cette image est vide : elle n'a aucun pixel.", 'This image is empty: it has no pixels.']],
  [/^Image trop grande \((\d+(?:[.,]\d+)?) Mpx, max 130 Mpx\)/, (m) => [`Cette image est trop grande (${m[1]} Mpx) : 130 Mpx au plus.`, `This image is too large (${m[1]} Mpx): 130 Mpx at most.`]],
  [/^Mémoire insuffisante|^mémoire insuffisante/, () => ['Pas assez de mémoire pour cette analyse : ferme d\'autres programmes ou choisis une image plus petite.', 'Not enough memory for this analysis: close other programs or pick a smaller image.']],
  [/^un dossier est attendu/, () => ['Choisis un dossier, pas un fichier.', 'Pick a folder, not a file.']],
  [/^un fichier est attendu/, () => ['Choisis un fichier, pas un dossier.', 'Pick a file, not a folder.']],
  [/^(\d+) images — limite 500 par lot/, (m) => [`Ce dossier contient ${m[1]} images : 500 au plus par lot.`, `This folder holds ${m[1]} images: 500 at most per batch.`]],
  [/^dossier : /, () => ['Ce dossier ne peut pas être lu.', 'This folder cannot be read.']],
  [/^état interne verrouillé/, () => ['Le moteur est bloqué par une erreur précédente : relance Corvada.', 'The engine is blocked by an earlier error: restart Corvada.']],
  [/^paramètres de champ invalides/, () => ['Le champ ne peut pas être résolu avec ces sources (trop, ou image sans taille).', 'The field cannot be solved with these sources (too many, or an image without a size).']],
  [/^forbidden$/, () => ["Accès refusé : ouvre la page depuis l'adresse que le programme a affichée au lancement.", 'Access refused: open the page from the address the program printed at start.']],
  [/^la page s'exécute hors de l'application/, () => ["Cette page n'est pas servie par Halvorn Corvada : ouvre l'adresse que le programme a affichée.", 'This page is not served by Halvorn Corvada: open the address the program printed.']],
  [/^(Failed to fetch|NetworkError|Load failed)/, () => ['Le programme ne répond plus : relance-le, puis ouvre la nouvelle adresse qu\'il affiche.', 'The program no longer answers: restart it, then open the new address it prints.']],
  [/^Command (\S+) not found/, () => ['Cette fonction arrive dans une prochaine version.', 'This feature comes in a later version.']],
];

/** The sentence shown to the user for an error (the native text when it is not a known one). */
export function userError(e) {
  const native = formatError(e);
  for (const [re, make] of ERROR_MAP) {
    const m = native.match(re);
    if (m) {
      const [fr, en] = make(m);
      return L(fr, en);
    }
  }
  return native;
}

/**
 * Reports a failure: the journal gets the prefix, the user's sentence and, when it differs,
 * the native text for the record; answers the user's sentence (for an alert or a row).
 */
export function reportError(prefix, e, { alert = false } = {}) {
  const native = formatError(e);
  const shown = userError(e);
  logEvent(prefix + shown + (shown !== native ? ` [${native}]` : ''), false, true);
  if (alert) window.alert(prefix.trim().replace(/\s*:$/, ' :').replace(/ :$/, L(' :', ':')) + '\n' + shown);
  return shown;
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

/** A local date and time to the minute in the page's language form: "16/12/2026 21:05" in
 *  French, "2026-12-16 21:05" in English (whatever the browser's own locale). */
export function fmtLocalMinute(d) {
  const date = HC_LANG === 'en'
    ? `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`
    : `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${d.getFullYear()}`;
  return `${date} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Reads "DD/MM/YYYY HH:MM" or "YYYY-MM-DD HH:MM" (also with "T") as local time; ms or NaN. */
export function parseLocalMinute(text) {
  const t = String(text || '').trim();
  let m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})[ T]+(\d{1,2})[:h](\d{2})$/.exec(t);
  let y, mo, d;
  if (m) [y, mo, d] = [+m[3], +m[2], +m[1]];
  else {
    m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T]+(\d{1,2})[:h](\d{2})$/.exec(t);
    if (!m) return NaN;
    [y, mo, d] = [+m[1], +m[2], +m[3]];
  }
  const hh = +m[4];
  const mm = +m[5];
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || hh > 23 || mm > 59) return NaN;
  const date = new Date(y, mo - 1, d, hh, mm);
  return date.getDate() === d ? date.getTime() : NaN;
}

/** Prepends a journal entry; error wins over highlight; keeps the newest 120. */
export function logEvent(text, highlight = false, error = false, detail = '') {
  const list = $('event-log');
  if (!list) return;
  const li = document.createElement('li');
  li.className = 'log-entry' + (error ? ' error' : highlight ? ' anomaly' : '');
  // The native text behind a plain sentence, shown on hover and kept for a bug report.
  if (detail) {
    li.title = String(detail);
    li.dataset.detail = String(detail);
  }
  const t = document.createElement('span');
  t.className = 'log-time';
  t.textContent = nowTime();
  li.appendChild(t);
  li.appendChild(document.createTextNode(' ' + String(text)));
  list.insertBefore(li, list.firstChild);
  while (list.children.length > MAX_LOG) list.removeChild(list.lastChild);
}

/** The journal's entries, newest first: {time, text, cls, detail}. */
export function journalEntries() {
  const list = $('event-log');
  if (!list) return [];
  return Array.from(list.children).map((li) => {
    const t = li.querySelector('.log-time');
    const time = t ? t.textContent : '';
    const text = li.textContent.slice(time.length).replace(/^ /, '');
    return { time, text, cls: li.className, detail: li.dataset.detail || '' };
  });
}

/** Puts entries (newest first) back below the current ones, as older, within the journal's limit. */
export function appendJournalEntries(entries) {
  const list = $('event-log');
  if (!list || !Array.isArray(entries)) return;
  for (const e of entries) {
    if (list.children.length >= MAX_LOG) break;
    const li = document.createElement('li');
    li.className = /^log-entry( (error|anomaly))?$/.test(String(e.cls)) ? e.cls : 'log-entry';
    if (e.detail) {
      li.title = String(e.detail);
      li.dataset.detail = String(e.detail);
    }
    const t = document.createElement('span');
    t.className = 'log-time';
    t.textContent = String(e.time ?? '');
    li.appendChild(t);
    li.appendChild(document.createTextNode(' ' + String(e.text ?? '')));
    list.appendChild(li);
  }
}

// The last failure text of each outside service, so that a failure that repeats (a poll every
// 5 minutes) is logged once until it changes or the service answers again.
const serviceFailures = new Map();

/** True for a text that says the request never got an answer (no network, refused, timed out). */
export function isTransportFailure(text) {
  return /error sending request|réseau|timed out|timeout|connection|connexion|dns|resolve|unreachable|injoignable/i.test(String(text));
}

/**
 * One sentence in the page's language for a service that cannot be reached, with the native
 * text as the journal entry's detail; the same failure again logs nothing.
 */
export function logServiceFailure(key, sentence, e) {
  const detail = formatError(e);
  if (serviceFailures.get(key) === detail) return false;
  serviceFailures.set(key, detail);
  logEvent(sentence, false, true, detail);
  return true;
}

/** The service answered: its next failure is logged again. */
export function serviceAnswered(key) {
  serviceFailures.delete(key);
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
  // The gate is modal: Tab cycles through its own buttons (the language button among them).
  gate?.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab') return;
    const ring = Array.from(gate.querySelectorAll('button')).filter((b) => !b.disabled);
    if (!ring.length) return;
    const i = ring.indexOf(document.activeElement);
    const next = e.shiftKey ? (i <= 0 ? ring.length - 1 : i - 1) : (i + 1) % ring.length;
    e.preventDefault();
    ring[next].focus();
  });
  $('welcome-photo')?.focus();
}

// The analysis progress overlay says what really happens: the phase of the call (engine start,
// request sent, engine working, reply received, drawing) with the time since the start, then
// the engine's own stage times once its reply is in. Long flows add a count and a cancel.
const PHASES = {
  engine: ['Démarrage du moteur…', 'Starting the engine…'],
  sent: ['Demande envoyée au moteur…', 'Request sent to the engine…'],
  running: ["Le moteur analyse l'image…", 'The engine is analyzing the image…'],
  received: ['Réponse reçue, lecture du rapport…', 'Reply received, reading the report…'],
  drawing: ['Affichage du dossier…', 'Drawing the case file…'],
};
let progressTimer = null;
let progressT0 = 0;
let progressPhase = '';
let runningTimer = null;
let cancelHandler = null;

function renderElapsed() {
  setText('progress-elapsed', ((performance.now() - progressT0) / 1000).toFixed(1) + ' s');
}

export function showProgress(on, subtitle = '') {
  const overlay = $('analyze-progress');
  clearInterval(progressTimer);
  clearTimeout(runningTimer);
  progressTimer = null;
  if (on) {
    overlay?.classList.remove('hidden');
    setText('progress-sub', subtitle);
    setText('progress-count', '');
    const st = $('progress-stages');
    if (st) st.textContent = '';
    progressT0 = performance.now();
    progressPhase = '';
    overlay?.removeAttribute('data-phase');
    setText('progress-text', L(PHASES.sent[0], PHASES.sent[1]));
    renderElapsed();
    progressTimer = setInterval(renderElapsed, 100);
  } else {
    overlay?.classList.add('hidden');
    setProgressCancel(null);
    progressPhase = '';
  }
  $('viewer-scan')?.classList.toggle('hidden', !on);
}

export function setProgressPhase(phase) {
  progressPhase = phase;
  const t = PHASES[phase];
  if (t) setText('progress-text', L(t[0], t[1]));
  $('analyze-progress')?.setAttribute('data-phase', phase);
  clearTimeout(runningTimer);
  // The request is on the loopback: once it has not been answered at once, the engine works.
  if (phase === 'sent') runningTimer = setTimeout(() => { if (progressPhase === 'sent') setProgressPhase('running'); }, 200);
}

/** Phase callback for invoke(): follows the call while the overlay is on. */
export function progressCall(phase) {
  if (progressTimer) setProgressPhase(phase);
}

/** The engine's stage times of a reply, shown in the overlay. */
export function showProgressStages(report) {
  const st = $('progress-stages');
  if (!st) return;
  st.textContent = '';
  const stages = report && report.engine && Array.isArray(report.engine.stages) ? report.engine.stages : [];
  for (const s of stages) {
    const li = document.createElement('li');
    const n = document.createElement('span');
    n.textContent = String(s.name);
    const v = document.createElement('span');
    v.className = 'mono';
    v.textContent = (Number(s.ms) || 0).toFixed(1) + ' ms';
    li.append(n, v);
    st.appendChild(li);
  }
}

export function setProgressCount(text) {
  setText('progress-count', text);
}

/** Shows the overlay's cancel button with its label, or hides it (null). */
export function setProgressCancel(label, handler) {
  const b = $('btn-progress-cancel');
  cancelHandler = handler || null;
  if (!b) return;
  b.classList.toggle('hidden', !label);
  if (label) {
    b.textContent = label;
    b.disabled = false;
  }
}

export function onProgressCancel() {
  const b = $('btn-progress-cancel');
  if (b) b.disabled = true;
  if (cancelHandler) cancelHandler();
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

/** The URL through which the page shows a local image file (see the bridge). */
export function assetUrl(path) {
  return bridge.assetUrl(path);
}

let capsPromise = null;
/** The shell's services as it reports them (dialogs exist over the loopback bridge only in test mode). */
export function shellCapabilities() {
  if (!capsPromise) {
    capsPromise = bridge.capabilities().catch(() => ({ window: false, dialogs: false, version: '' }));
  }
  return capsPromise;
}

/** True when the page can ask for a file: the shell's dialogs, or the page's own chooser over the bridge. */
export async function hasDialogs() {
  if (!inShell()) return false;
  return true;
}

// The window and a test run answer with the shell's dialogs; a browser over the loopback
// bridge has none, and the page's own chooser answers instead.
async function nativeDialogs() {
  if (bridge.inWindow()) return true;
  const caps = await shellCapabilities();
  return !!(caps && caps.dialogs);
}

/** The open dialog (one file, several files with multiple, a folder with directory). */
export async function openDialog(options = {}) {
  if (await nativeDialogs()) return bridge.openDialog(options);
  if (!inShell()) throw 'API dialog indisponible';
  return choose({ mode: options.directory ? 'folder' : options.multiple ? 'files' : 'file', title: options.title, filters: options.filters });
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
  if (inShell() && (await nativeDialogs())) {
    const path = await bridge.saveDialog({ defaultPath: defaultName, filters: [{ name: filterName, extensions: [ext] }] });
    if (!path) return null;
    await bridge.writeTextFile(path, text);
    return path;
  }
  if (inShell()) {
    // The page's own save form: a user folder and a file name, written by save_report_file.
    const target = await choose({ mode: 'save', defaultName, filters: [{ name: filterName, extensions: [ext] }] });
    if (!target) return null;
    return bridge.invoke('save_report_file', { dir: target.dir, name: target.name, contents: String(text) });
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
