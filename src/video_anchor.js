// Anchoring a video to the stars: one or two solved kept frames, every track turned into dated
// sky positions, and an orbit test on satellite-like tracks.
import { L, nativeText } from './lang.js';
import { invoke } from './calls.js';
import { formatError } from './errors.js';
import { fromLocalInput, fx, num, toLocalInput } from './format.js';
import { getStationGps } from './gps.js';
import { logEvent } from './journal.js';
import { $, setText } from './wiring.js';
import { getAnalysisParams, readFovDeg } from './state.js';
import { loadGeneration, videoState } from './video_state.js';
import { eventPoints } from './video_classes.js';
import { renderVideoResults } from './video_results.js';

const S = videoState;

function setAnchorStatus(text) {
  setText('video-anchor-status', text);
}

/** Plate-solves one kept frame; a failed call counts as an unsolved field with its message. */
export async function solveVideoFrame(frame, fov, gps, tAbsMs) {
  const r = S.videoReport || {};
  // The stack, where the engine anchors on it, is detected with the threshold its case gets.
  const headers = { w: String(num(r.width, S.videoProcW)), h: String(num(r.height, S.videoProcH)), fov: String(fov), 't-unix-ms': String(Math.round(tAbsMs)),
    'k-sigma': String(getAnalysisParams().kSigma) };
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
