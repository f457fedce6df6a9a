// Analysis home: engine badge and one-time engine start, detection settings, single image,
// folder batch with its CSV, example sky, training quiz and camera profiles (field of view
// measured on the stars, degrees).
import { invoke } from './calls.js';
import { openDialog, saveTextWithDialog } from './dialogs.js';
import { formatError, userError } from './errors.js';
import { basename, enCount, fmtMs, frCount } from './format.js';
import { logEvent, reportError } from './journal.js';
import { L, nativeText, verdictText } from './lang.js';
import { DEMO_VARIANTS_EN } from './lang-en.js';
import {
  progressCall, setProgressCancel, setProgressCount, setProgressPhase, setProgressSub,
  showProgress, showProgressStages,
} from './progress.js';
import { storageGet, storageSet } from './storage.js';
import { $, focusNew, runWithBusy, setText, switchView } from './wiring.js';
import {
  addCase, openCase, caseChanged, ensureEngineInit, getAnalysisParams, readProfiles, on, IMAGE_EXTENSIONS,
} from './state.js';
import { normalizePastedPath } from './paths.js';

export { getAnalysisParams, ensureEngineInit, IMAGE_EXTENSIONS };
const QUIZ_KEY = 'hc_quiz_v1';

let batchResults = [];
let batchRunning = false;
let quizActive = false;
let quizExpected = null;

// ---- settings and engine --------------------------------------------------------------------

export function bindParamLabels() {
  const k = $('param-ksigma');
  const p = $('param-psf');
  const show = () => {
    if (k) setText('ksigma-val', Number(k.value).toFixed(1) + 'σ');
    if (p) setText('psf-val', Number(p.value).toFixed(1) + ' px');
  };
  k?.addEventListener('input', show);
  p?.addEventListener('input', show);
  show();
}

function setBadge(text, cpu) {
  const b = $('engine-badge');
  if (!b) return;
  b.textContent = text;
  b.classList.toggle('cpu', cpu);
}

export async function updateEngineBadge() {
  try {
    const status = String(await invoke('get_cuda_status', {}));
    if (status.includes('CUDA visible')) {
      const m = status.match(/GPU #0: ([^\n\r]*)/);
      setBadge('CUDA — ' + (m ? m[1].trim() : ''), false);
    } else {
      setBadge(L('CPU multi-thread (pas de GPU CUDA)', 'Multi-threaded CPU (no CUDA GPU)'), true);
    }
  } catch (_) {
    setBadge(L('Moteur : statut indisponible', 'Engine: status unavailable'), true);
  }
}

on('engine-ready', (reply) => {
  if (String(reply).includes('CUDA prêt')) setBadge(nativeText(String(reply)).replace('Lumivard ', ''), false);
});

function engineName(report) {
  return report?.engine?.kind === 'cuda' ? 'CUDA' : 'CPU';
}

// ---- single image ---------------------------------------------------------------------------

let singleRunning = false; // one analysis per click or key press while one runs

export async function pickAndAnalyze() {
  let path;
  try {
    path = await openDialog({ filters: [{ name: L('Images ciel', 'Sky images'), extensions: IMAGE_EXTENSIONS }] });
  } catch (e) {
    reportError(L('Sélection fichier : ', 'File selection: '), e);
    return;
  }
  if (!path) return;
  if (Array.isArray(path)) path = path[0];
  const input = $('input-image-path');
  if (input) input.value = path;
  await runAnalysis(path);
}

/** Runs one analysis flow unless one is already running; answers its result or null. */
async function single(flow) {
  if (singleRunning) return null;
  singleRunning = true;
  try {
    return await flow();
  } finally {
    singleRunning = false;
  }
}

// The analysis reply is drawn before the overlay goes: the phases say so, with the engine's
// stage times as soon as the reply is in.
async function analyzeInto(command, args, extra) {
  setProgressPhase('engine');
  await ensureEngineInit();
  const report = await invoke(command, args, { onPhase: progressCall });
  showProgressStages(report);
  setProgressPhase('drawing');
  const c = addCase(report, extra);
  await openCase(c);
  switchView('analyse');
  // The case just opened is where the keyboard goes on.
  focusNew('studio-source-name');
  return { report, c };
}

export function runAnalysis(path) {
  return single(async () => {
    endQuizUI();
    const p = typeof path === 'string' ? path.trim() : '';
    if (!p) {
      logEvent(L("Aucun chemin d'image fourni.", 'No image path given.'), false, true);
      return null;
    }
    const name = basename(p);
    showProgress(true, name);
    try {
      const { report, c } = await analyzeInto('analyze_real_image', { path: p, ...getAnalysisParams() });
      const label = verdictText(report);
      logEvent(`${L('Analyse', 'Analysis')} ${name}${L(' : ', ': ')}${label} (${fmtMs(report?.engine?.total_ms)}, ${engineName(report)})`,
        report?.verdict?.code === 'candidat');
      return c;
    } catch (e) {
      reportError(L('Analyse impossible : ', 'Analysis failed: '), e, { alert: true });
      return null;
    } finally {
      showProgress(false);
    }
  });
}

/** Analyses the typed path after reading it as people paste it; says what is wrong first. */
export function analyzeTypedPath() {
  const input = $('input-image-path');
  const raw = input ? input.value : '';
  const n = normalizePastedPath(raw);
  showPathMessage(n.path ? n.error || '' : '');
  if (!n.path) return runAnalysis(''); // the journal says that no path was given
  if (n.error) {
    logEvent(L('Analyse impossible : ', 'Analysis failed: ') + n.error, false, true);
    return Promise.resolve(null);
  }
  if (input && n.path !== raw) input.value = n.path;
  return runAnalysis(n.path);
}

function showPathMessage(text) {
  const m = $('path-message');
  if (!m) return;
  m.textContent = text;
  m.classList.toggle('hidden', !text);
}

// ---- folder batch ---------------------------------------------------------------------------

// The report's own class counts cover every source found; its listed sources stop at the
// listing cap, so counting them would contradict the verdict on a rich field. A report without
// counts falls back to its listed sources.
function classCounts(r) {
  const c = r && r.counts;
  const counts = {};
  if (c && typeof c === 'object') {
    for (const k of CSV_CLASSES) if (Number(c[k]) > 0) counts[k] = Number(c[k]);
    return counts;
  }
  for (const s of (r && r.sources) || []) counts[s.class] = (counts[s.class] || 0) + 1;
  return counts;
}

function sourceTotal(r) {
  const t = Number(r && r.counts && r.counts.total);
  return Number.isFinite(t) && t >= 0 ? t : ((r && r.sources) || []).length;
}

function batchAlert(e) {
  const native = formatError(e);
  const shown = userError(e);
  logEvent(L('Lot : ', 'Batch: ') + shown, false, true, shown !== native ? native : '');
  window.alert(L('Lot : ', 'Batch: ') + shown);
}

export async function runBatchAnalysis() {
  if (batchRunning) return; // a second batch would mix its rows with this one's
  let folder;
  try {
    folder = await openDialog({ directory: true, title: L("Choisir un dossier d'images du ciel", 'Pick a folder of sky images') });
  } catch (e) {
    batchAlert(e);
    return;
  }
  if (!folder) return;
  if (Array.isArray(folder)) folder = folder[0];
  let files;
  try {
    files = await invoke('list_images_dir', { path: folder });
  } catch (e) {
    batchAlert(e);
    return;
  }
  if (!Array.isArray(files) || files.length === 0) {
    window.alert(L('Aucune image (png/jpg/tiff) dans ce dossier.', 'No image (png/jpg/tiff) in this folder.'));
    return;
  }
  const n = files.length;
  if (!window.confirm(L(`Analyser ${frCount(n, 'image', 'images')} en séquence ? (100 % local)`, `Analyze ${enCount(n, 'image', 'images')} sequentially? (100% local)`))) return;
  batchRunning = true;
  let stopped = false;
  try {
    showProgress(true, L(`Lot : 0/${n}`, `Batch: 0/${n}`));
    setProgressCancel(L('Arrêter le lot', 'Stop the batch'), () => {
      stopped = true;
      setProgressCount(L('Arrêt après cette image…', 'Stopping after this image…'));
    });
    setProgressPhase('engine');
    await ensureEngineInit();
    const params = getAnalysisParams();
    batchResults = [];
    try {
      for (let i = 0; i < n && !stopped; i++) {
        const path = files[i];
        const file = basename(path);
        setProgressSub(L(`Lot : ${i + 1}/${n} — ${file}`, `Batch: ${i + 1}/${n} — ${file}`));
        if (!stopped) setProgressCount(L(`${i} ${i <= 1 ? 'terminée' : 'terminées'} sur ${n}`, `${i} of ${n} done`));
        try {
          const r = await invoke('analyze_real_image', { path, ...params }, { onPhase: progressCall });
          showProgressStages(r);
          batchResults.push({
            file, path,
            n_sources: sourceTotal(r),
            counts: classCounts(r),
            verdict: verdictText(r),
            code: r?.verdict?.code || '',
            ms: r?.engine?.total_ms || 0,
          });
        } catch (e) {
          batchResults.push({ file, path, error: formatError(e) });
        }
      }
    } finally {
      showProgress(false);
    }
    if (stopped) {
      logEvent(L(`🗂️ Lot arrêté après ${batchResults.length}/${n} ${n <= 1 ? 'image' : 'images'}.`, `🗂️ Batch stopped after ${batchResults.length}/${n} ${n === 1 ? 'image' : 'images'}.`));
    }
    const rank = (r) => (r.code === 'candidat' ? 0 : 1);
    batchResults = batchResults
      .map((r, i) => ({ r, i }))
      .sort((a, b) => rank(a.r) - rank(b.r) || (b.r.n_sources || 0) - (a.r.n_sources || 0) || a.i - b.i)
      .map((x) => x.r);
    const ok = batchResults.filter((r) => !r.error).length;
    const c = batchResults.filter((r) => r.code === 'candidat').length;
    const done = batchResults.length;
    logEvent(L(
      `🗂️ Lot terminé : ${ok}/${done} ${done <= 1 ? 'image analysée' : 'images analysées'}, ${frCount(c, 'candidat', 'candidats')} — synthèse dans le journal, export CSV disponible.`,
      `🗂️ Batch done: ${ok}/${done} ${done === 1 ? 'image' : 'images'} analyzed, ${enCount(c, 'candidate', 'candidates')} — summary in the log, CSV export available.`), c > 0);
    for (const r of batchResults.slice(0, 12)) {
      if (r.error) {
        const shown = userError(r.error);
        logEvent(`  ✗ ${r.file} : ${shown}`, false, false, shown !== r.error ? r.error : '');
      }
      else logEvent(`  ${r.code === 'candidat' ? '★' : '·'} ${r.file} — ${r.n_sources} sources · ${r.verdict}`);
    }
    await exportBatchCsv();
  } finally {
    batchRunning = false;
  }
}

const CSV_CLASSES = ['ponctuelle', 'trainee', 'pixel_chaud', 'etendue', 'a_revoir'];

// A text cell may hold neither the separator nor a line break, or the columns would shift.
function csvCell(v) {
  return String(v ?? '').replace(/;/g, ',').replace(/\r\n|\r|\n/g, ' ');
}

// Milliseconds to the tenth the page shows them with (a float's tail is noise, not precision).
function csvMs(ms) {
  const v = Number(ms);
  return Number.isFinite(v) ? v.toFixed(1) : '';
}

export function batchCsvText(rows) {
  const lines = ['fichier;sources;ponctuelle;trainee;pixel_chaud;etendue;a_revoir;verdict;duree_ms;erreur'];
  for (const r of rows) {
    if (r.error !== undefined) {
      lines.push([csvCell(r.file), '', '', '', '', '', '', '', '', csvCell(userError(r.error))].join(';'));
    } else {
      const counts = CSV_CLASSES.map((k) => (r.counts && r.counts[k] ? String(r.counts[k]) : ''));
      lines.push([csvCell(r.file), String(r.n_sources), ...counts, csvCell(r.verdict), csvMs(r.ms), ''].join(';'));
    }
  }
  return lines.join('\n');
}

export async function exportBatchCsv() {
  if (!batchResults.length) return;
  const name = 'lot-halvorn-' + new Date().toISOString().slice(0, 10) + '.csv';
  try {
    const path = await saveTextWithDialog(name, batchCsvText(batchResults), 'CSV', 'csv');
    if (path) logEvent(L('CSV du lot : ', 'Batch CSV: ') + path);
  } catch (_) {
    // the batch is in the journal; a failed save is not worth an alert
  }
}

// ---- example sky ----------------------------------------------------------------------------

function checkedVariant() {
  const r = document.querySelector('input[name="demo-variant"]:checked');
  return r ? r.value : 'satellite';
}

export function runDemoAnalysis() {
  return single(async () => {
    endQuizUI();
    const variant = checkedVariant();
    showProgress(true, L(`Ciel d'exemple — ${variant}`, `Example sky — ${DEMO_VARIANTS_EN[variant] ?? variant}`));
    try {
      const { report } = await analyzeInto('analyze_demo_sky', { variant, ...getAnalysisParams() });
      logEvent(L(`Ciel d'exemple (${variant}) : `, `Example sky (${DEMO_VARIANTS_EN[variant] ?? variant}): `) + `${verdictText(report)} (${fmtMs(report?.engine?.total_ms)}, ${engineName(report)})`,
        report?.verdict?.code === 'candidat');
      logEvent(L('Ceci est un ciel synthétique de démonstration — charge une vraie photo pour un vrai dossier.',
        'This is a synthetic demonstration sky — load a real photo for a real case file.'));
    } catch (e) {
      reportError(L('Démo impossible : ', 'Demo failed: '), e, { alert: true });
    } finally {
      showProgress(false);
    }
  });
}

// ---- training quiz --------------------------------------------------------------------------

const QUIZ_VARIANTS = ['satellite', 'calme', 'candidat'];
const QUIZ_EXPLAIN = {
  satellite: "Regarde la colonne Élong. : des sources très allongées (≫ 2) et rectilignes, c'est la signature d'un satellite ou d'un avion qui file pendant la pose. Une étoile reste ronde.",
  calme: "Toutes les sources sont ponctuelles, avec une FWHM cohérente avec la finesse des étoiles : un ciel calme. Ce n'est pas un échec — c'est un résultat, et savoir le dire est une compétence.",
  candidat: "Une source ne colle ni au profil d'une étoile, ni à une traînée franche : « à revoir ». Pas un OVNI — un point d'interrogation honnête, exactement ce que le vocabulaire prudent doit dire.",
};

const QUIZ_EXPLAIN_EN = {
  satellite: 'Look at the Elong. column: very elongated (≫ 2), straight sources are the signature of a satellite or an aircraft moving during the exposure. A star stays round.',
  calme: 'Every source is point-like, with a FWHM consistent with the sharpness of the stars: a calm sky. It is not a failure — it is a result, and being able to say so is a skill.',
  candidat: 'One source fits neither the profile of a star nor a clear trail: "to re-examine". Not a UFO — an honest question mark, exactly what careful wording must say.',
};

function readQuizScore() {
  const zero = { total: 0, correct: 0, streak: 0, best: 0 };
  try {
    const v = JSON.parse(storageGet(QUIZ_KEY) || 'null');
    if (!v || typeof v !== 'object') return zero;
    const int = (x) => (Number.isInteger(x) && x >= 0 ? x : 0);
    return { total: int(v.total), correct: int(v.correct), streak: int(v.streak), best: int(v.best) };
  } catch (_) {
    return zero;
  }
}

export function renderQuizScore() {
  const s = readQuizScore();
  setText('quiz-score', s.total === 0 ? L('Premier ciel mystère — bonne chance.', 'First mystery sky — good luck.')
    : L(`Score : ${s.correct}/${s.total} · série en cours : ${s.streak} · record : ${s.best}`,
      `Score: ${s.correct}/${s.total} · current streak: ${s.streak} · best: ${s.best}`));
}

function randomIndex(n) {
  const a = new Uint32Array(1);
  crypto.getRandomValues(a);
  return a[0] % n;
}

let quizCase = null;

export function startQuiz() {
  return single(async () => {
    quizExpected = QUIZ_VARIANTS[randomIndex(QUIZ_VARIANTS.length)];
    quizActive = false;
    showProgress(true, L('Ciel mystère…', 'Mystery sky…'));
    try {
      // The quiz sky is drawn from another seed and named without its variant: nothing on the
      // screen gives the answer away until it is given.
      setProgressPhase('engine');
      await ensureEngineInit();
      const report = await invoke('analyze_demo_sky', { variant: quizExpected, quiz: true, ...getAnalysisParams() }, { onPhase: progressCall });
      report.quiz = true;
      showProgressStages(report);
      setProgressPhase('drawing');
      const c = addCase(report, { quizPending: true });
      quizCase = c;
      quizActive = true;
      showQuizCard();
      await openCase(c);
      switchView('analyse');
      logEvent(L('Quiz : ciel mystère affiché — donne ton verdict avant de voir celui du moteur.',
        'Quiz: mystery sky shown — give your verdict before seeing the engine’s.'));
    } catch (e) {
      reportError(L('Quiz impossible : ', 'Quiz failed: '), e);
    } finally {
      showProgress(false);
    }
  });
}

function showQuizCard() {
  $('verdict-card')?.classList.add('hidden');
  $('quiz-card')?.classList.remove('hidden');
  document.querySelectorAll('#quiz-card [data-answer]').forEach((b) => {
    b.disabled = false;
    b.classList.remove('good', 'bad');
  });
  const res = $('quiz-result');
  if (res) {
    res.classList.add('hidden');
    res.textContent = '';
  }
  $('btn-quiz-next')?.classList.add('hidden');
  renderQuizScore();
}

export function answerQuiz(answer) {
  if (!quizActive) return;
  quizActive = false;
  if (quizCase) {
    quizCase.quizPending = false;
    caseChanged(quizCase);
  }
  const s = readQuizScore();
  const right = answer === quizExpected;
  s.total += 1;
  if (right) {
    s.correct += 1;
    s.streak += 1;
    if (s.best < s.streak) s.best = s.streak;
  } else {
    s.streak = 0;
  }
  storageSet(QUIZ_KEY, JSON.stringify(s));
  document.querySelectorAll('#quiz-card [data-answer]').forEach((b) => {
    b.disabled = true;
    const a = b.getAttribute('data-answer');
    if (a === quizExpected) b.classList.add('good');
    else if (a === answer) b.classList.add('bad');
  });
  const res = $('quiz-result');
  if (res) {
    res.textContent = (right ? L('✓ Bien vu. ', '✓ Well spotted. ') : L('✗ Pas cette fois. ', '✗ Not this time. ')) + L(QUIZ_EXPLAIN[quizExpected], QUIZ_EXPLAIN_EN[quizExpected]);
    res.classList.toggle('good', right);
    res.classList.toggle('bad', !right);
    res.classList.remove('hidden');
  }
  $('verdict-card')?.classList.remove('hidden');
  $('btn-quiz-next')?.classList.remove('hidden');
  renderQuizScore();
  if (right) logEvent(L(`Quiz : bonne réponse (${quizExpected}) — série de ${s.streak}.`, `Quiz: right answer (${quizExpected}) — streak of ${s.streak}.`), true);
  else logEvent(L(`Quiz : c'était « ${quizExpected} ». La série repart de zéro.`, `Quiz: it was "${quizExpected}". The streak starts again from zero.`));
}

export function endQuizUI() {
  quizActive = false;
  if (quizCase) {
    // Leaving the quiz unanswered reveals the sky's name too.
    quizCase.quizPending = false;
    caseChanged(quizCase);
    quizCase = null;
  }
  $('quiz-card')?.classList.add('hidden');
  $('verdict-card')?.classList.remove('hidden');
}

export function initQuiz() {
  document.querySelectorAll('#quiz-card [data-answer]').forEach((b) => {
    b.addEventListener('click', () => answerQuiz(b.getAttribute('data-answer')));
  });
  renderQuizScore();
}

// ---- camera profiles ------------------------------------------------------------------------

export function injectProfileOptions() {
  const profiles = readProfiles();
  for (const id of ['solve-fov', 'video-fov']) {
    const sel = $(id);
    if (!sel) continue;
    sel.querySelectorAll('option[data-profile]').forEach((o) => o.remove());
    for (const p of profiles) {
      const fov = Number(p.fov_x_deg);
      if (!Number.isFinite(fov)) continue;
      const o = document.createElement('option');
      o.value = 'profile:' + fov.toFixed(2);
      o.setAttribute('data-profile', '1');
      o.textContent = `📷 ${p.name} — ${fov.toFixed(1)}° ${L('mesuré', 'measured')}`;
      sel.appendChild(o);
    }
  }
}

on('profiles-changed', () => injectProfileOptions());

// ---- wiring ---------------------------------------------------------------------------------

export function attachAnalysisButtons(attach) {
  on('analyze-photo', (path) => runAnalysis(path));
  const gen = L('Génération…', 'Generating…');
  attach('btn-pick-image', () => runWithBusy('btn-pick-image', L('Sélection…', 'Selecting…'), pickAndAnalyze));
  attach('btn-demo-sky', () => runWithBusy('btn-demo-sky', gen, runDemoAnalysis));
  attach('btn-analyze-path', () => runWithBusy('btn-analyze-path', L('Analyse…', 'Analyzing…'), analyzeTypedPath));
  attach('btn-batch', () => runBatchAnalysis());
  attach('btn-quiz-start', () => runWithBusy('btn-quiz-start', gen, startQuiz));
  attach('btn-quiz-next', () => runWithBusy('btn-quiz-next', gen, startQuiz));
  $('input-image-path')?.addEventListener('keydown', (e) => {
    // A held or repeated Enter starts nothing more while an analysis runs.
    if (e.key === 'Enter' && !e.repeat) analyzeTypedPath();
  });
  $('input-image-path')?.addEventListener('input', () => showPathMessage(''));
}
