// The progress overlay of a long call: its phase and elapsed time, the engine's stage times, a
// count and a cancel button.
import { L } from './lang.js';
import { $, setText } from './wiring.js';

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
