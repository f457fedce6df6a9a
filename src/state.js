// The page's shared state, read by every view: the session cases and the open case, the
// camera profiles, the engine start, and the station position. Views never import each other:
// they change this state through its functions and hear about changes through `on`.
//
// Events (detail):
//   'case-added' (case)        a case was created; the case list re-renders
//   'case-open' (case)         a case becomes the open one; handlers may return a promise
//   'case-closed' ()           no case is open any more
//   'case-changed' (case)      a case's data changed (its solution, its quiz answer)
//   'profiles-changed' (list)  the camera profiles were stored
//   'engine-ready' (text)      the engine answered its start
//   'export-case' ({c, kind})  a view asks for an export ("json" or "html") of a case
//   'network-connect' ()       a view asks for the station's registration; the handler
//                              answers a promise of the camera id or null
//   'network-connected' ()     the handler answers whether the station is registered
//   'analyze-photo' (path)     a view asks for the studio's single-image analysis; the handler
//                              answers a promise of the new case or null
import { invoke } from './calls.js';
import { formatError } from './errors.js';
import { getStationGps } from './gps.js';
import { logEvent } from './journal.js';
import { L, nativeText } from './lang.js';
import { storageGet, storageSet } from './storage.js';
import { $, setOpenCaseProbe } from './wiring.js';

// ---- events ---------------------------------------------------------------------------------

const listeners = new Map();

/** Adds a handler of a state event; returns the function that removes it. */
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
  return () => {
    const l = listeners.get(name);
    const i = l ? l.indexOf(fn) : -1;
    if (i >= 0) l.splice(i, 1);
  };
}

/** Runs every handler of the event in order; returns their results (a failing one is logged). */
export function emit(name, detail) {
  const out = [];
  for (const fn of (listeners.get(name) || []).slice()) {
    try {
      out.push(fn(detail));
    } catch (e) {
      console.error(e);
    }
  }
  return out;
}

// ---- session cases --------------------------------------------------------------------------

export const MAX_CASES = 12;
export const cases = [];
let caseSeq = 0;
let currentCase = null;

setOpenCaseProbe(() => !!currentCase);

export function getCurrentCase() {
  return currentCase;
}

/** Creates a case at the head of the list (the 13th pushes out the oldest). */
export function addCase(report, extra = {}) {
  const c = { id: ++caseSeq, ts: Date.now(), report, decoded: null, solution: undefined, ...extra };
  cases.unshift(c);
  if (cases.length > MAX_CASES) {
    const dropped = cases.pop();
    if (dropped === currentCase) currentCase = null;
    logEvent(L('Dossier le plus ancien retiré (limite 12 par session).', 'Oldest case file removed (limit 12 per session).'));
  }
  emit('case-added', c);
  return c;
}

/** Makes the case the open one and waits until every view has shown it. */
export async function openCase(c) {
  if (!c) return;
  currentCase = c;
  await Promise.all(emit('case-open', c));
}

export function closeCase() {
  currentCase = null;
  emit('case-closed');
}

export function caseChanged(c) {
  emit('case-changed', c);
}

/** A quiz sky keeps its name hidden until it is answered. */
export function caseTitle(c) {
  const r = (c && c.report) || {};
  if (r.quiz && c.quizPending) return L('Ciel mystère', 'Mystery sky');
  const p = String(r.path || nativeText(r.source || ''));
  if (!p) return '—';
  const parts = p.split(/[\\/]/);
  return parts[parts.length - 1];
}

/** The full label of the studio title: the path, else the source text, else "—". */
export function caseLabel(c) {
  const r = (c && c.report) || {};
  if (r.quiz && c.quizPending) return L('Ciel mystère', 'Mystery sky');
  return r.path || nativeText(r.source || '') || '—';
}

// The cases survive a language switch (the page reloads): they are kept in the session's
// IndexedDB for that one reload, read back at boot and dropped at once.
const STASH_DB = 'hc_session_cases';

function openStash() {
  return new Promise((resolve, reject) => {
    let req;
    try {
      req = indexedDB.open(STASH_DB, 1);
    } catch (e) {
      reject(e);
      return;
    }
    req.onupgradeneeded = () => req.result.createObjectStore('stash');
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

/** Keeps `value` under `key` for the next page load (structured clone: typed arrays too). */
export async function stashPut(key, value) {
  const db = await openStash();
  await new Promise((resolve, reject) => {
    const tx = db.transaction('stash', 'readwrite');
    tx.objectStore('stash').put(value, key);
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
  });
  db.close();
}

/** Reads and drops what `stashPut` kept under `key`; null when nothing (or no database). */
export async function stashTake(key) {
  let db;
  try {
    db = await openStash();
  } catch (_) {
    return null;
  }
  const data = await new Promise((resolve) => {
    const tx = db.transaction('stash', 'readwrite');
    const store = tx.objectStore('stash');
    const get = store.get(key);
    get.onsuccess = () => {
      store.delete(key);
      resolve(get.result ?? null);
    };
    get.onerror = () => resolve(null);
  });
  db.close();
  return data;
}

export async function stashCases() {
  await stashPut('cases', {
    seq: caseSeq,
    current: currentCase ? currentCase.id : null,
    cases: cases.map((c) => ({ id: c.id, ts: c.ts, report: c.report, solution: c.solution, quizPending: !!c.quizPending })),
  });
}

/** Reads back the cases kept before a reload; answers the case that was open, or null. */
export async function restoreCases() {
  const data = await stashTake('cases');
  if (!data || !Array.isArray(data.cases)) return null;
  cases.length = 0;
  for (const c of data.cases.slice(0, MAX_CASES)) cases.push({ ...c, decoded: null });
  caseSeq = Math.max(Number(data.seq) || 0, ...cases.map((c) => c.id));
  emit('case-added', null);
  return cases.find((c) => c.id === data.current) || null;
}

// ---- files ----------------------------------------------------------------------------------

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp', 'fits', 'fit', 'fts'];

// ---- engine ---------------------------------------------------------------------------------

let engineReady = false;

export function getAnalysisParams() {
  const k = parseFloat($('param-ksigma')?.value);
  const p = parseFloat($('param-psf')?.value);
  return {
    kSigma: Number.isFinite(k) ? k : 5,
    psfFwhm: Number.isFinite(p) ? p : 3,
    forceCpu: $('param-engine')?.value === 'cpu',
  };
}

/** Makes sure init_cuda has answered once in this page life; a failure is retried next time. */
export async function ensureEngineInit() {
  if (engineReady) return;
  try {
    const reply = String(await invoke('init_cuda', {}));
    engineReady = true;
    logEvent(nativeText(reply));
    emit('engine-ready', reply);
  } catch (e) {
    logEvent(L('Init moteur : ', 'Engine start: ') + formatError(e), false, true);
  }
}

// ---- camera profiles ------------------------------------------------------------------------

const PROFILES_KEY = 'hc_cam_profiles_v1';
const MAX_PROFILES = 20;

export function readProfiles() {
  try {
    const v = JSON.parse(storageGet(PROFILES_KEY) || '[]');
    return Array.isArray(v) ? v.filter((p) => p && typeof p === 'object' && typeof p.name === 'string') : [];
  } catch (_) {
    return [];
  }
}

function randomId() {
  const a = new Uint32Array(6);
  crypto.getRandomValues(a);
  return 'p' + Array.from(a, (x) => (x % 36).toString(36)).join('');
}

/** Asks a name and stores a camera profile from a solved field (same name replaces, 20 kept). */
export function saveCamProfile(sol, source) {
  const answer = window.prompt(L('Nom du profil caméra (ex. « Dôme jardin », « S23 grand-angle ») :',
    'Camera profile name (e.g. "Garden dome", "S23 wide"):'));
  const name = (answer || '').trim().slice(0, 40);
  if (!name || !sol) return null;
  const profile = {
    id: randomId(),
    name,
    created: Date.now(),
    source: source || 'photo',
    projection: sol.projection || 'tan',
    fov_x_deg: Number(sol.fov_x_deg),
    residual_arcmin: Number(sol.residual_arcmin),
    k1: Number(sol.distortion_k1) || 0,
  };
  const list = readProfiles().filter((p) => p.name !== name);
  list.push(profile);
  while (list.length > MAX_PROFILES) list.shift();
  storageSet(PROFILES_KEY, JSON.stringify(list));
  emit('profiles-changed', list);
  logEvent(L(
    `📷 Profil « ${name} » enregistré : champ ${profile.fov_x_deg.toFixed(1)}° mesuré aux étoiles (résidu ${profile.residual_arcmin.toFixed(1)}′).`,
    `📷 Profile "${name}" saved: ${profile.fov_x_deg.toFixed(1)}° field measured by the stars.`), true);
  return profile;
}

/** The field of view chosen in a field-of-view select, in degrees ("profile:70.42" gives 70.42). */
export function readFovDeg(id, fallback) {
  const sel = $(id);
  let v = sel && sel.value ? sel.value : String(fallback);
  if (v.startsWith('profile:')) v = v.slice(8);
  const n = parseFloat(v);
  return Number.isFinite(n) && n !== 0 ? n : fallback;
}

// ---- station --------------------------------------------------------------------------------

export { getStationGps };
