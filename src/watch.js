// Night watch: the camera of the video view's lower half feeds the native video session in
// 30-minute segments; the night record (events in absolute time, snapshots, station solution,
// aircraft, satellite passes) lives in memory and in local storage. The page paces everything:
// the frame tick, the station solve every 2 minutes, the ADS-B poll every 5 minutes, the
// watchdog every 15 seconds.
import { inShell, invoke } from './calls.js';
import { openDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { getStationGps } from './gps.js';
import { isTransportFailure, logEvent, logServiceFailure, serviceAnswered } from './journal.js';
import { HC_LANG, L, nativeText } from './lang.js';
import { storageGet, storageSet } from './storage.js';
import { $, setText } from './wiring.js';
import { readFovDeg } from './state.js';
import { enCount, fmtDec, fmtHM, fmtInt, fmtRa, frCount } from './format.js';
import { pictureLuma } from './video_luma.js';
import { isVideoAnalysisRunning, setNightWatchRunning } from './video_state.js';

export const SEGMENT_MS = 30 * 60 * 1000;
export const SNAP_MIN_INTERVAL_MS = 5000;
export const MAX_SNAPSHOTS = 60;
export const CAM_SOLVE_INTERVAL_MS = 120000;
export const CAM_ANCHOR_FRESH_MS = 45 * 60000;
export const ADSB_INTERVAL_MS = 5 * 60000;
export const ADSB_RADIUS_KM = 120;
export const MAX_AIRCRAFT = 30;
export const MAX_AIRCRAFT_SNAPSHOTS = 160;
export const MAX_SHADOWS = 10;
export const PASS_HOURS = 12;
export const WATCHDOG_MS = 15000;
export const FEED_STARVING_MS = 120000;
export const RECOVER_INTERVAL_MS = 60000;
export const RESUME_WINDOW_MS = 20 * 3600 * 1000;
// How often the running segment's events are read (without closing its tracks) and stored.
export const LIVE_STORE_MS = 30000;

export const NIGHT_KEY = 'hc_night_v1';
export const GPS_KEY = 'hc_station_gps_v1';
export const ARMED_KEY = 'hc_watch_armed_v1';

// Hooks filled by the neighbouring modules (review, marathon, video runner) at start-up, so that
// this module needs none of them to load.
export const hooks = {
  videoRunning: () => isVideoAnalysisRunning(),
  onStopped: async () => {},
  renderReview: async () => {},
  hideReview: () => {},
  marathonTick: () => {},
  marathonOn: () => !!($('cam-marathon') && $('cam-marathon').checked),
  setMarathonStatus: (t) => setText('marathon-status', t),
  stopDayTimer: () => {},
  // A marathon asked to start in daylight waits for dusk instead: true when it does.
  marathonDaytime: () => false,
};

// ---- page state (none of it stored) ---------------------------------------------------------

export let night = null;
export let camWatching = false;
let camStream = null;
let camTimer = null;
let camPushPending = false;
let camProcW = 0;
let camProcH = 0;
let camCanvas = null;
let camSegmentStart = 0;
let camLastPeek = 0;
let camFramesTotal = 0;
// Frames the camera offered while watching, analysed or dropped because a push was in flight;
// the segment's own count goes into the night record with its analysed frames.
let camFramesOffered = 0;
let camSegmentOffered = 0;
let camLastSnap = 0;
let camLastOverlay = [];
let camSolveInFlight = false;
let camSolveFailLogged = false;
let adsbInFlight = false;
let adsbLastAt = 0;
let adsbFailLogged = false;
let camWatchdogTimer = null;
let camLastFrameOkAt = 0;
let camRecoverLastTry = 0;
let camEngine = '';
let storageFullLogged = false;
// Counters of the frame pump, read by the benchmark: ticks, ticks dropped for a pending push,
// pushes done, and the summed milliseconds of drawing, read-back, luma and round trip.
export const camStats = { ticks: 0, dropped: 0, pushed: 0, drawMs: 0, readMs: 0, lumaMs: 0, pushMs: 0 };

export function setNight(n) {
  night = n;
}

// ---- night record ---------------------------------------------------------------------------

export function newNight(now = Date.now()) {
  return { started: now, events: [], snapshots: [], frames: 0, segments: 0, passes: [], anchor: { sol: null, at: 0, tried: 0 } };
}

/** The stored night, or null when absent or unreadable. */
export function loadNight() {
  try {
    const v = JSON.parse(storageGet(NIGHT_KEY) || 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch (_) {
    return null;
  }
}

function tryStore(text) {
  try {
    window.localStorage.setItem(NIGHT_KEY, text);
    return true;
  } catch (_) {
    return false;
  }
}

/**
 * Writes the night record. When storage refuses it, the oldest snapshots go one by one; when
 * even the record without snapshots does not fit, the night stays in memory (it is written
 * again at the next change) and the journal says so once until a write succeeds.
 */
export function saveNight(rec = night) {
  if (!rec) return false;
  for (;;) {
    if (tryStore(JSON.stringify(rec))) {
      storageFullLogged = false;
      return true;
    }
    if (!Array.isArray(rec.snapshots) || !rec.snapshots.length) break;
    rec.snapshots.shift();
  }
  if (!storageFullLogged) {
    storageFullLogged = true;
    logEvent(L('Nuit non enregistrée : stockage local plein.', 'Night not saved: local storage is full.'), false, true);
  }
  return false;
}

export function saveArmed(marathon = hooks.marathonOn()) {
  storageSet(ARMED_KEY, JSON.stringify({ on: true, marathon: !!marathon, at: Date.now() }));
}

export function clearArmed() {
  try {
    window.localStorage.removeItem(ARMED_KEY);
  } catch (_) {
    /* storage off */
  }
}

export function loadArmed() {
  try {
    const v = JSON.parse(storageGet(ARMED_KEY) || 'null');
    return v && typeof v === 'object' ? v : null;
  } catch (_) {
    return null;
  }
}

// ---- passes and aircraft against events (pure) ----------------------------------------------

function parseTime(s) {
  if (s === undefined || s === null || s === '') return NaN;
  const t = Date.parse(String(s));
  return Number.isFinite(t) ? t : NaN;
}

/** Shortest arc between two azimuths, degrees 0..180. */
export function arcDeg(a, b) {
  const d = Math.abs(Number(a) - Number(b)) % 360;
  return d > 180 ? 360 - d : d;
}

const norm360 = (a) => ((a % 360) + 360) % 360;

/** The night's passes overlapping the event padded by 90 s on each side. */
export function passesDuringEvent(e, passes = night && night.passes) {
  if (!e || !Array.isArray(passes)) return [];
  const a = Number(e.abs_start) - 90000;
  const b = Number(e.abs_end) + 90000;
  return passes.filter((p) => {
    const s = parseTime(p && p.start_utc);
    const t = parseTime(p && p.end_utc);
    return Number.isFinite(s) && Number.isFinite(t) && s <= b && t >= a;
  });
}

/** Azimuth of a pass at a time, along the shortest arc from its start to its end azimuth. */
export function passAzAt(p, tMs) {
  const s = parseTime(p && p.start_utc);
  const t = parseTime(p && p.end_utc);
  if (!Number.isFinite(s) || !Number.isFinite(t) || t <= s) return null;
  const f = Math.min(1, Math.max(0, (tMs - s) / (t - s)));
  const d = ((Number(p.az_end) - Number(p.az_start) + 540) % 360) - 180;
  const az = norm360(Number(p.az_start) + d * f);
  return Number.isFinite(az) ? az : null;
}

// A track and a pass move alike when their rates agree within this factor and their directions
// of motion on the sky within this angle (the pass's direction is read off its three points).
export const MOTION_RATE_FACTOR = 3;
export const MOTION_DIRECTION_DEG = 60;

const finite = (v) => v !== null && v !== undefined && v !== '' && Number.isFinite(Number(v));

/** The event's own sky rate (°/s): measured by the sky anchoring, else estimated from the image. */
export function eventRate(e) {
  if (e && e.azel && finite(e.azel.rate_deg_s)) return Number(e.azel.rate_deg_s);
  return e && finite(e.deg_per_s_estimate) ? Number(e.deg_per_s_estimate) : null;
}

/** Where a pass stands at a time, along start → culmination → end (azimuth by the shortest arc, elevation linear). */
function passPointAt(p, tMs) {
  const s = parseTime(p && p.start_utc);
  const t = parseTime(p && p.end_utc);
  if (!Number.isFinite(s) || !Number.isFinite(t) || t <= s) return null;
  let c = parseTime(p.culmination_utc);
  if (!Number.isFinite(c) || c < s || c > t) c = NaN;
  const legs = Number.isFinite(c) && finite(p.az_max)
    ? [[s, c, Number(p.az_start), Number(p.az_max), 10, Number(p.max_el)], [c, t, Number(p.az_max), Number(p.az_end), Number(p.max_el), 10]]
    : [[s, t, Number(p.az_start), Number(p.az_end), 10, 10]];
  const x = Math.min(t, Math.max(s, tMs));
  const leg = x <= legs[0][1] || legs.length === 1 ? legs[0] : legs[1];
  const f = leg[1] > leg[0] ? (x - leg[0]) / (leg[1] - leg[0]) : 0;
  const d = ((leg[3] - leg[2] + 540) % 360) - 180;
  return { az: norm360(leg[2] + d * f), el: leg[4] + (leg[5] - leg[4]) * f };
}

/** Direction of motion on the sky between two points: degrees from straight up towards larger azimuths. */
export function skyDirection(a, b) {
  const daz = ((Number(b.az) - Number(a.az) + 540) % 360) - 180;
  const el = ((Number(a.el) + Number(b.el)) / 2) * Math.PI / 180;
  const x = daz * Math.cos(el);
  const y = Number(b.el) - Number(a.el);
  if (Math.hypot(x, y) < 1e-6) return null;
  return norm360(Math.atan2(x, y) * 180 / Math.PI);
}

/**
 * Whether the event moves as the pass does (null when untestable): its rate within a factor 3
 * of the pass's range of rates, and, when both are known, its direction within 60°. A fast
 * track is never a slow far object, whatever the direction it was seen in.
 */
export function passMotionOk(e, p) {
  if (!e || !p) return null;
  let tested = false;
  const rate = eventRate(e);
  if (rate !== null && finite(p.rate_max_deg_s)) {
    tested = true;
    const hi = Number(p.rate_max_deg_s);
    const lo = finite(p.rate_min_deg_s) ? Number(p.rate_min_deg_s) : hi;
    if (!(rate <= hi * MOTION_RATE_FACTOR && rate >= lo / MOTION_RATE_FACTOR)) return false;
  }
  if (e.azel && finite(e.azel.dir_deg)) {
    const tm = (Number(e.abs_start) + Number(e.abs_end)) / 2;
    const a = passPointAt(p, tm - 5000);
    const b = passPointAt(p, tm + 5000);
    const dir = a && b ? skyDirection(a, b) : null;
    if (dir !== null) {
      tested = true;
      if (arcDeg(e.azel.dir_deg, dir) > MOTION_DIRECTION_DEG) return false;
    }
  }
  return tested ? true : null;
}

/** Whether the event's measured direction agrees with the pass (null when untestable). */
export function passDirectionOk(e, p) {
  if (!e || !e.azel) return null;
  const tm = (Number(e.abs_start) + Number(e.abs_end)) / 2;
  const paz = passAzAt(p, tm);
  if (paz === null) return null;
  return arcDeg(e.azel.az, paz) <= 25 && Number(e.azel.el) <= Number(p.max_el) + 15;
}

/** Whether the event agrees with the pass in direction and in motion (null when untestable). */
export function passPositionOk(e, p) {
  const where = passDirectionOk(e, p);
  if (where !== true) return where;
  return passMotionOk(e, p) !== false;
}

/** The aircraft around the event's middle time, interpolated between the two nearest ADS-B snapshots. */
export function aircraftDuringEvent(e, snaps = night && night.aircraft) {
  if (!e || !Array.isArray(snaps) || !snaps.length) return null;
  const tm = (Number(e.abs_start) + Number(e.abs_end)) / 2;
  let before = null;
  let after = null;
  for (const s of snaps) {
    if (!s || !Number.isFinite(Number(s.t))) continue;
    if (s.t <= tm && (!before || s.t > before.t)) before = s;
    if (s.t >= tm && (!after || s.t < after.t)) after = s;
  }
  if (!before) before = after;
  if (!after) after = before;
  if (!before) return null;
  const gapB = Math.abs(tm - before.t);
  const gapA = Math.abs(after.t - tm);
  if (Math.min(gapB, gapA) > 6 * 60000) return null;
  const w = after.t > before.t ? (tm - before.t) / (after.t - before.t) : 0;
  const interpMin = Math.round(Math.max(gapB, gapA) / 60000);
  const list = [];
  const laterBy = new Map();
  for (const a of after.list || []) laterBy.set(a.c, a);
  const done = new Set();
  for (const b of before.list || []) {
    const a = after !== before ? laterBy.get(b.c) : b;
    done.add(b.c);
    if (a && after !== before) {
      const daz = ((a.az - b.az + 540) % 360) - 180;
      list.push({
        callsign: b.c, az: norm360(b.az + daz * w), el: b.el + (a.el - b.el) * w,
        alt: a.alt, dist: Math.round(b.d + (a.d - b.d) * w), interp_min: interpMin,
      });
    } else {
      list.push({ callsign: b.c, az: norm360(b.az), el: b.el, alt: b.alt, dist: Math.round(b.d), interp_min: interpMin });
    }
  }
  if (after !== before) {
    for (const a of after.list || []) {
      if (done.has(a.c)) continue;
      list.push({ callsign: a.c, az: norm360(a.az), el: a.el, alt: a.alt, dist: Math.round(a.d), interp_min: interpMin });
    }
  }
  return list;
}

/** The aircraft nearest in direction to the event, and its separation in degrees. */
export function nearestAircraftInDirection(e, list) {
  if (!e || !e.azel || !Array.isArray(list)) return null;
  let best = null;
  for (const a of list) {
    const s = Math.hypot(arcDeg(e.azel.az, a.az), Number(e.azel.el) - Number(a.el));
    if (!best || s < best.sep) best = { a, sep: s };
  }
  return best;
}

export function camAnchorFresh(now = Date.now()) {
  const a = night && night.anchor;
  return !!(a && a.sol && a.sol.solved !== false && a.at && now - a.at <= CAM_ANCHOR_FRESH_MS);
}

/** Processing size of a camera picture: at most 1280 wide, even sides, at least 64. */
export function procSize(w, h) {
  const scale = Math.min(1, 1280 / w);
  return [Math.max(64, Math.round((w * scale) / 2) * 2), Math.max(64, Math.round((h * scale) / 2) * 2)];
}

// ---- formatting -----------------------------------------------------------------------------

export function plural(n, fr, en) {
  return L(frCount(n, fr, fr + 's'), enCount(n, en, en + 's'));
}

// ---- station position -----------------------------------------------------------------------

function bindStationInput() {
  const el = $('cam-gps');
  if (!el) return;
  const stored = storageGet(GPS_KEY);
  if (stored) el.value = stored;
  el.addEventListener('change', () => {
    const text = el.value.trim();
    storageSet(GPS_KEY, text);
    const gps = getStationGps();
    if (text && !gps) {
      logEvent(L('Position station illisible — format attendu : "44.03, 3.36" (lat, lon).', 'Station position unreadable — expected form: "44.03, 3.36" (lat, lon).'), false, true);
    }
    // A position given or corrected while the watch runs arms the counter-checks from now on:
    // the passes are asked for that position (the aircraft poll and the station solve read the
    // field each time).
    if (gps && camWatching && night && !samePosition(gps, passesGps)) {
      logEvent(L(`📍 Position de la station prise en compte : ${gps.lat}, ${gps.lon}.`, `📍 Station position taken into account: ${gps.lat}, ${gps.lon}.`));
      requestPasses(gps);
    }
  });
}

const samePosition = (a, b) => !!a && !!b && a.lat === b.lat && a.lon === b.lon;

/** The station field's text when it holds something that is not a position, else null. */
function unreadableStationText() {
  const text = String($('cam-gps')?.value ?? '').trim();
  return text && !getStationGps() ? text : null;
}

// ---- camera ---------------------------------------------------------------------------------

function camEl() {
  return $('cam-el');
}

async function getStream(deviceId) {
  const video = { width: { ideal: 1280 }, height: { ideal: 720 } };
  if (deviceId) video.deviceId = { exact: deviceId };
  return navigator.mediaDevices.getUserMedia({ audio: false, video });
}

async function attachStream(stream) {
  const v = camEl();
  camStream = stream;
  if (v) {
    v.muted = true;
    v.srcObject = stream;
    await v.play();
  }
}

async function listDevices() {
  const sel = $('cam-device');
  if (!sel || !navigator.mediaDevices.enumerateDevices) return;
  const devs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput');
  sel.textContent = '';
  devs.forEach((d, i) => {
    const o = document.createElement('option');
    o.value = d.deviceId;
    o.textContent = d.label || `Caméra ${i + 1}`;
    sel.appendChild(o);
  });
  const track = camStream && camStream.getVideoTracks()[0];
  const cur = track && track.getSettings ? track.getSettings().deviceId : '';
  if (cur) sel.value = cur;
}

/** Opens the camera; answers true when it plays. */
export async function openCamera(quiet = false) {
  if (hooks.videoRunning()) {
    window.alert(L('Termine d\'abord l\'analyse de fichier en cours.', 'Finish the running file analysis first.'));
    return false;
  }
  try {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) throw new Error(L('pas d\'accès caméra dans cette page', 'no camera access in this page'));
    const stream = await getStream(null);
    if (camStream && camStream !== stream) camStream.getTracks().forEach((t) => t.stop());
    await attachStream(stream);
    $('cam-panel')?.classList.remove('hidden');
    try {
      await listDevices();
    } catch (e) {
      console.error(e);
    }
    logEvent(L('Caméra ouverte — cadre le ciel puis démarre la veille.', 'Camera open — frame the sky, then start the watch.'));
    return true;
  } catch (e) {
    logEvent(L('Caméra inaccessible : ', 'Camera unreachable: ') + formatError(e), false, true);
    if (!quiet) {
      window.alert(L('Caméra inaccessible. Vérifie qu\'elle n\'est pas utilisée par une autre application et que le système autorise l\'accès caméra.',
        'Camera unreachable. Check that no other application is using it and that the system allows camera access.'));
    }
    return false;
  }
}

export async function switchCamera() {
  const id = $('cam-device')?.value;
  if (camWatching || !id) return;
  try {
    if (camStream) camStream.getTracks().forEach((t) => t.stop());
    await attachStream(await getStream(id));
  } catch (e) {
    logEvent(L('Changement de caméra : ', 'Camera switch: ') + formatError(e), false, true);
  }
}

/** The camera picture size, or null while it is unknown. */
export function camPictureSize() {
  const v = camEl();
  if (!v || !camStream || !v.videoWidth || !v.videoHeight) return null;
  return [v.videoWidth, v.videoHeight];
}

// ---- starting and stopping ------------------------------------------------------------------

function refuse(opts, text) {
  if (opts.auto) logEvent(text, false, true);
  else window.alert(text);
  return false;
}

function readFps() {
  const v = parseInt($('cam-fps')?.value, 10);
  return v === 4 || v === 8 || v === 15 ? v : 8;
}

async function camBeginSegment() {
  const fovDeg = readFovDeg('video-fov', 70);
  const r = await invoke('video_begin', { width: camProcW, height: camProcH, fovDeg, forceCpu: false });
  camEngine = r && r.engine === 'cuda' ? 'CUDA' : 'CPU';
  setText('cam-hud-engine', camEngine);
  camSegmentStart = Date.now();
  camLastPeek = camSegmentStart;
  // The running segment, stored with the night: what it has found so far survives a reload,
  // and the resume finalises its session before a new one begins.
  night.seg = { start: camSegmentStart, width: camProcW, height: camProcH, frames: 0, events: [] };
  saveNight();
}

// The session's events in the night's absolute time (ms since the epoch).
function absoluteEvents(rep, start) {
  return (Array.isArray(rep && rep.events) ? rep.events : []).map((e) => ({
    ...e,
    abs_start: start + Number(e.start_ms),
    abs_end: start + Number(e.end_ms),
    seg_width: rep.width,
    seg_height: rep.height,
  }));
}

// Reads the running segment's events without closing its open tracks and stores them.
async function camPeekSegment() {
  camLastPeek = Date.now();
  const seg = night && night.seg;
  if (!seg) return;
  try {
    const rep = await invoke('video_finalize', { peek: true });
    if (night.seg !== seg) return;
    seg.events = absoluteEvents(rep, seg.start);
    seg.frames = Number(rep && rep.frames) || 0;
    saveNight();
    updateCamHud();
  } catch (e) {
    logEvent(L('Enregistrement du segment : ', 'Storing the segment: ') + formatError(e), false, true);
  }
}

/**
 * A segment the page left running (a reload, a closed window): its session is finalised when it
 * is still the one in the program (same size, at least the frames stored), otherwise the events
 * stored as it went are kept. Either way it counts as a segment of the night.
 */
async function recoverSegment() {
  const seg = night && night.seg;
  if (!seg || typeof seg !== 'object') return;
  let fresh = Array.isArray(seg.events) ? seg.events : [];
  let frames = Number(seg.frames) || 0;
  try {
    const rep = await invoke('video_finalize', {});
    if (rep && rep.width === seg.width && rep.height === seg.height && Number(rep.frames) >= frames) {
      fresh = absoluteEvents(rep, Number(seg.start));
      frames = Number(rep.frames) || 0;
    }
  } catch (_) {
    // No session left in the program (it was restarted): the stored events stand.
  }
  delete night.seg;
  night.events.push(...fresh);
  night.frames = (Number(night.frames) || 0) + frames;
  night.segments = (Number(night.segments) || 0) + 1;
  await annotateEvents(fresh.filter((e) => !e.azel));
  saveNight();
}

// The position the night's passes were asked for.
let passesGps = null;

function requestPasses(gps) {
  passesGps = gps;
  // The review tells a night watched without a position from one whose passes were asked.
  const asked = night;
  if (asked) {
    asked.passes_asked = true;
    asked.passes_gps = { lat: gps.lat, lon: gps.lon };
    delete asked.passes_failed;
  }
  invoke('dovrenet_passes', { lat: gps.lat, lon: gps.lon, hours: PASS_HOURS }).then((r) => {
    if (!night) return;
    night.passes = r && Array.isArray(r.passes) ? r.passes : [];
    night.passes_asked = true;
    // Where the sets came from and how old they are at the night's time, for the review.
    night.passes_info = r ? setsInfo(r, r.tle_origin) : null;
    saveNight();
    const src = r && r.source === 'local' ? L('SGP4 local', 'local SGP4') : (r && r.source) || L('réseau', 'network');
    const age = r && Number.isFinite(Number(r.tle_age_h)) && r.tle_age_h !== null ? `, TLE ${Number(r.tle_age_h).toFixed(1)} h` : '';
    const sets = setsAgeText(night.passes_info);
    const old = setsTooOld(night.passes_info);
    // The sets' age first: it is what tells whether the passes below can be trusted.
    if (sets) logEvent(sets, old);
    if (night.passes.length) {
      logEvent(L(`🛰️ Contre-enquête armée : ${night.passes.length} passages (${src}${age}) sur les 12 prochaines heures.`,
        `🛰️ Counter-check armed: ${night.passes.length} passes (${src}${age}) over the next 12 hours.`));
    } else if (old) {
      logEvent(L('🛰️ Contre-enquête non armée : aucun passage utilisable, les éléments orbitaux sont trop anciens pour cette nuit — télécharge (↻) ou importe des éléments récents.',
        '🛰️ Counter-check not armed: no usable pass, the orbital elements are too old for this night — download (↻) or import recent elements.'), true);
    } else {
      logEvent(L(`🛰️ Contre-enquête armée : aucun passage de satellite brillant connu sur les 12 prochaines heures (${src}${age}).`,
        `🛰️ Counter-check armed: no known bright satellite pass over the next 12 hours (${src}${age}).`));
    }
    // A cut list says so in its note.
    if (r && r.truncated && r.note) logEvent(nativeText(String(r.note)));
  }).catch((e) => {
    if (night) {
      night.passes_failed = formatError(e);
      saveNight();
    }
    logEvent(L('Passages satellites indisponibles (revue du matin sans contre-enquête) : ', 'Satellite passes unavailable (morning review without counter-check): ') + formatError(e), false, true);
  });
}

/** Starts the watch; `opts.resume` continues the stored night, `opts.auto` logs refusals. */
export async function startNightWatch(opts = {}) {
  if (camWatching) return false;
  if (hooks.videoRunning()) return refuse(opts, L('Termine d\'abord l\'analyse de fichier.', 'Finish the file analysis first.'));
  const size = camPictureSize();
  if (!size) return refuse(opts, L('La caméra n\'est pas prête.', 'The camera is not ready.'));
  const gps = getStationGps();
  if (hooks.marathonOn() && !gps) {
    return refuse(opts, L('Le mode marathon a besoin de la position de la station (lat, lon) pour calculer aube et crépuscule.',
      'Marathon mode needs the station position (lat, lon) to compute dawn and dusk.'));
  }
  if (hooks.marathonOn() && hooks.marathonDaytime(gps)) return false;
  // A position typed but unreadable is a mistake to mend, not a night without counter-checks.
  const unreadable = unreadableStationText();
  if (unreadable) {
    return refuse(opts, L(`Position de la station illisible (« ${unreadable} ») — écris-la « lat, lon », par exemple 44.03, 3.36, ou vide le champ pour veiller sans contre-enquête.`,
      `Station position unreadable ("${unreadable}") — write it as "lat, lon", for example 44.03, 3.36, or empty the field to watch without counter-checks.`));
  }
  [camProcW, camProcH] = procSize(size[0], size[1]);
  if (!camCanvas) camCanvas = document.createElement('canvas');
  camCanvas.width = camProcW;
  camCanvas.height = camProcH;

  const now = Date.now();
  const stored = opts.resume ? loadNight() : null;
  let resumed = false;
  if (stored && stored.started && Array.isArray(stored.events) && now - Number(stored.started) < RESUME_WINDOW_MS) {
    night = stored;
    if (!Array.isArray(night.snapshots)) night.snapshots = [];
    if (!Array.isArray(night.passes)) night.passes = [];
    if (!night.anchor) night.anchor = { sol: null, at: 0, tried: 0 };
    night.resumed = (Number(night.resumed) || 0) + 1;
    resumed = true;
    await recoverSegment();
    logEvent(L(`🔁 Nuit reprise là où elle s'était arrêtée (${frCount(night.events.length, 'événement déjà enregistré', 'événements déjà enregistrés')}).`,
      `🔁 Night resumed where it left off (${enCount(night.events.length, 'event', 'events')} already recorded).`));
  } else {
    night = newNight(now);
  }
  saveNight();

  passesGps = resumed && night.passes.length ? gps : null;
  if (gps) {
    if (!(resumed && night.passes.length)) requestPasses(gps);
  } else {
    logEvent(L('💡 Renseigne la position de la station (lat, lon) pour armer la contre-enquête satellites de la revue du matin.',
      '💡 Fill in the station position (lat, lon) to arm the morning review satellite counter-check.'));
  }

  camFramesTotal = 0;
  camFramesOffered = 0;
  camSegmentOffered = 0;
  try {
    await camBeginSegment();
  } catch (e) {
    logEvent(L('Moteur veille : ', 'Watch engine: ') + formatError(e), false, true);
    return false;
  }
  camWatching = true;
  setNightWatchRunning(true);
  camPushPending = false;
  camLastOverlay = [];
  $('btn-cam-stop')?.classList.remove('hidden');
  $('btn-cam-start')?.classList.add('hidden');
  hooks.hideReview();
  const fps = readFps();
  clearInterval(camTimer);
  camTimer = setInterval(camTick, 1000 / fps);
  saveArmed();
  camLastFrameOkAt = Date.now();
  clearInterval(camWatchdogTimer);
  camWatchdogTimer = setInterval(camWatchdogTick, WATCHDOG_MS);
  if (hooks.marathonOn()) hooks.setMarathonStatus(L('🌙 nuit en cours', '🌙 night running'));
  updateCamHud();
  logEvent(L(`🌙 Veille de nuit démarrée (${camProcW}×${camProcH} à ${fps} img/s, segments de 30 min).`,
    `🌙 Night watch started (${camProcW}×${camProcH} at ${fps} fps, 30-min segments).`));
  return true;
}

function interrupt(e) {
  camWatching = false;
  setNightWatchRunning(false);
  clearInterval(camTimer);
  camTimer = null;
  clearInterval(camWatchdogTimer);
  camWatchdogTimer = null;
  $('btn-cam-stop')?.classList.add('hidden');
  $('btn-cam-start')?.classList.remove('hidden');
  logEvent(L('Veille interrompue : ', 'Watch interrupted: ') + formatError(e), false, true);
}

/** Stops the watch: last rotation, archive and review. The marathon's dawn keeps it armed. */
export async function stopNightWatch(fromMarathon = false) {
  if (!camWatching) return false;
  camWatching = false;
  setNightWatchRunning(false);
  clearInterval(camTimer);
  camTimer = null;
  clearInterval(camWatchdogTimer);
  camWatchdogTimer = null;
  // A push still on its way lands in the segment before it is finalised.
  for (let i = 0; camPushPending && i < 200; i++) await new Promise((r) => setTimeout(r, 25));
  await camRotateSegment(true);
  $('btn-cam-stop')?.classList.add('hidden');
  $('btn-cam-start')?.classList.remove('hidden');
  if (!fromMarathon) {
    clearArmed();
    hooks.setMarathonStatus('—');
    hooks.stopDayTimer();
  }
  try {
    await hooks.onStopped();
  } catch (e) {
    console.error(e);
  }
  const n = night ? night.events.length : 0;
  logEvent(L(`☀️ Veille terminée : ${frCount(n, 'événement', 'événements')} sur ${frCount(night ? night.segments : 0, 'segment', 'segments')}, ${frCount(night ? night.frames : 0, 'image analysée', 'images analysées')}.`,
    `☀️ Watch finished: ${enCount(n, 'event', 'events')} across ${enCount(night ? night.segments : 0, 'segment', 'segments')}, ${enCount(night ? night.frames : 0, 'frame', 'frames')} analyzed.`));
  return true;
}

// ---- the frame pump -------------------------------------------------------------------------

function camTick() {
  camStats.ticks++;
  if (!camWatching) return;
  camFramesOffered++;
  camSegmentOffered++;
  if (camPushPending) {
    camStats.dropped++;
    return;
  }
  camPushPending = true;
  camPushFrame().catch((e) => {
    if (camWatching) interrupt(e);
  }).finally(() => {
    camPushPending = false;
  });
}

// The camera picture's luma at the processing size (copied out of the camera's frame where it
// is already that size, else drawn scaled); the whole read is counted as read-back.
async function readLuma() {
  const v = camEl();
  if (!v || !camProcW || !v.videoWidth || v.readyState < 2) return null;
  const ctx = camCanvas.getContext('2d', { willReadFrequently: true });
  const t0 = performance.now();
  let luma;
  try {
    luma = await pictureLuma(v, camProcW, camProcH, ctx, new Uint8Array(camProcW * camProcH));
  } catch (_) {
    return null;
  }
  camStats.readMs += performance.now() - t0;
  return luma;
}

async function camPushFrame() {
  const luma = await readLuma();
  if (!luma) return;
  const t0 = performance.now();
  const r = await invoke('video_push_frame', luma, { headers: { 't-ms': Math.round(Date.now() - camSegmentStart) } });
  camStats.pushMs += performance.now() - t0;
  camStats.pushed++;
  camLastOverlay = r && Array.isArray(r.overlay) ? r.overlay : [];
  camFramesTotal++;
  camLastFrameOkAt = Date.now();
  updateCamHud();
  drawCamOverlay();
  if (r && r.blobs > 0 && Date.now() - camLastSnap > SNAP_MIN_INTERVAL_MS) captureSnapshot(r.blobs);
  camAdsbPoll();
  hooks.marathonTick();
  if (!camWatching) return;
  const a = night.anchor || (night.anchor = { sol: null, at: 0, tried: 0 });
  const now = Date.now();
  if (now - (a.at || 0) > CAM_SOLVE_INTERVAL_MS && now - (a.tried || 0) > CAM_SOLVE_INTERVAL_MS) camTrySolve(luma);
  if (Date.now() - camSegmentStart > SEGMENT_MS) await camRotateSegment(false);
  else if (Date.now() - camLastPeek > LIVE_STORE_MS) await camPeekSegment();
}

function drawCamOverlay() {
  const cv = $('cam-overlay');
  const v = camEl();
  if (!cv || !v) return;
  const w = v.clientWidth || camProcW;
  const h = v.clientHeight || camProcH;
  if (cv.width !== w) cv.width = w;
  if (cv.height !== h) cv.height = h;
  const ctx = cv.getContext('2d');
  ctx.clearRect(0, 0, w, h);
  if (!camProcW) return;
  const sx = w / camProcW;
  const sy = h / camProcH;
  ctx.strokeStyle = '#fcd34d';
  ctx.lineWidth = 2;
  for (const p of camLastOverlay) {
    const r = Math.min(22, 7 + 0.35 * Math.sqrt(Math.max(0, Number(p[2]) || 0)));
    ctx.beginPath();
    ctx.arc(p[0] * sx, p[1] * sy, r, 0, Math.PI * 2);
    ctx.stroke();
  }
}

function captureSnapshot(blobs) {
  try {
    const w = 480;
    const h = Math.round(((camProcH / camProcW) * 480) / 2) * 2;
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    // From the camera itself: the processing canvas is drawn only where the picture is scaled.
    c.getContext('2d').drawImage(camEl() || camCanvas, 0, 0, w, h);
    camLastSnap = Date.now();
    night.snapshots.push({ t: camLastSnap, blobs, jpg: c.toDataURL('image/jpeg', 0.65) });
    while (night.snapshots.length > MAX_SNAPSHOTS) night.snapshots.shift();
    saveNight();
  } catch (e) {
    console.error(e);
  }
}

// The night's events with those of the running segment stored so far.
function nightEventCount() {
  if (!night) return 0;
  const seg = night.seg && Array.isArray(night.seg.events) ? night.seg.events.length : 0;
  return night.events.length + seg;
}

export function updateCamHud() {
  const now = new Date();
  setText('cam-hud-clock', now.toLocaleTimeString('fr-FR', { hour12: false }));
  setText('cam-hud-frames', `${fmtInt(camFramesTotal)} img`);
  setText('cam-hud-offered', L(`sur ${fmtInt(camFramesOffered)} offertes`, `of ${fmtInt(camFramesOffered)} offered`));
  setText('cam-hud-events', plural(nightEventCount(), 'événement', 'event'));
  const a = night && night.anchor;
  const sol = a && a.sol;
  if (!sol || sol.solved === false) {
    setText('cam-hud-point', '—');
    return;
  }
  const stale = Date.now() - a.at > CAM_ANCHOR_FRESH_MS ? L(' — ancien', ' — stale') : '';
  const when = `(${L('résolu', 'solved')} ${fmtHM(a.at)}${stale})`;
  const sky = sol.projection === 'fisheye-equidistant' ? L('🌐 tout-ciel · ', '🌐 all-sky · ') : '';
  let body;
  if (sol.center_azel && Number.isFinite(Number(sol.center_azel.az))) {
    body = `az ${Number(sol.center_azel.az).toFixed(0)}° ${L('él', 'el')} ${Number(sol.center_azel.el).toFixed(0)}°`;
  } else {
    body = `${fmtRa(Number(sol.ra_center))} ${fmtDec(Number(sol.dec_center))}`;
  }
  setText('cam-hud-point', `🎯 ${sky}${body} ${when}`);
}

// ---- station solve and ADS-B -----------------------------------------------------------------

function camTrySolve(luma) {
  if (camSolveInFlight || !camWatching) return;
  camSolveInFlight = true;
  night.anchor.tried = Date.now();
  const headers = { w: camProcW, h: camProcH, fov: readFovDeg('video-fov', 70), 't-unix-ms': Date.now() };
  const gps = getStationGps();
  if (gps) {
    headers.lat = gps.lat;
    headers.lon = gps.lon;
  }
  invoke('solve_luma', luma, { headers }).then((r) => {
    if (r && r.solved) {
      const now = Date.now();
      night.anchor = { sol: r, at: now, tried: now };
      saveNight();
      camSolveFailLogged = false;
      const fish = r.projection === 'fisheye-equidistant' ? L(' tout-ciel (fisheye)', ' all-sky (fisheye)') : '';
      const point = r.center_azel ? L(` — pointage az ${Number(r.center_azel.az).toFixed(0)}° él ${Number(r.center_azel.el).toFixed(0)}°`,
        ` — pointing az ${Number(r.center_azel.az).toFixed(0)}° el ${Number(r.center_azel.el).toFixed(0)}°`) : '';
      logEvent(L(`🎯 Ancrage ciel${fish} : champ résolu (${r.n_matched} étoiles, résidu ${Number(r.residual_arcmin).toFixed(1)}′, ${r.quality})${point}.`,
        `🎯 Sky anchoring${fish}: field solved (${r.n_matched} stars, residual ${Number(r.residual_arcmin).toFixed(1)}′, ${r.quality === 'solide' ? 'solid' : 'uncertain'})${point}.`));
    } else if (!camSolveFailLogged) {
      camSolveFailLogged = true;
      logEvent(L(`Ancrage ciel : ${(r && r.reason) || 'champ non résolu'} — nouvel essai dans 2 min.`,
        `Sky anchoring: ${nativeText((r && r.reason) || 'champ non résolu')} — retrying in 2 min.`));
    }
  }).catch((e) => {
    if (!camSolveFailLogged) {
      camSolveFailLogged = true;
      logEvent(L('Ancrage ciel : ', 'Sky anchoring: ') + formatError(e), false, true);
    }
  }).finally(() => {
    camSolveInFlight = false;
    updateCamHud();
  });
}

function camAdsbPoll() {
  const gps = getStationGps();
  if (!gps || adsbInFlight || !camWatching) return;
  if (adsbLastAt && Date.now() - adsbLastAt < ADSB_INTERVAL_MS) return;
  adsbInFlight = true;
  adsbLastAt = Date.now();
  const unreachable = (why) => logServiceFailure('adsb', L('Service de trafic aérien injoignable — nouvel essai dans 5 min.',
    'Air-traffic service unreachable — retrying in 5 min.'), why);
  invoke('adsb_snapshot', { lat: gps.lat, lon: gps.lon, radiusKm: ADSB_RADIUS_KM }).then((r) => {
    if (r && r.ok === false && isTransportFailure(r.reason)) {
      unreachable(r.reason);
      return;
    }
    if (!r || r.ok === false) {
      if (!adsbFailLogged) {
        adsbFailLogged = true;
        logEvent(L(`Trafic aérien : ${(r && r.reason) || 'indisponible'} — la contre-enquête avions sera partielle.`,
          `Air traffic: ${(r && r.reason) ? nativeText(r.reason) : 'unavailable'} — the aircraft counter-check will be partial.`));
      }
      return;
    }
    adsbFailLogged = false;
    serviceAnswered('adsb');
    const list = (Array.isArray(r.aircraft) ? r.aircraft : []).slice(0, MAX_AIRCRAFT)
      .map((a) => ({ c: a.callsign, az: a.az, el: a.el, d: a.dist_km, alt: a.alt_m }));
    if (!Array.isArray(night.aircraft)) night.aircraft = [];
    night.aircraft.push({ t: Date.now(), list });
    while (night.aircraft.length > MAX_AIRCRAFT_SNAPSHOTS) night.aircraft.shift();
    saveNight();
  }).catch((e) => {
    if (isTransportFailure(formatError(e))) unreachable(e);
    else if (!adsbFailLogged) {
      adsbFailLogged = true;
      logEvent(L('Trafic aérien : ', 'Air traffic: ') + formatError(e), false, true);
    }
  }).finally(() => {
    adsbInFlight = false;
  });
}

// ---- segments -------------------------------------------------------------------------------

async function annotateEvents(fresh) {
  const a = night.anchor;
  const gps = getStationGps();
  if (!fresh.length || !camAnchorFresh() || !gps || !a.sol) return;
  const wcs = a.sol.wcs;
  const fisheye = a.sol.fisheye;
  if (!wcs && !fisheye) return;
  // The middle point gives the direction; the first and last points, dated, the motion.
  const pointTime = (e, p) => (finite(p[0]) && finite(e.start_ms) ? Number(e.abs_start) - Number(e.start_ms) + Number(p[0]) : NaN);
  const ends = [];
  const points = fresh.map((e) => {
    const pts = Array.isArray(e.points) ? e.points : [];
    if (!pts.length) return [0, 0, 0];
    const p = pts[Math.floor(pts.length / 2)];
    const first = pts[0];
    const last = pts[pts.length - 1];
    const t0 = pointTime(e, first);
    const t1 = pointTime(e, last);
    if (pts.length >= 2 && t1 - t0 >= 200) ends.push({ e, t0, t1, at: [[Number(first[1]), Number(first[2]), t0], [Number(last[1]), Number(last[2]), t1]] });
    return [Number(p[1]), Number(p[2]), (e.abs_start + e.abs_end) / 2];
  });
  const all = points.concat(...ends.map((x) => x.at));
  try {
    const out = [];
    for (let k = 0; k < all.length; k += 500) {
      const chunk = all.slice(k, k + 500);
      const r = wcs
        ? await invoke('sky_annotate', { wcs, points: chunk, lat: gps.lat, lon: gps.lon })
        : await invoke('sky_annotate_fisheye', { fisheye, points: chunk, lat: gps.lat, lon: gps.lon });
      out.push(...((r && r.points) || []));
    }
    const age = Math.round((Date.now() - a.at) / 1000);
    fresh.forEach((e, i) => {
      const p = out[i];
      if (!p || !Array.isArray(e.points) || !e.points.length) return;
      e.azel = { az: p.az, el: p.el, ra: p.ra, dec: p.dec, anchor_age_s: age };
    });
    ends.forEach((x, j) => {
      const a0 = out[points.length + 2 * j];
      const a1 = out[points.length + 2 * j + 1];
      if (!x.e.azel || !a0 || !a1 || ![a0.az, a0.el, a1.az, a1.el].every(finite)) return;
      const r = Math.PI / 180;
      const cosd = Math.sin(a0.el * r) * Math.sin(a1.el * r) + Math.cos(a0.el * r) * Math.cos(a1.el * r) * Math.cos((a1.az - a0.az) * r);
      const angle = Math.acos(Math.min(1, Math.max(-1, cosd))) / r;
      x.e.azel.rate_deg_s = Math.round((angle / ((x.t1 - x.t0) / 1000)) * 1000) / 1000;
      const dir = skyDirection(a0, a1);
      if (dir !== null) x.e.azel.dir_deg = Math.round(dir);
    });
  } catch (e) {
    logEvent(L('Annotation az/él des événements : ', 'Events az/el annotation: ') + formatError(e), false, true);
  }
}

async function camRotateSegment(last) {
  try {
    const rep = await invoke('video_finalize', {});
    const start = camSegmentStart;
    const fresh = absoluteEvents(rep, start);
    delete night.seg;
    night.events.push(...fresh);
    night.frames = (Number(night.frames) || 0) + (Number(rep && rep.frames) || 0);
    night.offered = (Number(night.offered) || 0) + camSegmentOffered;
    camSegmentOffered = 0;
    night.segments = (Number(night.segments) || 0) + 1;
    if (rep && rep.shadow && rep.shadow.shadow === true) {
      if (!Array.isArray(night.shadows)) night.shadows = [];
      night.shadows.push({ ...rep.shadow, seg_start: start });
      while (night.shadows.length > MAX_SHADOWS) night.shadows.shift();
      logEvent(L('🕳️ Ombre mobile candidate pendant la veille — détail dans la revue du matin.',
        '🕳️ Candidate moving shadow during the watch — details in the morning review.'), true);
    }
    await annotateEvents(fresh);
    saveNight();
    if (camWatching) saveArmed();
    updateCamHud();
  } catch (e) {
    logEvent(L('Rotation segment : ', 'Segment rotation: ') + formatError(e), false, true);
    // The events stored as the segment went are kept.
    if (night.seg) {
      night.events.push(...(Array.isArray(night.seg.events) ? night.seg.events : []));
      delete night.seg;
      saveNight();
    }
  }
  if (!last) await camBeginSegment();
}

// ---- watchdog -------------------------------------------------------------------------------

async function camWatchdogTick() {
  if (!camWatching) return;
  const track = camStream && camStream.getVideoTracks()[0];
  const v = camEl();
  const dead = !track || track.readyState === 'ended' || !v || v.readyState < 2 || Date.now() - camLastFrameOkAt > FEED_STARVING_MS;
  if (!dead || Date.now() - camRecoverLastTry < RECOVER_INTERVAL_MS) return;
  camRecoverLastTry = Date.now();
  logEvent(L('📵 Flux caméra perdu — tentative de réacquisition…', '📵 Camera feed lost — trying to reacquire…'), false, true);
  try {
    const stream = await getStream($('cam-device')?.value || null);
    if (camStream) camStream.getTracks().forEach((t) => t.stop());
    await attachStream(stream);
    camLastFrameOkAt = Date.now();
    logEvent(L('✅ Caméra réacquise — la veille continue.', '✅ Camera reacquired — the watch continues.'));
  } catch (e) {
    logEvent(L('Réacquisition caméra : ', 'Camera reacquisition: ') + formatError(e) + L(' — nouvel essai dans 1 min.', ' — retrying in 1 min.'), false, true);
  }
}

// ---- element sets ---------------------------------------------------------------------------

/** Where the element sets came from, as the user reads it. */
export function setsSourceName(origin) {
  if (origin === 'celestrak') return 'Celestrak';
  if (origin === 'import') return L('fichier importé', 'imported file');
  return L('source inconnue', 'unknown source');
}

/** The sets' age figures of a reply (status, passes or identification): {origin, age_d, flagged, left_out, n}. */
export function setsInfo(r, origin) {
  if (!r || !finite(r.sets_age_d)) return null;
  const n = Number(r.n_sat ?? r.n_sats ?? r.n);
  return {
    origin: origin ?? '', age_d: Number(r.sets_age_d), flagged: Number(r.sets_flagged) || 0,
    left_out: Number(r.sets_left_out ?? r.dropped) || 0, n: Number.isFinite(n) ? n : 0,
  };
}

/** Share (0..1) of the sets that are old or left out. */
export function setsOldShare(info) {
  return info && info.n > 0 ? (info.flagged + info.left_out) / info.n : 0;
}

/** Most sets too old to explain a sighting. */
export function setsTooOld(info) {
  return setsOldShare(info) >= 0.5;
}

/** "median age … d · …% old (… left out)" of the sets, or '' without figures. */
export function setsAgeText(info, withSource = true) {
  if (!info) return '';
  const age = info.age_d.toFixed(info.age_d < 10 ? 1 : 0);
  const pct = Math.round(setsOldShare(info) * 100);
  const src = setsSourceName(info.origin);
  return withSource
    ? L(`Éléments orbitaux (${src}) : âge médian ${age} j · ${pct} % anciens (${info.left_out} écartés).`,
      `Orbital elements (${src}): median age ${age} d · ${pct}% old (${info.left_out} left out).`)
    : L(`éléments ${age} j · ${pct} % anciens`, `elements ${age} d · ${pct}% old`);
}

export async function refreshTleBadge() {
  const b = $('tle-status');
  try {
    const s = await invoke('tle_status', {});
    b?.classList.remove('stale');
    if (!s || s.ok === false) {
      setText('tle-status', L('TLE : aucun cache — ↻ pour télécharger', 'TLE: no cache — ↻ to download'));
      return;
    }
    const h = Number(s.age_h);
    const age = s.age_h === null || s.age_h === undefined || !Number.isFinite(h) ? '?' : h < 1 ? '< 1 h' : `${h.toFixed(1)} h`;
    // The cache's age says when it was written; the sets' own age says what they can explain.
    const info = setsInfo(s, s.origin);
    const sets = info ? ` · ${setsAgeText(info, false)}` : '';
    setText('tle-status', `${L('TLE : ', 'TLE: ')}${s.n} sats · ${setsSourceName(s.origin)} · ${age}${sets}`);
    if (b) b.title = '';
    if (s.stale || setsTooOld(info)) b?.classList.add('stale');
  } catch (e) {
    b?.classList.remove('stale');
    setText('tle-status', L('TLE : indisponible', 'TLE: unavailable'));
  }
}

export async function refreshTleCatalog() {
  setText('tle-status', L('TLE : téléchargement…', 'TLE: downloading…'));
  try {
    const r = await invoke('tle_refresh', {});
    serviceAnswered('tle');
    if (r && r.downloaded === false && r.refresh_failure && r.refresh_failure !== 'unreachable' && r.note) {
      // The service answered, but nothing usable came in: the note names why (an error, no
      // readable sets, far fewer sets than before, another download on).
      logEvent(L('Mise à jour TLE : ', 'TLE update: ') + nativeText(String(r.note)) + ` (${setsSourceName(r.origin)})`,
        false, true, String(r.source || ''));
    } else if (r && r.downloaded === false) {
      // Nothing came in: the cache is what it was, and its age says how old.
      const h = Number(r.age_h);
      const age = Number.isFinite(h) ? h.toFixed(1) : '?';
      logEvent(L(`Mise à jour TLE : service injoignable — le cache local est conservé (cache de ${age} h, ${setsSourceName(r.origin)}) ; rien n'a été téléchargé.`,
        `TLE update: service unreachable — the local cache is kept (cache ${age} h old, ${setsSourceName(r.origin)}); nothing was downloaded.`), false, true, String(r.source || ''));
    } else {
      logEvent(L(`Catalogue TLE mis à jour : ${r.n} satellites (Celestrak visual + stations).`,
        `TLE catalog updated: ${r.n} satellites (Celestrak visual + stations).`));
    }
  } catch (e) {
    // The download never reached the service: one sentence, the transport text as its detail.
    if (isTransportFailure(formatError(e))) {
      logServiceFailure('tle', L('Service des éléments orbitaux injoignable — le catalogue local reste en service, réessaie plus tard.',
        'Orbital-elements service unreachable — the local catalogue stays in use, try again later.'), e);
    } else {
      logEvent(L('Mise à jour TLE : ', 'TLE update: ') + formatError(e), false, true);
    }
  }
  await refreshTleBadge();
}

export async function importTleFile() {
  if (!inShell()) {
    window.alert(L('Boîte de dialogue de fichier indisponible ici.', 'The file dialog is not available here.'));
    return;
  }
  try {
    const path = await openDialog({ title: L('Importer un fichier TLE (Celestrak…)', 'Import a TLE file (Celestrak…)'), filters: [{ name: 'TLE', extensions: ['tle', 'txt'] }] });
    if (!path) return;
    const r = await invoke('tle_import', { path: Array.isArray(path) ? path[0] : path });
    logEvent(L(`TLE importé : ${r.n} satellites.`, `TLE imported: ${r.n} satellites.`));
    await refreshTleBadge();
  } catch (e) {
    logEvent(L('Import TLE : ', 'TLE import: ') + formatError(e), false, true);
  }
}

// ---- start-up -------------------------------------------------------------------------------

/** Binds the watch's controls; the review and the marathon bind their own (see main.js). */
export function initWatchUI(attach) {
  attach('btn-cam-open', () => openCamera(false));
  attach('btn-cam-start', () => startNightWatch({}));
  attach('btn-cam-stop', () => stopNightWatch(false));
  attach('btn-tle-refresh', refreshTleCatalog);
  attach('btn-tle-import', importTleFile);
  $('cam-device')?.addEventListener('change', switchCamera);
  bindStationInput();
  // The tray's start: the camera opens quietly and the watch starts in automatic mode.
  // A second start while the first is still opening the camera is the same request.
  let trayStarting = false;
  document.addEventListener('hc-start-night-watch', async () => {
    if (camWatching || trayStarting) return;
    trayStarting = true;
    try {
      if (!camPictureSize()) {
        if (!(await openCamera(true))) return;
        for (let i = 0; i < 40 && !camPictureSize(); i++) await new Promise((r) => setTimeout(r, 250));
      }
      await startNightWatch({ auto: true });
    } finally {
      trayStarting = false;
    }
  });
  refreshTleBadge();
  night = loadNight();
  // Leaving the page mid-segment: what the segment has found so far is in the stored night.
  window.addEventListener('pagehide', () => {
    if (camWatching && night) saveNight();
  });
}
