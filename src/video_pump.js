// The video frame pump: every frame of the file, in order and at its own time, turned into luma
// and pushed to the native video session, one push in flight.
import { L } from './lang.js';
import { assetUrl, invoke } from './calls.js';
import { formatError } from './errors.js';
import { num } from './format.js';
import { logEvent } from './journal.js';
import { $ } from './wiring.js';
import { containerFrameRate } from './video_rate.js';
import { videoState } from './video_state.js';
import { pictureLuma } from './video_luma.js';
import { drawVideoOverlay, updateVideoHud } from './video_hud.js';

const S = videoState;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The window's asset server is another origin that answers CORS for the page: the picture is
// readable at once when the element asks in anonymous mode from the start.
export function setVideoSource(v, path, anonymous) {
  if (anonymous) v.crossOrigin = 'anonymous';
  else v.removeAttribute('crossorigin');
  v.src = assetUrl(path);
}

export function readRate() {
  const r = parseFloat($('video-rate')?.value);
  return r === 1 || r === 2 || r === 4 ? r : 2;
}

let sampleCtx = null;
let pumpGeneration = 0;
let lumaBuffer = null;
// Finalises the analysis once the pump is done with the file (the runner's, given at the start).
let finishAnalysis = () => {};

/** The processing canvas at w × h, made on the first analysis. */
export function sizeSampleCanvas(w, h) {
  if (!S.videoSampleCanvas) {
    S.videoSampleCanvas = document.createElement('canvas');
    sampleCtx = S.videoSampleCanvas.getContext('2d', { willReadFrequently: true });
  }
  S.videoSampleCanvas.width = w;
  S.videoSampleCanvas.height = h;
}

/** Before a run: whether the player calls back per frame, and no callback seen yet. */
export function resetFrameCallbacks() {
  pumpOnFrames = hasVideoFrameCallback();
  frameCallbackSeen = false;
  frameCallbackMisses = 0;
}

/** Pushes the file's frames from the start; `finish` finalises the analysis at the end. */
export function startPump(v, timing, finish) {
  finishAnalysis = finish;
  runFilePump(v, ++pumpGeneration, timing);
}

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
export const pumpStats = { mode: 'seek', seeks: 0, gaps: 0, gapAt: [], holds: 0, refetched: 0, rate: 0 };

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
  finishAnalysis();
}

// After a failed push the pump stops; the video plays on from there and its end still
// finalises what was pushed.
function playOnAfterFailure(v) {
  v.onended = () => finishAnalysis();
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
  if (alive()) finishAnalysis();
}

// Frames copied and not yet pushed while the file plays (the one in flight included): from two
// to four the playback keeps pace with the engine; beyond, it slows down a step per frame, below
// it speeds up again towards the chosen speed; at the most it pauses until the queue is down to
// half, so that the player starts again while the engine still has frames to take. A pause
// costs more than a slower playback: the player may have passed the next frame's time when it
// stops, and that frame must then be fetched back by a seek.
const PLAY_QUEUE_MAX = 8;
const PLAY_QUEUE_RESUME = PLAY_QUEUE_MAX / 2;
// The engine's pace: the pushes of this many last frames, as a playback rate.
const PUSH_PACE_FRAMES = 8;
const PACE_DOWN = 0.9;
const PACE_UP = 1.1;
// No presented frame for this long while playing: the player is taken as stalled and the rest
// of the file goes by seeks.
const PLAY_STALL_MS = 4000;
// After a gap (the player presented frames faster than the page rendered, or the page was held
// up) the speed drops to this share of itself, never below ×0.25, and climbs back a step after
// each short run of frames without one during which the pushes kept up (at most one frame
// waiting): the engine, not the floor, then sets the pace. A gap on a busy machine is mostly
// the page held up once, and costs a few frames of slower play, not the rest of the file: the
// speed after a gap is never below the one the pushes were keeping up with.
const GAP_SLOWDOWN = 0.75;
const GAP_RECOVERY_FRAMES = 4;
const GAP_RECOVERY = 1.25;
const MIN_PLAY_RATE = 0.25;
// Frames presented at this rate at most after each start of the playback, from where the rate
// climbs back to the pace by this factor per frame.
const WARM_FRAMES = 2;
const WARM_RATE = 0.5;
const RAMP_UP = 1.15;
let playCap = Infinity;

// The playback rate of the running play pump: the chosen speed, lowered by the gaps it met.
export function playRate() {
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
  // When the last pushes ended: the rate the engine keeps up with, as a playback rate.
  const pushedAt = [];
  const enginePace = () => {
    if (pushedAt.length < 2) return 0;
    const span = (pushedAt[pushedAt.length - 1] - pushedAt[0]) / 1000;
    return span > 0 ? (pushedAt.length - 1) / span / fps : 0;
  };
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
      const slower = Math.min(playRate(), pace, applied) * GAP_SLOWDOWN;
      playCap = Math.max(MIN_PLAY_RATE, slower, Math.min(readRate(), enginePace()));
      framesSinceGap = 0;
      gap = true;
      hold();
      signal();
      return;
    }
    if (i === next && next < frames) {
      take(next++);
      const backlog = queue.length + (pushing ? 1 : 0);
      // A run of frames without a gap, the pushes keeping up, lets the speed climb back a step
      // towards the chosen one; a queue that grows restarts the run.
      if (backlog > 2) framesSinceGap = 0;
      else if (++framesSinceGap >= GAP_RECOVERY_FRAMES && Number.isFinite(playCap)) {
        framesSinceGap = 0;
        playCap = playCap * GAP_RECOVERY > readRate() ? Infinity : playCap * GAP_RECOVERY;
      }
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
      pushedAt.push(performance.now());
      if (pushedAt.length > PUSH_PACE_FRAMES) pushedAt.shift();
      updateVideoHud();
      drawVideoOverlay();
      if (!pushed) {
        playOnAfterFailure(v);
        return;
      }
      if (heldForQueue && queue.length <= PLAY_QUEUE_RESUME && !gap && !stalled && alive()) {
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
  finishAnalysis();
}

export function stopPump() {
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
