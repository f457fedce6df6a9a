// The simulation lab (view "lab"): presets, the frame pump and animation loop, the HUD and
// the rotation curve, cameras and cinema, the rogue injection and its hunt with the detector,
// and the PNG screenshot. The renderer module is loaded at the first preset. Dynamic texts
// come as French and English pairs; the device names and preset texts come from cosmos_init.
import { invoke } from './calls.js';
import { formatError } from './errors.js';
import { enCount, frCount } from './format.js';
import { logEvent } from './journal.js';
import { L, nativeText } from './lang.js';
import { $, setText } from './wiring.js';

let cosmos = null;
let cosmosInfo = null;
let cosmosRunning = false;
let cosmosPending = false;
let cosmosSteps = 4;
let cosmosDt = 1.0;
let cosmosRafId = null;
let cosmosHuntScore = 0;
let frameCount = 0;
let fpsTime = 0;
let cosmosFps = 0;

const frInt = (v) => Math.round(Number(v) || 0).toLocaleString('fr-FR');

// The buttons that act on a loaded scene: disabled, under a hint, until the first preset.
const SCENE_BUTTONS = ['btn-cosmos-run', 'btn-cosmos-cam', 'btn-cosmos-cinema', 'btn-cosmos-reset-cam', 'btn-cosmos-rogue', 'btn-cosmos-observe', 'btn-cosmos-shot'];

function enableSceneButtons() {
  for (const id of SCENE_BUTTONS) {
    const b = $(id);
    if (b) b.disabled = false;
  }
  $('cosmos-need-preset')?.classList.add('hidden');
}

// The simulation's device as cosmos_init names it: "GPU" or the CPU pool's own name.
const onGpu = (info) => !!info && /^GPU\b/.test(String(info.gpu || ''));
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** "<v> Myr" below 1000 Myr, "<v/1000 with two decimals> Gyr" from there on. */
export function formatCosmicTime(myr) {
  const v = Number(myr) || 0;
  if (v < 1000) return `${v.toFixed(0)} Myr`;
  return `${(v / 1000).toFixed(2)} Gyr`;
}

function labHidden() {
  const panel = $('cosmos-panel');
  return !panel || panel.classList.contains('hidden') || document.hidden;
}

function setCosmosRunning(on) {
  cosmosRunning = !!on;
  const b = $('btn-cosmos-run');
  if (b) {
    b.textContent = cosmosRunning ? 'Pause' : L('Reprendre', 'Resume');
    b.classList.toggle('live', cosmosRunning);
  }
}

function toggleCosmosRun() {
  if (!cosmosInfo) return;
  setCosmosRunning(!cosmosRunning);
}

// The buffer the frames are read into, one after the other: setFrame takes what it needs
// from a frame (the GPU upload, the decoded points) before the next one arrives.
const cosmosFrameBuffer = {};

// One cosmos_frame at a time; while it is in flight the loop renders the last frame again.
async function pumpCosmosFrame(force = false) {
  if (cosmosPending || !cosmosInfo || !cosmos) return;
  if (!cosmosRunning && !force) return;
  cosmosPending = true;
  try {
    const frame = await invoke('cosmos_frame', { steps: cosmosRunning ? cosmosSteps : 0, dt: cosmosDt }, { reuse: cosmosFrameBuffer });
    cosmos.setFrame(frame);
  } catch (e) {
    setCosmosRunning(false);
    logEvent(L('Cosmos frame : ', 'Cosmos frame: ') + formatError(e), false, true);
  } finally {
    cosmosPending = false;
  }
}

function cosmosLoop() {
  cosmosRafId = requestAnimationFrame(cosmosLoop);
  if (!cosmos || labHidden()) return;
  pumpCosmosFrame();
  if (cosmos.hasFrame()) {
    cosmos.render();
    frameCount += 1;
    const now = performance.now();
    if (now - fpsTime > 800) {
      cosmosFps = Math.round((frameCount * 1000) / (now - fpsTime));
      frameCount = 0;
      fpsTime = now;
    }
  }
  updateCosmosHud();
}

function updateCosmosHud() {
  if (!cosmos) return;
  const s = cosmos.state;
  setText('cosmos-n', frInt(s.n));
  setText('cosmos-time', formatCosmicTime(s.timeMyr));
  setText('cosmos-kernel', `${(Number(s.kernelMs) || 0).toFixed(1)} ms`);
  setText('cosmos-fps', `${cosmosFps} fps`);
  drawCosmosRotationCurve();
}

function drawCosmosRotationCurve() {
  if (!cosmos || !cosmosInfo || cosmosInfo.mode !== 'analytic') return;
  const cv = $('cosmos-rc-canvas');
  const ctx = cv && cv.getContext('2d');
  if (!ctx) return;
  const w = cv.width;
  const h = cv.height;
  const s = cosmos.state;
  const top = 320;
  const yOf = (v) => h - 12 - (v / top) * (h - 20);
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = 'rgba(6,10,24,0.85)';
  ctx.fillRect(0, 0, w, h);
  ctx.font = '9px sans-serif';
  for (const v of [100, 200, 300]) {
    const y = yOf(v);
    ctx.strokeStyle = 'rgba(125,211,252,0.18)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(24, y);
    ctx.lineTo(w - 4, y);
    ctx.stroke();
    ctx.fillStyle = 'rgba(148,163,184,0.8)';
    ctx.fillText(String(v), 2, y + 3);
  }
  ctx.fillText(`${(Number(s.rcRmax) || 0).toFixed(0)} kpc`, w - 34, h - 2);
  ctx.strokeStyle = '#7dd3fc';
  ctx.lineWidth = 1.6;
  ctx.beginPath();
  let started = false;
  s.rc.forEach((v, b) => {
    if (!(v > 0)) return;
    const x = 24 + (b / 64) * (w - 28);
    const y = yOf(Math.min(v, top));
    if (started) ctx.lineTo(x, y);
    else ctx.moveTo(x, y);
    started = true;
  });
  ctx.stroke();
}

function bindCosmosControls() {
  const s = cosmos.state;
  $('cosmos-steps')?.addEventListener('input', (e) => { cosmosSteps = parseInt(e.target.value, 10) || 1; });
  $('cosmos-color')?.addEventListener('change', (e) => { s.colorMode = parseInt(e.target.value, 10) || 0; });
  $('cosmos-bloom')?.addEventListener('input', (e) => { s.bloomAmt = Number(e.target.value) || 0; });
  $('cosmos-psize')?.addEventListener('input', (e) => { s.pointSize = Number(e.target.value) || 0; });
  $('cosmos-persist')?.addEventListener('change', (e) => { s.persistence = !!e.target.checked; });
  $('cosmos-stage')?.addEventListener('dblclick', () => { if (s.cinema) toggleCosmosCinema(); });
}

const presetDistance = (key) => (key === 'cluster' ? 1.4 : 2.2);

async function ensureRenderer() {
  if (!cosmos) {
    const mod = await import('./cosmos.js');
    cosmos = mod.createCosmosRenderer($('cosmos-canvas'));
    bindCosmosControls();
  }
}

// Shows the scene that `info` (the reply of cosmos_init) describes and starts the loop; the
// scene itself lives in the program, so a page reloaded for its language finds it as it was.
async function showScene(info, preset, { running = true, hunt = 0 } = {}) {
  cosmosInfo = info;
  cosmosDt = info.dt_default;
  cosmosSteps = info.steps_default;
  const steps = $('cosmos-steps');
  if (steps) steps.value = String(info.steps_default);
  cosmosHuntScore = hunt;
  setText('cosmos-hunt', String(hunt));
  const title = nativeText(info.name);
  setText('cosmos-title', title);
  setText('cosmos-desc', nativeText(info.description));
  // `n` is the count that runs (a device may hold fewer than asked: the exact cluster on the CPU).
  setText('cosmos-caption', `${title} — ${frInt(info.n)} ${L('particules', 'particles')} • ${nativeText(info.gpu)}`);
  setText('cosmos-kernel-label', onGpu(info) ? L('Kernels GPU', 'GPU kernels') : L('Calcul CPU', 'CPU compute'));
  if (!onGpu(info)) setText('cosmos-kicker', L('Orbesca — N-corps sur le CPU, physique réelle', 'Orbesca — N-body on the CPU, real physics'));
  enableSceneButtons();
  $('cosmos-rc')?.classList.toggle('hidden', info.mode !== 'analytic');
  document.querySelectorAll('[data-preset]').forEach((b) => {
    b.classList.toggle('primary', b.getAttribute('data-preset') === preset);
  });
  cosmos.resetCamera(presetDistance(preset));
  setCosmosRunning(running);
  await pumpCosmosFrame(true);
  if (cosmosRafId === null) {
    fpsTime = performance.now();
    cosmosRafId = requestAnimationFrame(cosmosLoop);
  }
  return title;
}

async function initCosmos(preset) {
  try {
    await ensureRenderer();
    // Until a first preset names the device, the caption does not claim a GPU.
    setText('cosmos-caption', onGpu(cosmosInfo) ? 'Initialisation GPU…' : L('Initialisation…', 'Initialising…'));
    const nParticles = parseInt($('cosmos-nsel')?.value || '300000', 10) || 300000;
    const info = await invoke('cosmos_init', { preset, nParticles });
    const title = await showScene(info, preset);
    logEvent(L(`Cosmos : ${info.name} — ${frInt(info.n)} particules (mode ${info.mode}).`, `Cosmos: ${title} — ${frInt(info.n)} particles (mode ${info.mode}).`));
  } catch (e) {
    setText('cosmos-caption', L('Erreur : ', 'Error: ') + formatError(e));
    logEvent(L('Cosmos init : ', 'Cosmos init: ') + formatError(e), false, true);
  }
}

/** The lab's scene as a reload must find it again: null before the first preset. */
export function labSnapshot() {
  if (!cosmosInfo) return null;
  return { info: cosmosInfo, preset: cosmosInfo.preset, running: cosmosRunning, hunt: cosmosHuntScore };
}

/** Shows again the scene of a snapshot, without making a new one: the program still runs it. */
export async function restoreLab(snap) {
  if (!snap || !snap.info) return;
  try {
    await ensureRenderer();
    await showScene(snap.info, snap.preset, { running: !!snap.running, hunt: Number(snap.hunt) || 0 });
  } catch (e) {
    setText('cosmos-caption', L('Erreur : ', 'Error: ') + formatError(e));
  }
}

function toggleCosmosCinema() {
  if (!cosmos) return;
  const s = cosmos.state;
  s.cinema = !s.cinema;
  if (s.cinema) {
    s.camMode = 'orbit';
    s.cinemaBase = s.dist;
    setText('btn-cosmos-cam', L('Caméra embarquée', 'On-board camera'));
  }
  $('cosmos-panel')?.classList.toggle('cinema', s.cinema);
  setText('btn-cosmos-cinema', s.cinema ? L('Quitter le cinéma', 'Leave cinema') : L('Mode cinéma', 'Cinema mode'));
  setText('cosmos-caption', s.cinema
    ? L('Mode cinéma — travelling automatique. Échap ou « Quitter le cinéma » pour revenir.', 'Cinema mode — automatic tracking shot. Escape or "Leave cinema" to come back.')
    : L('Mode studio.', 'Studio mode.'));
}

function toggleCosmosCamera() {
  if (!cosmos) return;
  const s = cosmos.state;
  s.camMode = s.camMode === 'orbit' ? 'ride' : 'orbit';
  const ride = s.camMode === 'ride';
  setText('btn-cosmos-cam', ride ? L('Caméra orbitale', 'Orbital camera') : L('Caméra embarquée', 'On-board camera'));
  setText('cosmos-caption', ride
    ? L('Caméra embarquée sur une étoile du disque — glisse la souris pour regarder autour de toi.', 'Camera riding a disk star — drag the mouse to look around.')
    : L('Caméra orbitale — glisser pour tourner, molette pour zoomer.', 'Orbital camera — drag to turn, wheel to zoom.'));
}

function resetCosmosCamera() {
  if (!cosmos) return;
  cosmos.state.camMode = 'orbit';
  setText('btn-cosmos-cam', L('Caméra embarquée', 'On-board camera'));
  cosmos.resetCamera(presetDistance(cosmosInfo && cosmosInfo.preset));
}

async function injectCosmosRogue() {
  if (!cosmosInfo) return;
  const raw = $('cosmos-rogue-speed')?.value;
  const speed = Number(raw === undefined || raw === '' ? '900' : raw);
  try {
    await invoke('cosmos_inject_rogue', { speedKms: speed });
    await pumpCosmosFrame(true);
    const v = speed.toFixed(0);
    setText('cosmos-caption', L(`Objet rogue injecté à ${v} km/s (trace rouge). Traque-le : « Observer avec le détecteur ».`, `Rogue object injected at ${v} km/s (red trail). Hunt it: "Observe with the detector".`));
    logEvent(L(`Cosmos : rogue injecté à ${v} km/s.`, `Cosmos: rogue injected at ${v} km/s.`));
  } catch (e) {
    logEvent(L('Cosmos rogue : ', 'Cosmos rogue: ') + formatError(e), false, true);
  }
}

async function observeCosmos() {
  if (!cosmosInfo) return;
  try {
    const r = await invoke('cosmos_observe', { frameW: 512, frameH: 512, threshold: 0.9 });
    const s = num(r.anomaly_score).toFixed(2);
    const d = Array.isArray(r.detections) ? r.detections.length : 0;
    const t = num(r.processing_time_ms).toFixed(1);
    if (r.rogue_found === true) {
      cosmosHuntScore += Math.max(1, Math.round(num(r.anomaly_score) * 10));
      setText('cosmos-hunt', String(cosmosHuntScore));
      setText('cosmos-caption', L(`🎯 Signal isolé traqué — score ${s}, ${frCount(d, 'détection', 'détections')} en ${t} ms.`, `🎯 Isolated signal tracked — score ${s}, ${enCount(d, 'detection', 'detections')} in ${t} ms.`));
    } else {
      setText('cosmos-caption', L(`Observation : ${frCount(d, 'détection', 'détections')}, score ${s}. ${r.note ?? ''}`, `Observation: ${enCount(d, 'detection', 'detections')}, score ${s}. ${r.note ?? ''}`));
    }
    logEvent(L(`Chasse cosmos : score ${s}, ${num(r.hot_pixels)} sources, ${t} ms (Lumivard).`, `Cosmos hunt: score ${s}, ${num(r.hot_pixels)} sources, ${t} ms (Lumivard).`));
  } catch (e) {
    logEvent(L('Cosmos observe : ', 'Cosmos observe: ') + formatError(e), false, true);
  }
}

function screenshotCosmos() {
  if (!cosmos || !cosmos.hasFrame()) return;
  const url = cosmos.screenshot();
  const a = document.createElement('a');
  a.href = url;
  a.download = `halvorn-cosmos-${Date.now()}.png`;
  document.body.appendChild(a);
  a.click();
  a.remove();
  logEvent(L('Cosmos : screenshot PNG exporté.', 'Cosmos: PNG screenshot exported.'));
}

/** Wires the lab's buttons and the Escape key (cinema off). */
export function attachLabButtons(attach) {
  document.querySelectorAll('[data-preset]').forEach((b) => {
    attach(b.id, () => initCosmos(b.getAttribute('data-preset')));
  });
  attach('btn-cosmos-run', toggleCosmosRun);
  attach('btn-cosmos-cam', toggleCosmosCamera);
  attach('btn-cosmos-cinema', toggleCosmosCinema);
  attach('btn-cosmos-reset-cam', resetCosmosCamera);
  attach('btn-cosmos-rogue', injectCosmosRogue);
  attach('btn-cosmos-observe', observeCosmos);
  attach('btn-cosmos-shot', screenshotCosmos);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && cosmos && cosmos.state.cinema) toggleCosmosCinema();
  });
}

/** For tests and the benchmark: the renderer and the lab's state, read-only. */
export function labProbe() {
  return {
    renderer: cosmos,
    info: cosmosInfo,
    running: cosmosRunning,
    pending: cosmosPending,
    steps: cosmosSteps,
    dt: cosmosDt,
    hunt: cosmosHuntScore,
    fps: cosmosFps,
  };
}
