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
export const pumpStats = { mode: 'seek', seeks: 0, gaps: 0, gapAt: [], holds: 0, refetched: 0, rate: 0, waitMs: 0 };

/**
 * How the last pump went: `mode` "play" (playback with per-frame callbacks) or "seek" (one seek
 * per frame), the frames fetched back by a seek, the gaps the playback left, the playback rate
 * it ended at, and (playing) the time in ms the engine waited for a copied frame between pushes.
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
  pumpStats.waitMs = 0;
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

// Frames copied and not yet pushed while the file plays (the one in flight included). The
// playback follows the engine: the time the pusher spent on each of the last frames gives the
// pace the engine takes frames at when it is kept busy, and the playback rate is that pace (at
// most the chosen speed), a little faster while fewer than PLAY_BACKLOG frames wait and a
// little slower while more do. So a few frames always wait and the next push leaves as soon as
// the last one settles. The pushes go on while the player seeks back or starts again, from the
// frames already copied; at the most the player pauses until the queue is down to half.
const PLAY_QUEUE_MAX = 12;
const PLAY_QUEUE_RESUME = PLAY_QUEUE_MAX / 2;
const PLAY_BACKLOG = 4;
// Rate share per frame of backlog off the aim, and its bounds: an empty queue fills in a few
// frames, so that a seek back or a restart of the player leaves the engine frames to take.
const BACKLOG_GAIN = 0.15;
const BACKLOG_MIN = 0.6;
const BACKLOG_MAX = 1.6;
// The engine's pace: the pusher's time on this many last frames, once it has this many.
const PUSH_PACE_FRAMES = 8;
const PUSH_PACE_MIN = 4;
// No presented frame for this long while playing: the player is taken as stalled and the rest
// of the file goes by seeks.
const PLAY_STALL_MS = 4000;
// A gap (the player presented frames faster than the page took them) is fetched back by a seek.
// A lone gap is the page held up once (a busy machine) and changes no speed; a gap within
// GAP_NEAR frames of the last one says the page cannot take frames as fast as they come (a high
// speed): the speed is then held to this share of the rate it played at, never below ×0.25, and
// climbs back a step after each run of frames without one. The engine's pace is a ceiling of
// its own: gaps only say how fast the page can take presented frames.
const GAP_NEAR = 8;
const GAP_SLOWDOWN = 0.85;
const GAP_RECOVERY_FRAMES = 4;
const GAP_RECOVERY = 1.1;
const MIN_PLAY_RATE = 0.25;
// Frames presented at this rate at most after each start of the playback, from where the rate
// climbs back to the pace by this factor per frame.
const WARM_FRAMES = 2;
const WARM_RATE = 0.5;
const RAMP_UP = 1.15;
let playCap = Infinity;
let lastApplied = 0;

// The playback rate of the running play pump: the chosen speed, lowered by the engine's pace
// and the gaps it met.
export function playRate() {
  return Math.max(MIN_PLAY_RATE, Math.min(readRate(), playCap, lastApplied > 0 ? lastApplied : Infinity));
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
  // Frame `next` must come by a seek: a gap, a copy of the wrong frame.
  let needSeek = false;
  let seeking = false;
  let stalled = false;
  let ended = false;
  let handle = 0;
  let lastFrameAt = 0;
  let pushing = false;
  let warm = 0;
  let applied = MIN_PLAY_RATE;
  let clean = 0;
  let lastGapAt = -Infinity;
  // Counts the restarts from an earlier frame, so a seek that began before one is not queued.
  let epoch = 0;
  // The pusher's time on each of the last frames (ms): from the later of the previous push's end
  // and the frame's copy being ready, to its push's end.
  const cycles = [];
  let lastPushEnd = 0;
  const enginePace = () => {
    if (cycles.length < PUSH_PACE_MIN) return 0;
    const mean = cycles.reduce((a, b) => a + b, 0) / cycles.length;
    return mean > 0 ? 1000 / mean / fps : 0;
  };
  const backlog = () => queue.length + (pushing ? 1 : 0);
  // The rate the playback aims at now, from the frames waiting besides the one in flight.
  const aim = () => {
    let want = Math.min(readRate(), playCap);
    const pace = enginePace();
    if (pace > 0) {
      const k = Math.min(BACKLOG_MAX, Math.max(BACKLOG_MIN, 1 + BACKLOG_GAIN * (PLAY_BACKLOG - queue.length)));
      want = Math.min(want, pace * k);
    }
    return Math.max(MIN_PLAY_RATE, want);
  };
  const apply = (rate) => {
    applied = rate;
    lastApplied = rate;
    if (Math.abs(applied - v.playbackRate) > 0.02 * applied) v.playbackRate = applied;
  };
  playCap = Infinity;
  lastApplied = 0;
  let wakers = [];
  const signal = () => {
    const all = wakers;
    wakers = [];
    for (const f of all) f();
  };
  const waitSignal = (ms) => Promise.race([new Promise((r) => { wakers.push(r); }), sleep(ms)]);
  const buffer = () => free.pop() || new Uint8Array(w * h);
  const hold = () => {
    playing = false;
    if (handle && typeof v.cancelVideoFrameCallback === 'function') v.cancelVideoFrameCallback(handle);
    handle = 0;
    v.pause();
  };
  // Frame 0's timestamp (µs) as the copies tell it: the origin of the checks below.
  let stampBase = NaN;
  // Frame i and those queued after it are taken again, from a seek to frame i on.
  const refetch = (i) => {
    pumpStats.refetched++;
    epoch++;
    // Their buffers come back here once their copies end, and nowhere else.
    for (let k = queue.length - 1; k >= 0; k--) {
      if (queue[k].i < i) continue;
      const later = queue.splice(k, 1)[0];
      later.dropped = true;
      later.luma.then((l) => { if (l) free.push(l); });
    }
    hold();
    heldForQueue = false;
    next = i;
    needSeek = true;
    signal();
  };
  // Copies frame i from the element as it stands and queues it; the copy starts at once.
  const take = (i, check = true) => {
    const tMs = i * stepMs;
    const item = { i, tMs, bad: false, dropped: false, readyAt: 0 };
    // The frame copied while playing must be frame i: a player that moved on meanwhile gave a
    // later one. A frame reached by a seek is the one sought.
    const seen = { wrong: () => check && Number.isFinite(seen.timestamp) && Number.isFinite(stampBase)
      && Math.round(((seen.timestamp - stampBase) / 1e6) * fps) !== i };
    item.seen = seen;
    item.luma = grabLuma(v, tMs, buffer(), seen).then((l) => {
      item.readyAt = performance.now();
      if (l && !item.dropped && seen.wrong()) {
        item.bad = true;
        refetch(i);
      }
      return l;
    });
    queue.push(item);
    signal();
    return seen;
  };
  const onFrame = (_now, meta) => {
    handle = 0;
    if (!alive() || !playing) return;
    lastFrameAt = performance.now();
    const i = Math.round((num(meta && meta.mediaTime, v.currentTime) - base) * fps);
    if (i > next && next < frames) {
      // Frames went by without a callback: fetched back by a seek, and the speed is held below
      // the one that outran the page.
      pumpStats.gaps++;
      pumpStats.gapAt.push(next);
      if (next - lastGapAt <= GAP_NEAR) {
        playCap = Math.max(MIN_PLAY_RATE, Math.min(readRate(), playCap, applied) * GAP_SLOWDOWN);
        clean = 0;
      }
      lastGapAt = next;
      needSeek = true;
      hold();
      signal();
      return;
    }
    if (i === next && next < frames) {
      take(next++);
      if (++clean >= GAP_RECOVERY_FRAMES && Number.isFinite(playCap)) {
        clean = 0;
        playCap = playCap * GAP_RECOVERY > readRate() ? Infinity : playCap * GAP_RECOVERY;
      }
      if (backlog() >= PLAY_QUEUE_MAX) {
        heldForQueue = true;
        pumpStats.holds++;
        hold();
        return;
      }
      // After a start the rate climbs to the aim a step per frame: a jump in rate makes the
      // player hurry its next frames as a start does.
      if (warm > 0) {
        warm--;
        apply(Math.min(applied, aim()));
      } else apply(Math.min(aim(), applied * RAMP_UP));
    }
    handle = v.requestVideoFrameCallback(onFrame);
  };
  const play = () => {
    if (ended || stalled || next >= frames || !alive()) return;
    playing = true;
    lastFrameAt = performance.now();
    // A player that starts presents its first frame at once, and the next one may follow within
    // the same display refresh: the first frames go slower.
    warm = WARM_FRAMES;
    applied = Math.min(aim(), WARM_RATE);
    v.playbackRate = applied;
    handle = v.requestVideoFrameCallback(onFrame);
    v.play().catch(() => {
      // A refused play is a stalled player: seeks take over.
      stalled = true;
      playing = false;
      signal();
    });
  };
  // Frame i by a seek, queued at once: "taken", "again" when a restart from an earlier frame
  // came meanwhile (this frame then comes again in its turn), or null when the pump must stop.
  const seekTake = async (i) => {
    const at = epoch;
    seeking = true;
    const ok = await seekFrame(v, (i + 0.5) / fps);
    seeking = false;
    if (!alive()) return null;
    if (!ok) {
      playerLost(v);
      return null;
    }
    if (at !== epoch || i !== next) return 'again';
    const seen = take(i, false);
    if (i === 0) stampBase = seen.timestamp;
    next = i + 1;
    return 'taken';
  };
  v.onended = () => {
    ended = true;
    playing = false;
    signal();
  };
  v.playbackRate = WARM_RATE;
  // Frame 0 is already shown by a paused player, so the playback would present frame 1 first:
  // it is taken by a seek, which also tells the media time the file starts at.
  if ((await seekTake(0)) !== 'taken') return;
  if (Number.isFinite(seekMediaTime) && seekMediaTime < 1.5 / fps) base = seekMediaTime;
  // The player's side: the playback, and the seeks that fetch back what it went past, while
  // the loop below pushes what was copied.
  let allPushed = false;
  (async () => {
    for (;;) {
      if (!alive() || allPushed) return;
      // Every frame taken: a copy still under way may yet prove to be a later frame and send the
      // playback back to it, so this side waits until the last push.
      if (next >= frames) {
        await waitSignal(250);
        continue;
      }
      if ((needSeek || stalled || ended) && backlog() < PLAY_QUEUE_MAX) {
        const got = await seekTake(next);
        if (!got) return;
        if (got === 'taken' && needSeek) {
          needSeek = false;
          play();
        }
        continue;
      }
      if (!playing && !heldForQueue && !needSeek) play();
      await waitSignal(250);
      if (playing && performance.now() - lastFrameAt > PLAY_STALL_MS) {
        stalled = true;
        hold();
      }
    }
  })();
  for (;;) {
    if (!alive()) return;
    if (queue.length) {
      const item = queue[0];
      const luma = await item.luma;
      if (!alive()) return;
      if (queue[0] === item) queue.shift();
      if (item.bad || item.dropped) continue;
      if (!luma) return;
      S.videoPushPending = true;
      pushing = true;
      const from = Math.max(lastPushEnd, item.readyAt);
      if (lastPushEnd > 0) pumpStats.waitMs += from - lastPushEnd;
      const pushed = await sendLuma(luma, item.tMs);
      pushing = false;
      S.videoPushPending = false;
      lastPushEnd = performance.now();
      cycles.push(lastPushEnd - from);
      if (cycles.length > PUSH_PACE_FRAMES) cycles.shift();
      free.push(luma);
      hudSoon();
      if (!pushed) {
        playOnAfterFailure(v);
        return;
      }
      if (playing) apply(Math.min(applied, aim()));
      if (heldForQueue && backlog() <= PLAY_QUEUE_RESUME && !needSeek && !stalled && alive()) {
        heldForQueue = false;
        play();
      }
      signal();
      continue;
    }
    if (next >= frames && !seeking) break;
    await waitSignal(250);
  }
  allPushed = true;
  signal();
  if (!alive()) return;
  pumpStats.rate = Math.round(applied * 100) / 100;
  hold();
  if (stalled) pumpStats.mode = 'seek';
  finishAnalysis();
}

// The HUD and the overlay after a push, drawn once the next push has left: the engine does not
// wait for the page's drawing.
let hudPending = false;
function hudSoon() {
  if (hudPending) return;
  hudPending = true;
  setTimeout(() => {
    hudPending = false;
    updateVideoHud();
    drawVideoOverlay();
  }, 0);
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
