// Video runner: picking and loading a sky video, starting the analysis, its finalisation into
// the report (and the link to the witness wizard), the wiring of the view and the reload of the
// page for its language. The frame pump, the HUD, the results and their cards, the stack panel,
// the exports, the anchoring, the authenticity stamp, the investigation report and the sending
// to the network each have their own module.
//
// The night watch shares this view: `setNightWatchRunning(true)` while a watch runs makes the
// analysis refuse to start, and `isVideoAnalysisRunning()` lets the watch refuse in turn (both
// in video_state.js).
import * as bridge from './bridge.js';
import { L } from './lang.js';
import { invoke } from './calls.js';
import { hasDialogs, openDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { basename, enCount, frCount, fx, num } from './format.js';
import { logEvent } from './journal.js';
import { $, runWithBusy, setText, switchView } from './wiring.js';
import { readFovDeg } from './state.js';
import {
  loadGeneration, nextLoadGeneration, setWitnessVideoLink, videoEl, videoState,
  witnessVideoStatusText,
} from './video_state.js';
import { processingSize } from './video_luma.js';
import { drawVideoOverlay, updateVideoHud } from './video_hud.js';
import {
  fileTiming, playRate, pumpStats, readRate, resetFrameCallbacks, setVideoSource, sizeSampleCanvas,
  startPump, stopPump,
} from './video_pump.js';
import { runSkyVerify } from './video_stamp.js';
import { renderVideoResults } from './video_results.js';
import { runVideoAnchor } from './video_anchor.js';
import { analyzeStackedImage, exportStackFits, renderStackPanel } from './video_stack.js';
import { exportVideoHtml, exportVideoJson } from './video_exports.js';

const S = videoState;

let finalizing = false;

// ---- picking and loading --------------------------------------------------------------------

const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi'];

export async function pickVideo() {
  if (!(await hasDialogs())) {
    logEvent('Dialogue indisponible', false, true);
    return;
  }
  let path;
  try {
    path = await openDialog({ multiple: false, filters: [{ name: L('Vidéos du ciel', 'Sky videos'), extensions: VIDEO_EXTENSIONS }] });
  } catch (e) {
    logEvent(L('Sélection vidéo : ', 'Video selection: ') + formatError(e), false, true);
    return;
  }
  if (Array.isArray(path)) path = path[0];
  if (!path) return;
  loadVideo(String(path));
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
  const gen = nextLoadGeneration();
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
  sizeSampleCanvas(w, h);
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
  resetFrameCallbacks();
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
  startPump(v, timing, finalizeVideoAnalysis);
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
    // The HUD's count beside the results is the tracks the report kept, not the last frame's.
    S.videoLastTracks = n;
    updateVideoHud();
    logEvent(L(`Analyse vidéo terminée : ${num(report.frames)} frames, ${frCount(n, 'événement', 'événements')} — moteur ${report.engine}.`,
      `Video analysis finished: ${num(report.frames)} frames, ${enCount(n, 'event', 'events')} — engine ${report.engine}.`), n > 0);
    if (S.witnessVideoLink) linkToWitness(report, n);
  } finally {
    finalizing = false;
  }
}

function linkToWitness(report, n) {
  S.witnessVideoLink = false;
  const top = n > 0 ? String(report.events[0].label ?? '') : L('aucun objet mobile détecté', 'no moving object detected');
  S.witnessVideoSummary = { file: basename(S.videoPath), events: n, topLabel: top };
  setText('w-video-status', witnessVideoStatusText(n, top));
  document.dispatchEvent(new CustomEvent('hc-witness-video', { detail: S.witnessVideoSummary }));
  switchView('temoin');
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
  // The anchoring kept: its line and the recording start it was made with stay in view, in
  // the page's language now.
  const sav = S.videoReport && S.videoReport.sky_anchor_video;
  if (sav && sav.solved) {
    $('video-anchor-bar')?.classList.remove('hidden');
    setText('video-anchor-status', keptAnchorText(sav));
  }
}

/** The anchoring line of a kept solution (the figures the report holds). */
export function keptAnchorText(sav) {
  let t = L(`✓ ancré (${num(sav.n_matched)} étoiles, résidu ${fx(sav.residual_arcmin, 1)}′, ${sav.quality ?? ''})`,
    `✓ anchored (${num(sav.n_matched)} stars, residual ${fx(sav.residual_arcmin, 1)}′, ${sav.quality === 'solide' ? 'solid' : 'uncertain'})`);
  if (sav.anchored_on === 'stack') t += L(` · ancré sur l'empilement de ${num(sav.stack_frames)} frames`, ` · anchored on the stack of ${num(sav.stack_frames)} frames`);
  const drift = num(sav.camera_drift_deg);
  t += sav.mode === 'double' ? L(` · dérive caméra ${fx(drift * 60, 1)}′`, ` · camera drift ${fx(drift * 60, 1)}′`) : L(' · ancrage simple (début seul)', ' · single anchoring (start only)');
  return t;
}
