// Video runner: picking and loading a sky video, the frame pump that pushes each presented
// frame's luma to the native video session, the HUD and overlay, the finalisation into the
// report, the summary, the shadow and authenticity cards, one card per event, the star-aligned
// stack panel and the report exports. Then the anchoring to the stars (one or two solved kept
// frames, every track turned into dated sky positions, an orbit test on satellite-like tracks),
// the authenticity stamp, the investigation report of one event and its bearing lines for the
// camera network.
//
// The night watch shares this view: `setNightWatchRunning(true)` while a watch runs makes the
// analysis refuse to start, and `isVideoAnalysisRunning()` lets the watch refuse in turn.
import * as bridge from './bridge.js';
import { choose } from './chooser.js';
import { assetUrl, invoke, shellCapabilities } from './calls.js';
import { hasDialogs, openDialog, saveTextWithDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { basename, esc } from './format.js';
import { getStationGps } from './gps.js';
import { logEvent } from './journal.js';
import { HC_LANG, L, nativeText } from './lang.js';
import { APP_VERSION } from './product.js';
import { $, runWithBusy, setText, switchView } from './wiring.js';
import { readFovDeg, getAnalysisParams, ensureEngineInit, addCase, openCase } from './state.js';
import { BENCH_FIGURES } from './bench_figures.js';
import { containerFrameRate } from './video_rate.js';

/** The maker's web site (the same origin as the native network client's default). */
export const SITE_ORIGIN = 'https://corvada.halvorn.fr';
const PRODUCT_PAGE = SITE_ORIGIN + '/corvada';

export const VIDEO_CLASS_META = {
  avion: { color: '#fcd34d', fr: 'Avion probable', en: 'Probable aircraft', frPl: 'Avions probables', enPl: 'Probable aircraft' },
  satellite: { color: '#7dd3fc', fr: 'Satellite probable', en: 'Probable satellite', frPl: 'Satellites probables', enPl: 'Probable satellites' },
  meteore: { color: '#c4b5fd', fr: 'Météore probable', en: 'Probable meteor', frPl: 'Météores probables', enPl: 'Probable meteors' },
  proche: { color: '#94a3b8', fr: 'Objet proche probable', en: 'Probable nearby object', frPl: 'Objets proches probables', enPl: 'Probable nearby objects' },
  fixe: { color: '#6b7690', fr: 'Source fixe', en: 'Fixed source', frPl: 'Sources fixes', enPl: 'Fixed sources' },
  a_revoir: { color: '#ff5d7d', fr: 'Signal à revoir', en: 'Signal to re-examine', frPl: 'Signaux à revoir', enPl: 'Signals to re-examine' },
};

export function classMeta(cls) {
  return VIDEO_CLASS_META[cls] || VIDEO_CLASS_META.a_revoir;
}

export function className(cls) {
  const m = classMeta(cls);
  return L(m.fr, m.en);
}

/** "<n> <class name>" in lower case, singular for 0 and 1 in French and for 1 in English; an unknown class keeps its key. */
export function countedClassName(n, cls) {
  const m = VIDEO_CLASS_META[cls];
  if (!m) return `${n} ${cls}`;
  const k = Number(n);
  const name = L(k >= 2 ? m.frPl : m.fr, k === 1 ? m.en : m.enPl);
  return `${n} ${name.toLowerCase()}`;
}

// ---- page state -----------------------------------------------------------------------------

/** The runner's state; the witness wizard and the night watch read and set their own flags here. */
export const videoState = {
  videoPath: null,
  videoRunning: false,
  videoPushPending: false,
  videoProcW: 0,
  videoProcH: 0,
  videoSampleCanvas: null,
  videoLastOverlay: [],
  videoLastTracks: 0,
  videoFramesPushed: 0,
  videoReport: null,
  videoFirstFrame: null,
  videoLastFrame: null,
  videoLastKeepAt: 0,
  videoCorsRetried: false,
  /** The file's frame rate and frame count, as the pump steps through it. */
  videoFileFps: 0,
  videoFileFrames: 0,
  videoVerifyCtx: null,
  /** Set by the witness wizard before it switches here: the next finished analysis is linked. */
  witnessVideoLink: false,
  /** Written at the end of a linked analysis: {file, events, topLabel}. */
  witnessVideoSummary: null,
  /** Set by the night watch while it runs: the file analysis refuses to start meanwhile. */
  nightWatchRunning: false,
};
const S = videoState;
let sampleCtx = null;
let finalizing = false;
let pumpGeneration = 0;
let loadGeneration = 0;
let lumaBuffer = null;

export function setNightWatchRunning(on) {
  S.nightWatchRunning = !!on;
}

export function isVideoAnalysisRunning() {
  return S.videoRunning;
}

export function setWitnessVideoLink(on) {
  S.witnessVideoLink = !!on;
}

// ---- formatting -----------------------------------------------------------------------------

const fx = (v, d) => (Number.isFinite(Number(v)) ? Number(v).toFixed(d) : '—');

/** The sentence after a fitted orbit: a straight aircraft track can pass the test too, with the bench's count. */
function planeCaveat() {
  const o = BENCH_FIGURES.orbit;
  const bench = o && o.aircraft_tracks
    ? L(` (banc : ${o.aircraft_fitted} pistes d'avion sur ${o.aircraft_tracks} ajustées)`, ` (bench: ${o.aircraft_fitted} of ${o.aircraft_tracks} aircraft tracks fitted)`)
    : '';
  return L(` Un avion en ligne droite peut aussi coller : ce test ne l'exclut pas${bench}.`,
    ` A straight-flying aircraft can fit too: this test does not rule one out${bench}.`);
}
const num = (v, dflt = 0) => (Number.isFinite(Number(v)) ? Number(v) : dflt);

/** "m:ss" of seconds: whole minutes (unbounded), two-digit whole seconds. */
export function fmtClock(seconds) {
  const s = Math.max(0, Math.floor(num(seconds)));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The processing size of a video picture: width at most 1280, both sides even, at least 64. */
export function processingSize(width, height) {
  const scale = Math.min(1, 1280 / width);
  return {
    w: Math.max(64, Math.round((width * scale) / 2) * 2),
    h: Math.max(64, Math.round((height * scale) / 2) * 2),
  };
}

const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/**
 * 8-bit luma of RGBA pixels, (77 R + 150 G + 29 B) >> 8, in one integer pass. Byte arrays on a
 * 4-byte boundary are read one 32-bit word per pixel (RGBA in memory order, so R is the low byte
 * on little-endian machines); anything else byte by byte, with the same result.
 */
export function lumaFromRgba(rgba, out) {
  const n = out.length;
  if (LITTLE_ENDIAN && (rgba instanceof Uint8ClampedArray || rgba instanceof Uint8Array)
    && rgba.byteOffset % 4 === 0 && rgba.length >= 4 * n) {
    const px = new Uint32Array(rgba.buffer, rgba.byteOffset, n);
    for (let i = 0; i < n; i++) {
      const p = px[i];
      out[i] = (77 * (p & 255) + 150 * ((p >>> 8) & 255) + 29 * ((p >>> 16) & 255)) >> 8;
    }
    return out;
  }
  for (let j = 0, i = 0; j < n; j++, i += 4) out[j] = (77 * rgba[i] + 150 * rgba[i + 1] + 29 * rgba[i + 2]) >> 8;
  return out;
}

// The player's frame copied out as RGBA, where the engine can (VideoFrame.copyTo with a format):
// at 1280×720 a few ms against tens for a canvas draw and read-back, with the same bytes.
let frameCopyWorks = typeof VideoFrame === 'function';
let frameRgba = null;

/**
 * The luma of the element's current picture at w × h into `out`. A picture already of that size
 * is copied out of the player's frame; any other goes through the 2D canvas context `ctx`,
 * scaled. Throws when the picture cannot be read (a tainted canvas). When `seen` is given, its
 * `timestamp` becomes the copied frame's media time in µs where the engine tells it (NaN
 * otherwise): the picture copied may be a later frame than the one last presented.
 */
export async function pictureLuma(v, w, h, ctx, out, seen) {
  if (seen) seen.timestamp = NaN;
  if (frameCopyWorks && v.videoWidth === w && v.videoHeight === h) {
    let frame = null;
    try {
      frame = new VideoFrame(v);
      if (seen && Number.isFinite(frame.timestamp)) seen.timestamp = frame.timestamp;
      const r = frame.visibleRect;
      if (r && r.width === w && r.height === h) {
        if (!frameRgba || frameRgba.length !== w * h * 4) frameRgba = new Uint8Array(w * h * 4);
        await frame.copyTo(frameRgba, { format: 'RGBA' });
        return lumaFromRgba(frameRgba, out);
      }
    } catch (e) {
      // A cross-origin picture is refused here as on the canvas; anything else means the engine
      // cannot copy frames this way, and the canvas serves from now on.
      if (!(e && e.name === 'SecurityError')) frameCopyWorks = false;
    } finally {
      if (frame) frame.close();
    }
  }
  ctx.drawImage(v, 0, 0, w, h);
  return lumaFromRgba(ctx.getImageData(0, 0, w, h).data, out);
}

export const CARDINALS = ['N', 'NE', 'E', 'SE', 'S', 'SO', 'O', 'NO'];

export function cardinal8(az) {
  return CARDINALS[Math.round((((num(az) % 360) + 360) % 360) / 45) % 8];
}

// One decimal in its shortest form: 123.0 → "123", 12.5 → "12.5".
const short1 = (v) => String(Math.round(num(v) * 10) / 10);

/** The sight lines of an anchored event: at most 20, evenly picked among the points with an azimuth. */
export function buildViseeLines(e, t0) {
  const pts = ((e && e.anchor && e.anchor.points_sky) || []).filter((p) => p && typeof p.az === 'number' && Number.isFinite(p.az));
  const step = Math.max(1, Math.ceil(pts.length / 20));
  const out = [];
  for (let i = 0; i < pts.length; i += step) {
    const p = pts[i];
    const iso = new Date(num(t0) + num(p.t_ms)).toISOString();
    out.push(`Visée ${out.length + 1} [${iso}] : azimut ${short1(p.az)}° (${cardinal8(p.az)}), élévation ${short1(p.el)}° [video-anchor]`);
  }
  return out;
}

const pad2 = (n) => String(n).padStart(2, '0');

/** A datetime-local value (to the second) of a Unix time in ms, in local time. */
export function toLocalInput(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/** Unix ms of a datetime-local value (local time), or NaN. */
export function fromLocalInput(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?$/.exec(String(text || '').trim());
  if (!m) return NaN;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)).getTime();
}

function el(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

// ---- picking and loading --------------------------------------------------------------------

const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi'];

export async function pickVideo() {
  if (!(await hasDialogs())) {
    logEvent('Dialogue indisponible', false, true);
    return;
  }
  let path;
  try {
    path = await openDialog({ multiple: false, filters: [{ name: 'Vidéos du ciel', extensions: VIDEO_EXTENSIONS }] });
  } catch (e) {
    logEvent(L('Sélection vidéo : ', 'Video selection: ') + formatError(e), false, true);
    return;
  }
  if (Array.isArray(path)) path = path[0];
  if (!path) return;
  loadVideo(String(path));
}

function videoEl() {
  return $('video-el');
}

// The window's asset server is another origin that answers CORS for the page: the picture is
// readable at once when the element asks in anonymous mode from the start.
function setVideoSource(v, path, anonymous) {
  if (anonymous) v.crossOrigin = 'anonymous';
  else v.removeAttribute('crossorigin');
  v.src = assetUrl(path);
}

/**
 * Forgets what belonged to the previous clip, in the page state and on screen: its report and
 * solution, its kept frames, its recording start (the next anchoring reads the new file's),
 * the anchoring line, the stamp with its claimed place and time, the cards and the stack panel.
 */
function forgetClip() {
  S.videoReport = null;
  S.videoVerifyCtx = null;
  S.videoFirstFrame = null;
  S.videoLastFrame = null;
  for (const id of ['video-datetime', 'verify-datetime', 'verify-latlon']) {
    const inp = $(id);
    if (inp) inp.value = '';
  }
  for (const id of ['video-anchor-status', 'verify-result', 'video-summary', 'video-auth-slot', 'video-events', 'stack-info']) {
    const box = $(id);
    if (box) box.textContent = '';
  }
  for (const id of ['stack-mean-img', 'stack-max-img']) $(id)?.removeAttribute('src');
  for (const id of ['video-anchor-bar', 'verify-block', 'video-stack-panel']) $(id)?.classList.add('hidden');
}

export function loadVideo(path) {
  const v = videoEl();
  if (!v) return;
  if (S.videoRunning) stopPump();
  S.videoPath = path;
  // A solution, a start time and a stamp belong to the video they were made from.
  forgetClip();
  S.videoCorsRetried = false;
  v.onended = null;
  const start = $('btn-video-start');
  const problem = $('video-load-error');
  // The start waits for the player to read the file: a file it cannot decode says so in the
  // panel and in the journal, and cannot be started.
  if (start) start.disabled = true;
  problem?.classList.add('hidden');
  const gen = ++loadGeneration;
  // Loaded once the first picture is decoded: a container that reads with frames that do not
  // fails before that.
  v.preload = 'auto';
  v.onloadeddata = () => {
    if (gen !== loadGeneration || S.videoPath !== path) return;
    // Once: the compatible-mode reload of the same file is not a new load.
    v.onloadeddata = null;
    if (start) start.disabled = false;
    setText('vhud-blobs', L('prêt', 'ready'));
    logEvent(L(`Vidéo chargée : ${basename(path)}. Lance l'analyse quand tu veux.`,
      `Video loaded: ${basename(path)}. Start the analysis whenever you like.`));
  };
  v.onerror = () => {
    if (gen !== loadGeneration) return;
    const text = L(`Impossible de lire ${basename(path)} — codec non supporté par le lecteur intégré. Convertis la vidéo en MP4 (H.264), le format des smartphones Android et des exports standard.`,
      `Cannot play ${basename(path)} — codec not supported by the built-in player. Convert the video to MP4 (H.264), the format of Android phones and standard exports.`);
    if (start) start.disabled = true;
    if (problem) {
      problem.textContent = text;
      problem.classList.remove('hidden');
    }
    setText('vhud-blobs', '—');
    logEvent(text, false, true);
    // A file that fails mid-analysis: what was pushed is finalised.
    if (S.videoRunning) finalizeVideoAnalysis();
  };
  setVideoSource(v, path, bridge.inWindow());
  v.playbackRate = 1;
  v.defaultPlaybackRate = 1;
  $('video-stage')?.classList.remove('hidden');
  $('video-results')?.classList.add('hidden');
  start?.classList.remove('hidden');
  $('btn-video-stop')?.classList.add('hidden');
  setText('vhud-engine', '—');
  setText('vhud-blobs', '—');
}

// ---- starting -------------------------------------------------------------------------------

function readRate() {
  const r = parseFloat($('video-rate')?.value);
  return r === 1 || r === 2 || r === 4 ? r : 2;
}

export async function startVideoAnalysis() {
  if (S.nightWatchRunning) {
    window.alert(L('Termine d\'abord la veille caméra.', 'Finish the camera watch first.'));
    return;
  }
  const v = videoEl();
  if (!S.videoPath || !v || !v.videoWidth || !v.videoHeight || v.error) {
    logEvent(L("Choisis d'abord une vidéo (et attends son chargement).", 'Pick a video first (and wait for it to load).'), false, true);
    return;
  }
  if (S.videoRunning || finalizing) return;
  const { w, h } = processingSize(v.videoWidth, v.videoHeight);
  S.videoProcW = w;
  S.videoProcH = h;
  if (!S.videoSampleCanvas) {
    S.videoSampleCanvas = document.createElement('canvas');
    sampleCtx = S.videoSampleCanvas.getContext('2d', { willReadFrequently: true });
  }
  S.videoSampleCanvas.width = w;
  S.videoSampleCanvas.height = h;
  const fov = readFovDeg('video-fov', 70);
  // A new analysis is a new sky: the previous anchoring's solution no longer applies.
  S.videoVerifyCtx = null;
  let begun;
  try {
    begun = await invoke('video_begin', { width: w, height: h, fovDeg: fov, forceCpu: false, stack: !!$('video-stack')?.checked });
  } catch (e) {
    logEvent(L('Moteur vidéo : ', 'Video engine: ') + formatError(e), false, true);
    return;
  }
  if (S.videoRunning) return;
  setText('vhud-engine', begun && begun.engine === 'cuda' ? 'CUDA' : 'CPU');
  S.videoRunning = true;
  S.videoPushPending = false;
  S.videoFramesPushed = 0;
  S.videoLastOverlay = [];
  S.videoLastTracks = 0;
  S.videoFirstFrame = null;
  S.videoLastFrame = null;
  S.videoLastKeepAt = 0;
  $('btn-video-start')?.classList.add('hidden');
  $('btn-video-stop')?.classList.remove('hidden');
  $('video-results')?.classList.add('hidden');
  const rate = readRate();
  pumpOnFrames = hasVideoFrameCallback();
  frameCallbackSeen = false;
  frameCallbackMisses = 0;
  let timing;
  try {
    v.pause();
    v.onended = null;
    v.playbackRate = rate;
    timing = await fileTiming(v);
  } catch (e) {
    S.videoRunning = false;
    $('btn-video-start')?.classList.remove('hidden');
    $('btn-video-stop')?.classList.add('hidden');
    logEvent(L('Lecture vidéo impossible : ', 'Video playback failed: ') + formatError(e), false, true);
    return;
  }
  if (!S.videoRunning) return;
  S.videoFileFps = timing.fps;
  S.videoFileFrames = timing.frames;
  logEvent(L(`Analyse vidéo lancée : ${w}×${h}, champ ${fov}°, vitesse ×${rate}.`,
    `Video analysis started: ${w}×${h}, field ${fov}°, speed ×${rate}.`));
  runFilePump(v, ++pumpGeneration, timing);
}

// ---- frame pump -----------------------------------------------------------------------------

/** True when the player calls back per presented frame (WebKitGTK has it behind a setting). */
export function hasVideoFrameCallback() {
  return typeof HTMLVideoElement !== 'undefined' && 'requestVideoFrameCallback' in HTMLVideoElement.prototype;
}

// Every frame of a file is analysed, in order, at its own time from the file's rate (so two runs
// push the same frames at the same times), whatever the load. Where the player calls back per
// presented frame, the file plays: each presented frame's luma is copied and queued, the queue is
// pushed one frame at a time, and the player pauses while the queue is full, so a slow engine
// slows the playback instead of losing frames. A frame the player presented without a callback
// (a busy page, a high speed) is fetched back by a seek, and the speed is lowered a step so that
// it does not happen again. Where the player has no per-frame callback, or stops calling back,
// the file is stepped through by one seek per frame (an animation frame after `seeked` stands
// for the presentation); that costs a decode from the previous keyframe per frame, so it is the
// slow way on files with few keyframes.
let pumpOnFrames = false;
let frameCallbackSeen = false;
let frameCallbackMisses = 0;
// Media time (s) of the frame the last seek presented, when the player said.
let seekMediaTime = NaN;
const pumpStats = { mode: 'seek', seeks: 0, gaps: 0, gapAt: [], holds: 0, refetched: 0, rate: 0 };

/**
 * How the last pump went: `mode` "play" (playback with per-frame callbacks) or "seek" (one seek
 * per frame), the frames fetched back by a seek, the gaps the playback left and the playback
 * rate it ended at.
 */
export function pumpReport() {
  return { ...pumpStats, gapAt: pumpStats.gapAt.slice() };
}

/** How the running pump waits for a frame: "play", "video-frame" or "animation-frame". */
export function pumpMode() {
  if (pumpStats.mode === 'play') return 'play';
  return pumpOnFrames ? 'video-frame' : 'animation-frame';
}

// Common frame rates: a measured rate within 2 % of one is taken as that one.
const KNOWN_RATES = [5, 8, 10, 12, 12.5, 15, 20, 23.976, 24, 25, 29.97, 30, 48, 50, 59.94, 60, 90, 100, 120];

function snapRate(fps) {
  if (!(fps > 0)) return 25;
  const near = KNOWN_RATES.find((r) => Math.abs(fps - r) / r < 0.02);
  return near || Math.round(fps * 100) / 100;
}

// The player's own measure where the container tells nothing: a short muted play from the
// start, the shortest step between presented frames' media times (or the decoded-frame count
// over the played time where there is no per-frame callback).
async function measuredFrameRate(v) {
  const times = [];
  v.currentTime = 0;
  await v.play();
  if (pumpOnFrames) {
    await new Promise((resolve) => {
      const stop = setTimeout(resolve, 1500);
      const arm = () => v.requestVideoFrameCallback((_now, meta) => {
        times.push(meta.mediaTime);
        if (times.length >= 12) {
          clearTimeout(stop);
          resolve();
        } else arm();
      });
      arm();
    });
  } else {
    await sleep(1000);
  }
  const played = v.currentTime;
  const q = typeof v.getVideoPlaybackQuality === 'function' ? v.getVideoPlaybackQuality() : null;
  v.pause();
  let dt = Infinity;
  for (let i = 1; i < times.length; i++) {
    const d = times[i] - times[i - 1];
    if (d > 1e-4) dt = Math.min(dt, d);
  }
  if (Number.isFinite(dt)) return snapRate(1 / dt);
  return snapRate(q && played > 0.2 ? q.totalVideoFrames / played : NaN);
}

/** {fps, frames, source} of the loaded file: its container's rate, else the player's measure. */
export async function fileTiming(v) {
  const c = await containerFrameRate(v.currentSrc || v.src);
  const dur = Number.isFinite(v.duration) && v.duration > 0 ? v.duration : (c && c.durationS) || 0;
  const fps = c && c.fps > 0 ? c.fps : await measuredFrameRate(v);
  const frames = c && c.frames > 0 ? c.frames : Math.max(1, Math.round(dur * fps));
  return { fps, frames, source: c ? 'container' : 'player' };
}

// Seeks to `t` seconds and settles once the frame there is presented (true), or false when the
// player gives no answer within 15 s. A seek that lands on the frame already shown presents
// nothing new: `seeked` plus 200 ms stands for it then.
function seekFrame(v, t) {
  pumpStats.seeks++;
  seekMediaTime = NaN;
  return new Promise((resolve) => {
    let seeked = false;
    let presented = false;
    let settled = false;
    const finish = (ok) => {
      if (settled) return;
      settled = true;
      clearTimeout(guard);
      resolve(ok);
    };
    const check = () => { if (seeked && presented) finish(true); };
    const guard = setTimeout(() => finish(false), 15000);
    if (pumpOnFrames) {
      v.requestVideoFrameCallback((_now, meta) => {
        frameCallbackSeen = true;
        presented = true;
        if (!settled && meta && Number.isFinite(meta.mediaTime)) seekMediaTime = meta.mediaTime;
        check();
      });
    }
    v.addEventListener('seeked', () => {
      seeked = true;
      if (pumpOnFrames) {
        setTimeout(() => {
          // A player that never calls back on a paused element: animation frames from now on.
          if (!presented && !frameCallbackSeen && ++frameCallbackMisses >= 3) pumpOnFrames = false;
          presented = true;
          check();
        }, 200);
      } else {
        requestAnimationFrame(() => { presented = true; check(); });
        setTimeout(() => { presented = true; check(); }, 50);
      }
      check();
    }, { once: true });
    v.currentTime = t;
  });
}

function playerLost(v) {
  stopPump();
  v.pause();
  logEvent(L('Frame vidéo : ', 'Video frame: ') + L('le lecteur ne répond plus', 'the player does not answer'), false, true);
  finalizeVideoAnalysis();
}

// After a failed push the pump stops; the video plays on from there and its end still
// finalises what was pushed.
function playOnAfterFailure(v) {
  v.onended = () => finalizeVideoAnalysis();
  v.playbackRate = readRate();
  v.play().catch(() => {});
}

async function runFilePump(v, gen, timing) {
  pumpStats.mode = pumpOnFrames ? 'play' : 'seek';
  pumpStats.seeks = 0;
  pumpStats.gaps = 0;
  pumpStats.gapAt = [];
  pumpStats.holds = 0;
  pumpStats.refetched = 0;
  pumpStats.rate = 0;
  if (pumpOnFrames) return runPlayPump(v, gen, timing);
  return runSeekPump(v, gen, timing, 0);
}

// One seek per frame from frame `from` on.
async function runSeekPump(v, gen, timing, from) {
  const { fps, frames } = timing;
  const stepMs = 1000 / fps;
  const alive = () => S.videoRunning && gen === pumpGeneration;
  let start = performance.now();
  let next = seekFrame(v, (from + 0.5) / fps);
  for (let i = from; i < frames; i++) {
    const ok = await next;
    if (!alive()) return;
    if (!ok) {
      playerLost(v);
      return;
    }
    const tMs = i * stepMs;
    const luma = await grabLuma(v, tMs);
    if (!alive()) return;
    if (!luma) return;
    if (i === from) start = performance.now();
    // The next frame decodes while this one travels; its pixels are already copied.
    if (i + 1 < frames) next = seekFrame(v, (i + 1.5) / fps);
    S.videoPushPending = true;
    const pushed = await sendLuma(luma, tMs);
    S.videoPushPending = false;
    updateVideoHud();
    drawVideoOverlay();
    if (!pushed) {
      playOnAfterFailure(v);
      return;
    }
    // The speed is a ceiling: frame i + 1 is not pushed before its time at that speed.
    const wait = start + ((i + 1 - from) * stepMs) / readRate() - performance.now();
    if (wait > 1 && i + 1 < frames) await sleep(wait);
  }
  if (alive()) finalizeVideoAnalysis();
}

// Frames copied and not yet pushed while the file plays (the one in flight included): from two
// to four the playback keeps pace with the engine; beyond, it slows down a step per frame, below
// it speeds up again towards the chosen speed; at the most it pauses until the queue is down to
// one. A pause costs more than a slower playback: the player may have passed the next frame's
// time when it stops, and that frame must then be fetched back by a seek.
const PLAY_QUEUE_MAX = 8;
const PACE_DOWN = 0.9;
const PACE_UP = 1.1;
// No presented frame for this long while playing: the player is taken as stalled and the rest
// of the file goes by seeks.
const PLAY_STALL_MS = 4000;
// After a gap (the player presented frames faster than the page rendered, or the page was held
// up) the speed drops to this share of itself, never below ×0.25, and climbs back a step after
// each run of frames without one: a playback too fast for the page settles just below the
// pace it can follow, a page held up once loses little.
const GAP_SLOWDOWN = 0.75;
const GAP_RECOVERY_FRAMES = 25;
const GAP_RECOVERY = 1.1;
const MIN_PLAY_RATE = 0.25;
// Frames presented at this rate at most after each start of the playback, from where the rate
// climbs back to the pace by this factor per frame.
const WARM_FRAMES = 2;
const WARM_RATE = 0.5;
const RAMP_UP = 1.15;
let playCap = Infinity;

// The playback rate of the running play pump: the chosen speed, lowered by the gaps it met.
function playRate() {
  return Math.max(MIN_PLAY_RATE, Math.min(readRate(), playCap));
}

async function runPlayPump(v, gen, timing) {
  const { fps, frames } = timing;
  const stepMs = 1000 / fps;
  const alive = () => S.videoRunning && gen === pumpGeneration;
  const w = S.videoProcW;
  const h = S.videoProcH;
  const free = [];
  const queue = [];
  let next = 0;
  let base = 0;
  let playing = false;
  let heldForQueue = false;
  let gap = false;
  let stalled = false;
  let ended = false;
  let failed = false;
  let handle = 0;
  let lastFrameAt = 0;
  let wake = null;
  let pushing = false;
  let warm = 0;
  let applied = MIN_PLAY_RATE;
  let framesSinceGap = 0;
  playCap = Infinity;
  // The playback rate the queue asks for, at most the chosen speed.
  let pace = playRate();
  const signal = () => {
    const f = wake;
    wake = null;
    if (f) f();
  };
  const buffer = () => free.pop() || new Uint8Array(w * h);
  // Copies frame i from the element as it stands and queues it; the copy starts at once.
  // Frame 0's timestamp (µs) as the copies tell it: the origin of the checks below.
  let stampBase = NaN;
  const take = (i, check = true) => {
    const tMs = i * stepMs;
    // The frame copied while playing must be frame i: a player that moved on meanwhile gave a
    // later one. A frame reached by a seek is the one sought.
    const seen = { wrong: () => check && Number.isFinite(seen.timestamp) && Number.isFinite(stampBase)
      && Math.round(((seen.timestamp - stampBase) / 1e6) * fps) !== i };
    const luma = grabLuma(v, tMs, buffer(), seen).then((l) => {
      if (!l) failed = true;
      return l;
    });
    queue.push({ luma, tMs, i, seen });
    signal();
    return seen;
  };
  const hold = () => {
    playing = false;
    if (handle && typeof v.cancelVideoFrameCallback === 'function') v.cancelVideoFrameCallback(handle);
    handle = 0;
    v.pause();
  };
  const onFrame = (_now, meta) => {
    handle = 0;
    if (!alive() || !playing) return;
    lastFrameAt = performance.now();
    const i = Math.round((num(meta && meta.mediaTime, v.currentTime) - base) * fps);
    if (i > next && next < frames) {
      // Frames went by without a callback: fetched back by a seek, and the speed drops a step.
      pumpStats.gaps++;
      pumpStats.gapAt.push(next);
      playCap = Math.max(MIN_PLAY_RATE, Math.min(playRate(), pace, applied) * GAP_SLOWDOWN);
      framesSinceGap = 0;
      gap = true;
      hold();
      signal();
      return;
    }
    if (i === next && next < frames) {
      take(next++);
      // A run of frames without a gap lets the speed climb back a step towards the chosen one.
      if (++framesSinceGap >= GAP_RECOVERY_FRAMES && Number.isFinite(playCap)) {
        framesSinceGap = 0;
        playCap = playCap * GAP_RECOVERY > readRate() ? Infinity : playCap * GAP_RECOVERY;
      }
      const backlog = queue.length + (pushing ? 1 : 0);
      if (backlog >= PLAY_QUEUE_MAX) {
        heldForQueue = true;
        pumpStats.holds++;
        hold();
        return;
      }
      pace = Math.max(MIN_PLAY_RATE, Math.min(playRate(), pace * (backlog > 4 ? PACE_DOWN : backlog < 2 ? PACE_UP : 1)));
      // After a start the rate climbs to the pace a step per frame: a jump in rate makes the
      // player hurry its next frames as a start does.
      if (warm > 0) warm--;
      else applied = Math.min(pace, applied * RAMP_UP);
      applied = Math.min(applied, pace);
      if (Math.abs(applied - v.playbackRate) > 0.01) v.playbackRate = applied;
    }
    handle = v.requestVideoFrameCallback(onFrame);
  };
  const play = () => {
    if (ended || next >= frames) return;
    playing = true;
    lastFrameAt = performance.now();
    pace = Math.max(MIN_PLAY_RATE, Math.min(playRate(), pace));
    // A player that starts presents its first frame at once, and the next one may follow within
    // the same display refresh: the first frames go slower.
    warm = WARM_FRAMES;
    applied = Math.min(pace, WARM_RATE);
    v.playbackRate = applied;
    handle = v.requestVideoFrameCallback(onFrame);
    v.play().catch(() => {
      // A refused play is a stalled player: seeks take over.
      stalled = true;
      signal();
    });
  };
  // Frame i by a seek, pushed at once; false when the pump must stop.
  const seekTake = async (i) => {
    const ok = await seekFrame(v, (i + 0.5) / fps);
    if (!alive()) return false;
    if (!ok) {
      playerLost(v);
      return false;
    }
    const seen = take(i, false);
    if (i === 0) stampBase = seen.timestamp;
    return true;
  };
  v.onended = () => {
    ended = true;
    playing = false;
    signal();
  };
  v.playbackRate = pace;
  // Frame 0 is already shown by a paused player, so the playback would present frame 1 first:
  // it is taken by a seek, which also tells the media time the file starts at.
  if (!(await seekTake(0))) return;
  if (Number.isFinite(seekMediaTime) && seekMediaTime < 1.5 / fps) base = seekMediaTime;
  next = 1;
  for (;;) {
    if (!alive()) return;
    if (queue.length) {
      const item = queue.shift();
      const luma = await item.luma;
      if (!alive() || failed || !luma) return;
      if (item.seen.wrong()) {
        // Frame i and those queued after it are taken again, from a seek to frame i on.
        pumpStats.refetched++;
        free.push(luma);
        for (const later of queue.splice(0)) later.luma.then((l) => { if (l) free.push(l); });
        hold();
        heldForQueue = false;
        next = item.i;
        gap = true;
        continue;
      }
      S.videoPushPending = true;
      pushing = true;
      const pushed = await sendLuma(luma, item.tMs);
      pushing = false;
      S.videoPushPending = false;
      free.push(luma);
      updateVideoHud();
      drawVideoOverlay();
      if (!pushed) {
        playOnAfterFailure(v);
        return;
      }
      if (heldForQueue && queue.length <= 1 && !gap && !stalled && alive()) {
        // Again a step slower than the pace that filled the queue.
        pace = Math.max(MIN_PLAY_RATE, pace * PACE_DOWN);
        heldForQueue = false;
        play();
      }
      continue;
    }
    if (next >= frames) break;
    if (gap || stalled || ended) {
      // Out of playback: the next frame by a seek, then the playback again where it can go on.
      if (!(await seekTake(next++))) return;
      if (gap && !stalled && !ended) {
        gap = false;
        play();
      }
      continue;
    }
    if (!playing && !heldForQueue) {
      play();
      continue;
    }
    await Promise.race([new Promise((r) => { wake = r; }), sleep(250)]);
    if (playing && performance.now() - lastFrameAt > PLAY_STALL_MS) {
      stalled = true;
      hold();
    }
  }
  if (!alive()) return;
  pumpStats.rate = Math.round(pace * 100) / 100;
  hold();
  if (stalled) pumpStats.mode = 'seek';
  finalizeVideoAnalysis();
}

function stopPump() {
  S.videoRunning = false;
  pumpGeneration++;
}

// The processing canvas's luma of the presented picture into `out` (one shared buffer when
// absent), or null when the picture cannot be read (a tainted canvas: the first time, the file
// is reloaded in anonymous mode). The picture is copied before the first wait.
async function grabLuma(v, tMs, out, seen) {
  const w = S.videoProcW;
  const h = S.videoProcH;
  if (!out) {
    // One buffer for every frame: the push copies its bytes into the request when it starts.
    if (!lumaBuffer || lumaBuffer.length !== w * h) lumaBuffer = new Uint8Array(w * h);
    out = lumaBuffer;
  }
  let luma;
  try {
    luma = await pictureLuma(v, w, h, sampleCtx, out, seen);
  } catch (_) {
    if (!S.videoCorsRetried) {
      S.videoCorsRetried = true;
      stopPump();
      const at = v.currentTime;
      v.onended = null;
      v.pause();
      setVideoSource(v, S.videoPath, true);
      v.addEventListener('loadedmetadata', () => { try { v.currentTime = at; } catch (_) { /* position kept at 0 */ } }, { once: true });
      $('btn-video-start')?.classList.remove('hidden');
      $('btn-video-stop')?.classList.add('hidden');
      logEvent(L('Rechargement de la vidéo en mode compatible analyse — relance l\'analyse.',
        'Reloading the video in analysis-compatible mode — start the analysis again.'), false, true);
    } else {
      stopPump();
    }
    return null;
  }
  if (seen && seen.wrong && seen.wrong()) return luma;
  if (!S.videoFirstFrame) S.videoFirstFrame = { luma: luma.slice(), t: tMs };
  // Kept about every 2 s of analysis at the chosen speed, counted in media time so that two
  // runs of one file keep the same frames.
  if (!S.videoLastFrame || tMs - S.videoLastKeepAt > 2000 * readRate()) {
    S.videoLastFrame = { luma: luma.slice(), t: tMs };
    S.videoLastKeepAt = tMs;
  }
  return luma;
}

async function sendLuma(luma, tMs) {
  try {
    const r = await invoke('video_push_frame', luma, { headers: { 't-ms': tMs.toFixed(3) } });
    // Counted even when the pump was stopped meanwhile: the session has the frame.
    S.videoLastOverlay = Array.isArray(r && r.overlay) ? r.overlay : [];
    S.videoLastTracks = num(r && r.tracks);
    S.videoFramesPushed++;
    return true;
  } catch (e) {
    stopPump();
    logEvent(L('Frame vidéo : ', 'Video frame: ') + formatError(e), false, true);
    return false;
  }
}

// ---- HUD and overlay ------------------------------------------------------------------------

export function updateVideoHud() {
  const v = videoEl();
  if (!v) return;
  const dur = Number.isFinite(v.duration) ? v.duration : 0;
  setText('vhud-time', `${fmtClock(v.currentTime)} / ${fmtClock(dur)}`);
  setText('vhud-blobs', `${S.videoFramesPushed} frames`);
  const n = S.videoLastTracks;
  setText('vhud-tracks', `${n} ${n > 1 ? L('pistes', 'tracks') : L('piste', 'track')}`);
  const p = $('video-progress');
  if (p) p.value = dur > 0 ? v.currentTime / dur : 0;
}

export function drawVideoOverlay() {
  const v = videoEl();
  const c = $('video-overlay');
  if (!v || !c) return;
  const dw = v.clientWidth;
  const dh = v.clientHeight;
  if (c.width !== dw || c.height !== dh) {
    c.width = dw;
    c.height = dh;
  }
  const g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  if (!S.videoRunning || !S.videoLastOverlay.length || !S.videoProcW) return;
  g.strokeStyle = '#7dd3fc';
  g.lineWidth = 1.6;
  for (const b of S.videoLastOverlay) {
    if (!Array.isArray(b)) continue;
    const x = (num(b[0]) * dw) / S.videoProcW;
    const y = (num(b[1]) * dh) / S.videoProcH;
    const r = Math.min(22, 7 + 0.35 * Math.sqrt(Math.max(0, num(b[2]))));
    g.beginPath();
    g.arc(x, y, r, 0, Math.PI * 2);
    g.stroke();
  }
}

// ---- finalisation ---------------------------------------------------------------------------

export async function stopVideoAnalysis() {
  if (!S.videoRunning) return;
  await finalizeVideoAnalysis();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function finalizeVideoAnalysis() {
  if (!S.videoRunning && !S.videoPath) return;
  if (finalizing) return;
  finalizing = true;
  const v = videoEl();
  try {
    stopPump();
    if (v) {
      v.onended = null;
      v.pause();
    }
    $('btn-video-start')?.classList.remove('hidden');
    $('btn-video-stop')?.classList.add('hidden');
    await sleep(150);
    // The last push leaves before the session is closed.
    for (let i = 0; S.videoPushPending && i < 200; i++) await sleep(25);
    updateVideoHud();
    drawVideoOverlay();
    let report;
    try {
      report = await invoke('video_finalize', {});
    } catch (e) {
      logEvent(L('Clôture vidéo : ', 'Video wrap-up: ') + formatError(e), false, true);
      return;
    }
    report.file = basename(S.videoPath);
    if (S.videoFileFrames > 0) {
      report.file_fps = S.videoFileFps;
      report.file_frames = S.videoFileFrames;
    }
    S.videoReport = report;
    renderVideoResults(report);
    renderStackPanel(report);
    const n = Array.isArray(report.events) ? report.events.length : 0;
    logEvent(L(`Analyse vidéo terminée : ${num(report.frames)} frames, ${n} événement(s) — moteur ${report.engine}.`,
      `Video analysis finished: ${num(report.frames)} frames, ${n} event(s) — engine ${report.engine}.`), n > 0);
    if (S.witnessVideoLink) linkToWitness(report, n);
  } finally {
    finalizing = false;
  }
}

/** The witness wizard's line for a linked video of n events whose first is `top`. */
export function witnessVideoStatusText(n, top) {
  return n > 0
    ? L(`Vidéo analysée : ${n} événement(s). Principal : ${top} Liée au dossier.`, `Video analyzed: ${n} event(s). Main: ${top} Linked to the case file.`)
    : L(`Vidéo analysée : ${n} événement(s). Aucun objet mobile détecté. Liée au dossier.`, `Video analyzed: ${n} event(s). No moving object detected. Linked to the case file.`);
}

function linkToWitness(report, n) {
  S.witnessVideoLink = false;
  const top = n > 0 ? String(report.events[0].label ?? '') : L('aucun objet mobile détecté', 'no moving object detected');
  S.witnessVideoSummary = { file: basename(S.videoPath), events: n, topLabel: top };
  setText('w-video-status', witnessVideoStatusText(n, top));
  document.dispatchEvent(new CustomEvent('hc-witness-video', { detail: S.witnessVideoSummary }));
  switchView('temoin');
}

// ---- results --------------------------------------------------------------------------------

function countsText(report) {
  const parts = [];
  for (const [k, n] of Object.entries(report.counts || {})) parts.push(countedClassName(n, k));
  return parts.length ? parts.join(' · ') : L('Aucun objet mobile.', 'No moving object.');
}

// A rate in its shortest form to three decimals: 25 → "25", 29.97 → "29.97".
const shortRate = (v) => String(Math.round(num(v) * 1000) / 1000);

/**
 * "<analysed> / <in the file> frames analysées (<s> s à <rate> img/s)" where the page stepped
 * through a file of known rate; a report without it keeps the engine's measured rate.
 */
function framesText(report, at, unit, analysed) {
  const total = num(report.file_frames);
  const fps = num(report.file_fps);
  if (total > 0 && fps > 0) {
    return `${num(report.frames)} / ${total} frames ${analysed} (${fx(total / fps, 1)} s ${at} ${shortRate(fps)} ${unit})`;
  }
  return `${num(report.frames)} frames (${fx(report.duration_s, 1)} s ${at} ~${fx(report.fps_estimate, 0)} ${unit})`;
}

export function renderVideoResults(report) {
  $('video-results')?.classList.remove('hidden');
  setText('video-summary', L(
    `${report.file} — ${framesText(report, 'à', 'img/s', 'analysées')}, moteur ${report.engine}. ${countsText(report)}`,
    `${report.file} — ${framesText(report, 'at', 'fps', 'analysed')}, engine ${report.engine}. ${countsText(report)}`));
  const list = $('video-events');
  if (!list) return;
  list.textContent = '';
  const shadow = report.shadow;
  if (shadow && shadow.shadow === true) {
    const card = el('div', 'video-card warn');
    card.appendChild(el('div', 'video-card-head', L('🕳️ OMBRE MOBILE candidate — un objet sombre a masqué des étoiles',
      '🕳️ Candidate MOVING SHADOW — a dark object occulted stars')));
    const fov = num(report.fov_deg);
    const width = num(report.width);
    const rate = fov && width ? ` ≈ ${fx((num(shadow.speed_px_s) * fov) / width, 2)}°/s` : '';
    const measures = `${num(shadow.n_stars_occulted)} ${L('étoiles éteintes séquentiellement le long d\'un front linéaire', 'stars went dark sequentially along a linear front')} (±${fx(shadow.front_resid_px, 1)} px) · ${L('vitesse', 'speed')} ${fx(shadow.speed_px_s, 0)} px/s${rate} · ${L('largeur', 'width')} ~${fx(shadow.width_px_estimate, 0)} px · occultations ~${fx(shadow.occultation_s_median, 2)} s. `;
    card.appendChild(el('p', '', measures + nativeText(shadow.note)));
    list.appendChild(card);
    logEvent(L('🕳️ Ombre mobile candidate détectée — des étoiles se sont éteintes en séquence.',
      '🕳️ Candidate moving shadow detected — stars went dark in sequence.'), true);
  }
  renderAuthenticityCard(report);
  const events = Array.isArray(report.events) ? report.events : [];
  if (!events.length) {
    list.appendChild(el('p', 'muted video-empty', L('Aucun objet mobile détecté au-dessus du bruit. Ciel calme, ou mouvement trop faible pour cette résolution.',
      'No moving object detected above the noise. Calm sky, or motion too faint for this resolution.')));
    return;
  }
  renderEventGroups(list, events, report);
}

/** Cards built per class before "… et N autres": a thousand events stay a short page. */
export const MAX_CLASS_CARDS = 12;

/** The line after the first cards of a list: the others are in the HTML export. */
export function moreCardsText(more) {
  return L(`… et ${more} autres (dans l'export HTML).`, `… and ${more} more (in the HTML export).`);
}

// One folding group per class in report order, with its count, its first cards and the line
// for the others; `fixe` sources start folded and their cards are built when it opens. Chips
// above show one class at a time, or all.
function renderEventGroups(list, events, report) {
  const groups = new Map();
  for (const e of events) {
    const k = VIDEO_CLASS_META[e.class] ? e.class : 'a_revoir';
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(e);
  }
  const chips = el('div', 'video-filters');
  list.appendChild(chips);
  const sections = [];
  const addChip = (k, text, color) => {
    const b = el('button', 'video-filter', text);
    b.type = 'button';
    b.setAttribute('data-class', k);
    b.setAttribute('aria-pressed', k === '' ? 'true' : 'false');
    if (color) b.style.color = color;
    b.addEventListener('click', () => {
      for (const c of chips.children) c.setAttribute('aria-pressed', c === b ? 'true' : 'false');
      for (const [g, build] of sections) {
        g.hidden = k !== '' && g.getAttribute('data-class') !== k;
        // Built now, not on the toggle event that follows later: the chip shows its cards at once.
        if (k !== '' && !g.hidden) {
          g.open = true;
          build();
        }
      }
    });
    chips.appendChild(b);
  };
  addChip('', `${L('Tous', 'All')} · ${events.length}`, '');
  for (const [k, evs] of groups) {
    const meta = classMeta(k);
    addChip(k, `${className(k)} · ${evs.length}`, meta.color);
    const g = el('details', 'video-group');
    g.setAttribute('data-class', k);
    const head = el('summary', 'video-group-head', `${className(k)} (${evs.length})`);
    head.style.color = meta.color;
    g.appendChild(head);
    let built = false;
    const build = () => {
      if (built) return;
      built = true;
      for (const e of evs.slice(0, MAX_CLASS_CARDS)) {
        try {
          g.appendChild(buildVideoEventCard(e, report));
        } catch (err) {
          console.error(err);
        }
      }
      if (evs.length > MAX_CLASS_CARDS) g.appendChild(el('p', 'muted video-more', moreCardsText(evs.length - MAX_CLASS_CARDS)));
    };
    g.addEventListener('toggle', () => { if (g.open) build(); });
    if (k !== 'fixe') {
      g.open = true;
      build();
    }
    sections.push([g, build]);
    list.appendChild(g);
  }
}

function renderAuthenticityCard(report) {
  const slot = $('video-auth-slot');
  if (!slot) return;
  slot.textContent = '';
  const a = report.authenticity;
  const ind = a && Array.isArray(a.indicators) ? a.indicators : [];
  if (!ind.length) return;
  const atyp = num(a.atypical);
  // Indicators that are listed but could not measure vouch for nothing.
  const none = num(a.measurable) === 0;
  const card = el('div', 'video-card auth ' + (atyp >= 2 ? 'bad' : atyp === 1 ? 'warn' : none ? 'neutral' : 'good'));
  card.id = 'video-auth-card';
  card.appendChild(el('div', 'video-card-head',
    atyp >= 2 ? L('⚠ Authenticité : profil atypique', '⚠ Authenticity: atypical profile') : atyp === 1 ? L('Authenticité : un indice à recouper', 'Authenticity: one indicator to cross-check')
      : none ? L('○ Authenticité : non mesurable', '○ Authenticity: not measurable')
        : L('✓ Authenticité : profil caméra réelle', '✓ Authenticity: real camera profile')));
  card.appendChild(el('p', '', nativeText(a.summary)));
  for (const i of ind) {
    const icon = i.status === 'coherent' ? '✓' : i.status === 'atypique' ? '✗' : '○';
    card.appendChild(el('div', 'auth-row ' + String(i.status ?? ''), `${icon} ${nativeText(i.label)} — ${nativeText(i.detail)}`));
  }
  if (a.note) card.appendChild(el('p', 'muted small', nativeText(a.note)));
  slot.appendChild(card);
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
  head.append(chip, ' ', el('b', '', nativeText(e.label)));
  card.appendChild(head);
  let metrics = `${fmtClock(num(e.start_ms) / 1000)} → ${fmtClock(num(e.end_ms) / 1000)} (${fx(e.duration_s, 1)} s) · ${fx(e.deg_per_s_estimate, 2)} °/s · ${L('rectitude', 'straightness')} ${fx(num(e.straightness) * 100, 1)} % · ${num(e.n_points)} points`;
  if (e.blink && e.blink.periodic) metrics += ` · ${L('clignote à', 'blinks at')} ${fx(e.blink.freq_hz, 1)} Hz`;
  card.appendChild(el('div', 'video-metrics mono', metrics));
  const a = e.anchor;
  const first = a && Array.isArray(a.points_sky) ? a.points_sky[0] : null;
  if (a) {
    let t = `🎯 ${L('mesuré aux étoiles', 'measured on the stars')} : ${fx(a.deg_per_s_measured, 3)} °/s · ${L('trace', 'path')} ${fx(a.path_deg, 2)}°`;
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

function eventPoints(e) {
  return (Array.isArray(e.points) ? e.points : []).filter((p) => Array.isArray(p) && p.length >= 3);
}

export function drawTrajectory(canvas, e, report) {
  const g = canvas.getContext('2d');
  canvasFrame(g, 'trajectoire (cadre vidéo)');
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
  canvasFrame(g, 'courbe lumineuse (flux ↑, temps →)');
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

// ---- stack panel ----------------------------------------------------------------------------

export async function renderStackPanel(report) {
  const panel = $('video-stack-panel');
  const st = report && report.stack;
  if (!st) {
    panel?.classList.add('hidden');
    return;
  }
  if (!st.available) {
    panel?.classList.add('hidden');
    if (st.n_used !== undefined && st.n_used !== null) {
      logEvent(L(`Empilement : seulement ${num(st.n_used)} frame(s) alignée(s) — trop peu (nuages ou pas d'étoiles nettes).`,
        `Stacking: only ${num(st.n_used)} aligned frame(s) — too few (clouds or no sharp stars).`));
    }
    return;
  }
  try {
    const r = await invoke('video_stack_result', {});
    if (!r || !r.available) {
      panel?.classList.add('hidden');
      return;
    }
    $('stack-mean-img').src = 'data:image/png;base64,' + r.mean_png;
    $('stack-max-img').src = 'data:image/png;base64,' + r.max_png;
    const used = num(r.n_used);
    const skipped = num(r.n_skipped);
    setText('stack-info', L(`${used} frames alignées${skipped > 0 ? ` · ${skipped} écartées` : ''} — bruit ÷${fx(Math.sqrt(used), 1)} théorique`,
      `${used} aligned frames${skipped > 0 ? ` · ${skipped} left out` : ''} — noise ÷${fx(Math.sqrt(used), 1)} in theory`));
    panel?.classList.remove('hidden');
    logEvent(L(`🧬 Empilement : ${used} frames alignées sur les étoiles — image profonde et traînées prêtes.`,
      `🧬 Stacking: ${used} frames aligned on the stars — deep image and trails ready.`));
  } catch (e) {
    panel?.classList.add('hidden');
    logEvent(L('Empilement : ', 'Stacking: ') + formatError(e), false, true);
  }
}

export async function analyzeStackedImage() {
  try {
    await ensureEngineInit();
    const report = await invoke('analyze_stacked', { kSigma: getAnalysisParams().kSigma, psfFwhm: 2.5 });
    if (!report.source) report.source = 'Empilement vidéo';
    const c = addCase(report);
    await openCase(c);
    switchView('analyse');
    const total = report.counts && report.counts.total !== undefined ? report.counts.total : '—';
    logEvent(`🔬 Image profonde analysée : ${total} sources — dossier créé (ancrable aux étoiles).`, true);
  } catch (e) {
    logEvent("Analyse de l'empilement : " + formatError(e), false, true);
  }
}

async function nativeSaveDialog() {
  if (bridge.inWindow()) return true;
  if (!bridge.inShell()) return false;
  const caps = await shellCapabilities();
  return !!(caps && caps.dialogs);
}

// Where the stack goes: the shell's save dialog, or over the loopback bridge the page's own
// save form (a user folder and a name, joined with the folder's own separator).
async function chooseFitsPath(defaultName) {
  const filters = [{ name: 'FITS', extensions: ['fits', 'fit'] }];
  if (await nativeSaveDialog()) return bridge.saveDialog({ defaultPath: defaultName, filters });
  if (!bridge.inShell()) return null;
  const target = await choose({ mode: 'save', defaultName, filters });
  if (!target) return null;
  const sep = target.dir.includes('\\') && !target.dir.includes('/') ? '\\' : '/';
  return target.dir.endsWith(sep) ? target.dir + target.name : target.dir + sep + target.name;
}

export async function exportStackFits() {
  try {
    const day = new Date().toISOString().slice(0, 10);
    const path = await chooseFitsPath(`halvorn-stack-${day}.fits`);
    if (!path) return;
    const wcs = S.videoVerifyCtx ? S.videoVerifyCtx.wcsA : null;
    // The clip's start dates the file: the anchoring's, else found as the anchoring finds it.
    const anchored = S.videoReport && S.videoReport.sky_anchor_video;
    let t0 = anchored && Number.isFinite(Number(anchored.t0_unix_ms)) ? Number(anchored.t0_unix_ms) : null;
    if (t0 === null && S.videoReport) {
      const start = await recordingStart(S.videoReport);
      if (start.known) t0 = start.t0;
    }
    const r = await invoke('export_stack_fits', { path, wcs, t0UnixMs: t0 });
    const emb = r && r.wcs_embedded === true;
    logEvent(L(`💾 FITS exporté (${num(r.n_used)} frames${emb ? ", WCS astrométrique embarqué — s'ouvre déjà résolu" : ''}) : ${r.path ?? path}`,
      `💾 FITS exported (${num(r.n_used)} frames${emb ? ', astrometric WCS embedded' : ''}): ${r.path ?? path}`), true);
  } catch (e) {
    logEvent(L('Export FITS : ', 'FITS export: ') + formatError(e), false, true);
  }
}

// ---- report exports -------------------------------------------------------------------------

export async function exportVideoJson() {
  if (!S.videoReport) return;
  try {
    const path = await saveTextWithDialog(`corvada-video-${Date.now()}.json`, JSON.stringify(S.videoReport, null, 2), 'JSON', 'json');
    if (path) logEvent(L('Rapport vidéo JSON exporté : ', 'Video JSON report exported: ') + path);
  } catch (e) {
    logEvent(L('Export vidéo : ', 'Video export: ') + formatError(e), false, true);
  }
}

export function buildVideoHtmlReport(r) {
  const events = Array.isArray(r.events) ? r.events : [];
  const a = r.authenticity;
  const ind = a && Array.isArray(a.indicators) ? a.indicators : [];
  const title = `${L('Analyse vidéo', 'Video analysis')} — ${esc(r.file)}`;
  let h = `<!doctype html><html lang="${HC_LANG}"><head>` + '<meta charset="utf-8"><title>' + title + '</title><style>'
    + 'body{background:#070a14;color:#e6ecf7;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;max-width:820px;margin:24px auto;padding:0 16px}'
    + 'table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #1e2640;padding:4px 6px;text-align:left}'
    + '.limits{border:1px solid #2a3350;border-radius:8px;padding:10px;margin:16px 0}footer{color:#8b93a8;margin-top:20px}'
    + '</style></head><body>';
  h += `<h1>${title}</h1>`;
  h += `<p>${esc(L(framesText(r, 'à', 'img/s', 'analysées'), framesText(r, 'at', 'fps', 'analysed')))} · ${L('moteur', 'engine')} ${esc(r.engine)} · ${L('champ estimé', 'estimated field')} ${fx(r.fov_deg_estimate, 0)}°</p>`;
  if (ind.length) {
    h += `<h2>${L(`Indices d'authenticité (${esc(num(a.atypical))} atypique(s) / ${esc(num(a.measurable))} mesurables)`, `Authenticity indicators (${esc(num(a.atypical))} atypical / ${esc(num(a.measurable))} measurable)`)}</h2><p>${esc(nativeText(a.summary))}</p><table>`;
    for (const i of ind) {
      const col = i.status === 'atypique' ? '#ff5d7d' : i.status === 'coherent' ? '#4ade80' : '#6b7690';
      h += `<tr><td style="color:${col}">${esc(verdictLabel(i.status))}</td><td>${esc(nativeText(i.label))}</td><td>${esc(nativeText(i.detail))}</td></tr>`;
    }
    h += '</table>';
  }
  h += L(`<h2>Événements (${events.length})</h2><table><tr><th>Classe</th><th>Verdict</th><th>Durée</th><th>Vitesse ang.</th><th>Rectitude</th><th>Clignotement</th></tr>`,
    `<h2>Events (${events.length})</h2><table><tr><th>Class</th><th>Verdict</th><th>Duration</th><th>Angular speed</th><th>Straightness</th><th>Blinking</th></tr>`);
  for (const e of events) {
    const m = classMeta(e.class);
    h += `<tr><td style="color:${m.color}">${esc(L(m.fr, m.en))}</td><td>${esc(nativeText(e.label))}</td><td>${fx(e.duration_s, 1)} s</td><td>${fx(e.deg_per_s_estimate, 2)} °/s</td>`
      + `<td>${fx(num(e.straightness) * 100, 1)} %</td><td>${e.blink && e.blink.periodic ? fx(e.blink.freq_hz, 1) + ' Hz' : '—'}</td></tr>`;
  }
  h += '</table><p class="limits">' + L('Verdicts prudents fondés sur trajectoire, vitesse angulaire, stabilité et périodicité de la luminosité. La vitesse en °/s dépend du champ estimé de la caméra. Ce rapport ne permet pas de conclure sur la distance, la taille, l\'origine ou l\'intention d\'un objet.',
    "Careful verdicts based on track, angular speed, stability and periodicity of the brightness. The speed in °/s depends on the camera's estimated field. This report does not allow any conclusion on an object's distance, size, origin or intent.") + '</p>';
  h += `<footer>Halvorn Corvada — ${L('analyse locale de mouvement céleste', 'local analysis of celestial motion')} • ${esc(SITE_ORIGIN)}</footer></body></html>`;
  return h;
}

export async function exportVideoHtml() {
  if (!S.videoReport) return;
  try {
    const path = await saveTextWithDialog(`corvada-video-${Date.now()}.html`, buildVideoHtmlReport(S.videoReport), 'HTML', 'html');
    if (path) logEvent(L('Rapport vidéo HTML exporté : ', 'Video HTML report exported: ') + path);
  } catch (e) {
    logEvent(L('Export vidéo : ', 'Video export: ') + formatError(e), false, true);
  }
}

// ---- anchoring ------------------------------------------------------------------------------

function setAnchorStatus(text) {
  setText('video-anchor-status', text);
}

/** Plate-solves one kept frame; a failed call counts as an unsolved field with its message. */
export async function solveVideoFrame(frame, fov, gps, tAbsMs) {
  const r = S.videoReport || {};
  const headers = { w: String(num(r.width, S.videoProcW)), h: String(num(r.height, S.videoProcH)), fov: String(fov), 't-unix-ms': String(Math.round(tAbsMs)) };
  if (gps) {
    headers.lat = String(gps.lat);
    headers.lon = String(gps.lon);
  }
  try {
    return await invoke('solve_luma', frame.luma, { headers });
  } catch (e) {
    return { solved: false, reason: formatError(e) };
  }
}

/**
 * When the clip's first frame was recorded: the user's `video-datetime`, else the file's time
 * (which dates the end of the recording) less the clip's duration, written into the input;
 * else now less the duration, and `known` false.
 */
export async function recordingStart(report) {
  const durMs = num(report && report.duration_s) * 1000;
  const typed = fromLocalInput($('video-datetime')?.value);
  if (Number.isFinite(typed)) return { t0: typed, known: true };
  try {
    const vt = await invoke('read_video_time', { path: S.videoPath });
    const t0 = num(vt.unix_ms) - durMs;
    const inp = $('video-datetime');
    if (inp) inp.value = toLocalInput(t0);
    return { t0, known: true };
  } catch (_) {
    return { t0: Date.now() - durMs, known: false };
  }
}

/**
 * The anchoring's stages on its status line: each stage's text, with the seconds it has run
 * once past two, and the time each took, for the journal.
 */
function anchorStages() {
  const done = [];
  let text = '';
  let at = 0;
  let label = '';
  const close = () => {
    if (label) done.push(`${label} ${((performance.now() - at) / 1000).toFixed(1)} s`);
    label = '';
  };
  const timer = setInterval(() => {
    const sec = Math.floor((performance.now() - at) / 1000);
    if (label && sec >= 2) setAnchorStatus(`${text} ${sec} s`);
  }, 1000);
  return {
    begin(fr, en, shortFr, shortEn) {
      close();
      text = L(fr, en);
      label = L(shortFr, shortEn);
      at = performance.now();
      setAnchorStatus(text);
    },
    end() {
      close();
      clearInterval(timer);
      return done.join(' · ');
    },
  };
}

export async function runVideoAnchor() {
  const report = S.videoReport;
  if (!report) {
    window.alert(L("Analyse d'abord une vidéo.", 'Analyze a video first.'));
    return;
  }
  if (!S.videoFirstFrame) {
    window.alert(L('Aucune frame gardée — relance l\'analyse.', 'No frame kept — run the analysis again.'));
    return;
  }
  $('video-anchor-bar')?.classList.remove('hidden');
  const stages = anchorStages();
  try {
    await anchorClip(report, stages);
  } finally {
    stages.end();
  }
}

async function anchorClip(report, stages) {
  // Another clip loaded meanwhile owns the page: this anchoring then stops without a trace.
  const gen = loadGeneration;
  const current = () => gen === loadGeneration && S.videoReport === report;
  const fov = readFovDeg('video-fov', 70);
  const gps = getStationGps();
  stages.begin("lecture de l'heure du fichier…", "reading the file's time…", 'heure du fichier', 'file time');
  const { t0 } = await recordingStart(report);
  if (!current()) return;
  const first = S.videoFirstFrame;
  const last = S.videoLastFrame;
  stages.begin('résolution du champ (début)…', 'solving the field (start)…', 'champ (début)', 'field (start)');
  const A = await solveVideoFrame(first, fov, gps, t0 + first.t);
  if (!current()) return;
  let B = null;
  if (last && last.t - first.t > 3000) {
    stages.begin('résolution du champ (fin)…', 'solving the field (end)…', 'champ (fin)', 'field (end)');
    B = await solveVideoFrame(last, fov, gps, t0 + last.t);
    if (!current()) return;
    // A solution of the clip's stack holds for the whole clip: it is no second anchor; the last
    // frame's own solution, when it has one, dates the sky at the end.
    if (B && B.anchored_on === 'stack') B = B.frame_solution || null;
    if (!B || !B.solved) B = null;
  }
  if ((A.solved && !A.wcs) || (!A.solved && B && !B.wcs)) {
    const n = A.solved ? A.n_matched : B.n_matched;
    setAnchorStatus(L(
      `✓ champ FISHEYE résolu (${num(n)} étoiles) — pour l'az/él mesuré en continu, lance la veille tout-ciel (onglet Vidéo → caméra) ; les trajectoires vidéo ancrées fisheye arrivent dans une prochaine version`,
      `✓ FISHEYE field solved (${num(n)} stars) — for continuously measured az/el, run the all-sky watch (Video tab → camera); fisheye-anchored video trajectories come in a future release`));
    return;
  }
  let wcsA;
  let tA;
  let wcsB = null;
  let tB = null;
  let ref;
  if (A.solved) {
    wcsA = A.wcs;
    // Solved on the stack: the sky is the one of the stack's reference frame.
    tA = A.anchored_on === 'stack' && Number.isFinite(Number(A.stack_ref_t_ms)) ? Number(A.stack_ref_t_ms) : first.t;
    ref = A;
    if (B) {
      wcsB = B.wcs;
      tB = last.t;
    }
  } else if (B) {
    wcsA = B.wcs;
    tA = last.t;
    ref = B;
  } else {
    const status = L('✕ champ non résolu : ', '✕ field not solved: ') + (A.reason ? L(A.reason, nativeText(A.reason)) : L("pas assez d'étoiles nettes dans la vidéo", 'not enough sharp stars in the video'));
    setAnchorStatus(status);
    logEvent(L('Ancrage vidéo : ', 'Video anchoring: ') + status, false, true);
    return;
  }
  stages.begin('annotation des trajectoires…', 'annotating trajectories…', 'trajectoires', 'trajectories');
  let drift = 0;
  for (const e of Array.isArray(report.events) ? report.events : []) {
    const pts = eventPoints(e);
    if (!pts.length) continue;
    try {
      const anchored = await invoke('anchor_video_track', {
        wcsA, tAMs: tA, wcsB, tBMs: tB, points: pts.map((p) => [num(p[0]), num(p[1]), num(p[2])]),
        lat: gps ? gps.lat : null, lon: gps ? gps.lon : null, t0UnixMs: t0,
      });
      if (!current()) return;
      e.anchor = anchored;
      if (num(e.anchor.camera_drift_deg)) drift = num(e.anchor.camera_drift_deg);
    } catch (err) {
      if (!current()) return;
      logEvent(L(`Ancrage événement #${e.id} : `, `Event #${e.id} anchoring: `) + formatError(err), false, true);
      continue;
    }
    if (gps && Number.isFinite(t0) && ['satellite', 'a_revoir', 'meteore'].includes(e.class)) {
      const sky = (e.anchor.points_sky || []).filter((p) => p && typeof p.ra === 'number');
      if (sky.length >= 8) {
        try {
          // Anchored positions are in the star catalogue's frame: the fit carries them to their date.
          const orbit = await invoke('orbit_fit', { track: sky.map((p) => ({ ra: p.ra, dec: p.dec, t_ms: t0 + num(p.t_ms) })), lat: gps.lat, lon: gps.lon, frame: 'j2000' });
          if (!current()) return;
          e.orbit = orbit;
        } catch (_) {
          // A failed fit is silent: the card shows no orbit line.
          if (!current()) return;
        }
      }
    }
  }
  report.sky_anchor_video = {
    solved: true,
    residual_arcmin: ref.residual_arcmin,
    n_matched: ref.n_matched,
    quality: ref.quality,
    camera_drift_deg: drift,
    mode: wcsB ? 'double' : 'simple',
    anchored_on: ref.anchored_on === 'stack' ? 'stack' : 'frame',
    stack_frames: ref.anchored_on === 'stack' ? num(ref.stack_frames) : null,
    t0_unix_ms: t0,
    gps: gps ? { lat: gps.lat, lon: gps.lon } : null,
  };
  S.videoVerifyCtx = { wcsA, wcsB, dtS: wcsB ? (tB - tA) / 1000 : 0, w: S.videoProcW, h: S.videoProcH };
  $('verify-block')?.classList.remove('hidden');
  const vd = $('verify-datetime');
  if (vd && !vd.value) vd.value = $('video-datetime')?.value || '';
  const vl = $('verify-latlon');
  if (vl && !vl.value && gps) vl.value = `${gps.lat.toFixed(4)}, ${gps.lon.toFixed(4)}`;
  let status = L(`✓ ancré (${num(ref.n_matched)} étoiles, résidu ${fx(ref.residual_arcmin, 1)}′, ${ref.quality ?? ''})`,
    `✓ anchored (${num(ref.n_matched)} stars, residual ${fx(ref.residual_arcmin, 1)}′, ${ref.quality === 'solide' ? 'solid' : 'uncertain'})`);
  if (ref.anchored_on === 'stack') {
    status += Number.isFinite(Number(ref.frame_residual_arcmin))
      ? L(` · ancré sur l'empilement de ${num(ref.stack_frames)} frames (meilleur que la frame seule, résidu ${fx(ref.frame_residual_arcmin, 1)}′)`,
        ` · anchored on the stack of ${num(ref.stack_frames)} frames (better than the frame alone, residual ${fx(ref.frame_residual_arcmin, 1)}′)`)
      : L(` · ancré sur l'empilement de ${num(ref.stack_frames)} frames (la frame seule n'était pas résolue)`,
        ` · anchored on the stack of ${num(ref.stack_frames)} frames (the frame alone did not solve)`);
  }
  status += wcsB ? L(` · dérive caméra ${fx(drift * 60, 1)}′`, ` · camera drift ${fx(drift * 60, 1)}′`) : L(' · ancrage simple (début seul)', ' · single anchoring (start only)');
  if (drift > 0.5) status += L(' ⚠ caméra très mobile : trajectoires approximatives', ' ⚠ camera moving a lot: approximate tracks');
  const took = stages.end();
  setAnchorStatus(status);
  renderVideoResults(report);
  logEvent(L(`Ancrage vidéo — durées : ${took}`, `Video anchoring — durations: ${took}`));
  logEvent(gps && Number.isFinite(t0)
    ? L('🎯 Vidéo ancrée aux étoiles : vitesses angulaires MESURÉES disponibles, visées Dovrenet exportables.',
      '🎯 Video anchored to the stars: MEASURED angular speeds available, Dovrenet bearings exportable.')
    : L('🎯 Vidéo ancrée aux étoiles : vitesses angulaires MESURÉES disponibles (position station + heure requises pour l\'export Dovrenet).',
      '🎯 Video anchored to the stars: MEASURED angular speeds available (station position + time needed for the Dovrenet export).'));
}

// ---- authenticity stamp ---------------------------------------------------------------------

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
const checkLabel = (k) => (VERIFY_LABELS[k] ? L(VERIFY_LABELS[k][0], VERIFY_LABELS[k][1]) : k);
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
const verdictLabel = (v) => (CODE_LABELS[v] ? L(CODE_LABELS[v][0], CODE_LABELS[v][1]) : v);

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
    const blk = m
      ? verifyBlock('#66f2b2', L('✅ Objet mobile — compatible', '✅ Moving object — compatible'), L(
        `${m.name} passait à ${fx(num(m.sep_deg), 1)}° de la trajectoire au moment revendiqué — compatible ne veut pas dire confirmé.`,
        `${m.name} was passing ${fx(num(m.sep_deg), 1)}° from the track at the claimed time — compatible does not mean confirmed.`) + old)
      : verifyBlock('#94a3b8', L('⚪ Objet mobile — sans correspondance', '⚪ Moving object — no match'), L(
        'Aucun satellite brillant connu sur cette trajectoire à l\'heure revendiquée — à recouper (avions, autres).',
        'No known bright satellite on that track at the claimed time — cross-check it (aircraft, other).'));
    blk.setAttribute('data-check', 'moving_object');
    box?.appendChild(blk);
  } catch (err) {
    logEvent(L('Croisement satellite du tampon : ', 'Stamp satellite cross-check: ') + formatError(err), false, true);
  }
}

// ---- investigation report -------------------------------------------------------------------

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

// ---- sending to the network -----------------------------------------------------------------

export async function submitEventToDovrenet(e) {
  const sav = S.videoReport && S.videoReport.sky_anchor_video;
  const gps = sav && sav.gps;
  const t0 = sav ? sav.t0_unix_ms : null;
  if (!gps || !Number.isFinite(Number(t0)) || !e.anchor) {
    window.alert('Ancrage avec position station et heure requis.');
    return;
  }
  const lines = buildViseeLines(e, t0);
  if (lines.length < 5) {
    window.alert('Pas assez de points datés en az/él (5 minimum pour l\'identification satellite).');
    return;
  }
  const description = lines.join('\n')
    + `\nDurée : ${fx(e.duration_s, 1)} s`
    + `\nVitesse angulaire mesurée : ${fx(e.anchor.deg_per_s_measured, 3)} °/s (ancrage étoiles, résidu ${fx(sav.residual_arcmin, 1)}′)`
    + `\nClassement Corvada : ${className(e.class)} — ${e.label ?? ''}`
    + `\n[Corvada — trajectoire vidéo ancrée aux étoiles, ${PRODUCT_PAGE}]`;
  if (!window.confirm(`Envoyer cette trajectoire (${lines.length} visées) au réseau Dovrenet ?\nRien d'autre ne sera transmis.`)) return;
  try {
    const r = await invoke('submit_track_observation', {
      title: `Trajectoire vidéo ancrée — ${gps.lat.toFixed(3)},${gps.lon.toFixed(3)}`,
      description,
      location: `${gps.lat.toFixed(5)}, ${gps.lon.toFixed(5)} (ancrage vidéo Corvada)`,
      date: new Date(Number(t0) + num(e.start_ms)).toISOString(),
      lat: gps.lat,
      lon: gps.lon,
    });
    const id = r && r.observation && r.observation.id !== undefined && r.observation.id !== null ? ` (fiche #${r.observation.id})` : '';
    logEvent(`📡 Trajectoire envoyée à Dovrenet${id} — identifiable et triangulable sur ${SITE_ORIGIN}.`, true);
  } catch (err) {
    logEvent('Envoi Dovrenet : ' + formatError(err), false, true);
  }
}

// ---- wiring ---------------------------------------------------------------------------------

export function initVideoUI(attach) {
  // The witness wizard's "analyse my video": the next finished analysis is linked to it.
  document.addEventListener('hc-witness-video-link', () => setWitnessVideoLink(true));
  attach('btn-video-pick', () => runWithBusy('btn-video-pick', null, pickVideo));
  attach('btn-video-start', () => startVideoAnalysis());
  attach('btn-video-stop', () => stopVideoAnalysis());
  attach('btn-video-export-html', () => exportVideoHtml());
  attach('btn-video-export-json', () => exportVideoJson());
  attach('btn-video-anchor', () => runWithBusy('btn-video-anchor', L('Ancrage…', 'Anchoring…'), runVideoAnchor));
  attach('btn-sky-verify', () => runWithBusy('btn-sky-verify', null, runSkyVerify));
  attach('btn-stack-analyze', () => runWithBusy('btn-stack-analyze', L('Analyse…', 'Analyzing…'), analyzeStackedImage));
  attach('btn-stack-fits', () => exportStackFits());
  // The speed is a ceiling, not a promise: every frame is analysed, so the playback follows
  // the engine below it.
  const rateSelect = $('video-rate');
  if (rateSelect) {
    rateSelect.title = L('Vitesse maximale : la lecture suit le moteur et chaque frame est analysée, plus lentement quand le moteur ne suit pas.',
      'Top speed: playback follows the engine and every frame is analysed, slower when the engine cannot keep up.');
  }
  $('video-rate')?.addEventListener('change', () => {
    const v = videoEl();
    if (S.videoRunning && v) v.playbackRate = pumpStats.mode === 'play' ? playRate() : readRate();
  });
  $('video-el')?.addEventListener('timeupdate', () => { if (!S.videoRunning) updateVideoHud(); });
}

// ---- page reload ----------------------------------------------------------------------------

// What a page reloaded for its language needs to show the loaded file and its results again;
// the native session (its stack included) outlives the page.
const KEPT_ON_RELOAD = ['videoReport', 'videoProcW', 'videoProcH', 'videoFirstFrame', 'videoLastFrame', 'videoLastKeepAt',
  'videoVerifyCtx', 'videoFileFps', 'videoFileFrames', 'witnessVideoSummary'];

/** The loaded file and its finished results, or null without a file; a running analysis keeps only the file. */
export function videoSnapshot() {
  if (!S.videoPath) return null;
  const state = {};
  if (!S.videoRunning) for (const k of KEPT_ON_RELOAD) state[k] = S[k];
  return { path: S.videoPath, state };
}

/** Loads the file of a snapshot again and shows its results as they were. */
export function restoreVideo(snap) {
  if (!snap || !snap.path) return;
  loadVideo(snap.path);
  const state = snap.state || {};
  for (const k of KEPT_ON_RELOAD) if (k in state) S[k] = state[k];
  if (S.videoVerifyCtx) $('verify-block')?.classList.remove('hidden');
  if (S.videoReport) {
    renderVideoResults(S.videoReport);
    renderStackPanel(S.videoReport);
  }
}
