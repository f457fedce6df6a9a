// Analysis home: engine badge and one-time engine start, detection settings, single image,
// folder batch with its CSV, example sky, training quiz and camera profiles (field of view
// measured on the stars, degrees).
import {
  $, L, invoke, formatError, logEvent, runWithBusy, showProgress, setProgressSub, setText, basename, fmtMs,
  hasDialogs, openDialog, saveTextWithDialog, storageGet, storageSet,
} from './shell.js';
import { addCase, openCase, showAnalyse } from './cases.js';

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp', 'fits', 'fit', 'fts'];
const PROFILES_KEY = 'hc_cam_profiles_v1';
const QUIZ_KEY = 'hc_quiz_v1';
const MAX_PROFILES = 20;

let engineReady = false;
let batchResults = [];
let batchRunning = false;
let quizActive = false;
let quizExpected = null;

// ---- settings and engine --------------------------------------------------------------------

export function getAnalysisParams() {
  const k = parseFloat($('param-ksigma')?.value);
  const p = parseFloat($('param-psf')?.value);
  return {
    kSigma: Number.isFinite(k) ? k : 5,
    psfFwhm: Number.isFinite(p) ? p : 3,
    forceCpu: $('param-engine')?.value === 'cpu',
  };
}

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

export async function ensureEngineInit() {
  if (engineReady) return;
  try {
    const reply = String(await invoke('init_cuda', {}));
    engineReady = true;
    logEvent(reply);
    if (reply.includes('CUDA prêt')) setBadge(reply.replace('Lumivard ', ''), false);
  } catch (e) {
    logEvent('Init moteur : ' + formatError(e), false, true);
  }
}

function engineName(report) {
  return report?.engine?.kind === 'cuda' ? 'CUDA' : 'CPU';
}

// ---- single image ---------------------------------------------------------------------------

export async function pickAndAnalyze() {
  let path;
  try {
    if (!(await hasDialogs())) throw 'API dialog indisponible';
    path = await openDialog({ filters: [{ name: 'Images ciel', extensions: IMAGE_EXTENSIONS }] });
  } catch (e) {
    logEvent('Sélection fichier : ' + formatError(e), false, true);
    return;
  }
  if (!path) return;
  if (Array.isArray(path)) path = path[0];
  const input = $('input-image-path');
  if (input) input.value = path;
  await runAnalysis(path);
}

export async function runAnalysis(path) {
  endQuizUI();
  const p = typeof path === 'string' ? path.trim() : '';
  if (!p) {
    logEvent('Aucun chemin d\'image fourni.', false, true);
    return null;
  }
  const name = basename(p);
  showProgress(true, name);
  try {
    await ensureEngineInit();
    const report = await invoke('analyze_real_image', { path: p, ...getAnalysisParams() });
    const c = addCase(report);
    openCase(c);
    showAnalyse();
    const label = report?.verdict?.label || '—';
    logEvent(`Analyse ${name} : ${label} (${fmtMs(report?.engine?.total_ms)}, ${engineName(report)})`,
      report?.verdict?.code === 'candidat');
    return c;
  } catch (e) {
    const msg = formatError(e);
    logEvent('Analyse impossible : ' + msg, false, true);
    window.alert('Analyse impossible :\n' + msg);
    return null;
  } finally {
    showProgress(false);
  }
}

export function analyzeTypedPath() {
  return runAnalysis($('input-image-path')?.value || '');
}

// ---- folder batch ---------------------------------------------------------------------------

function countClasses(sources) {
  const counts = {};
  for (const s of sources || []) counts[s.class] = (counts[s.class] || 0) + 1;
  return counts;
}

export async function runBatchAnalysis() {
  if (batchRunning) return; // a second batch would mix its rows with this one's
  if (!(await hasDialogs())) {
    window.alert(L('Dialogue indisponible.', 'Dialog unavailable.'));
    return;
  }
  let folder;
  try {
    folder = await openDialog({ directory: true, title: L("Choisir un dossier d'images du ciel", 'Pick a folder of sky images') });
  } catch (e) {
    window.alert(L('Lot : ', 'Batch: ') + formatError(e));
    return;
  }
  if (!folder) return;
  if (Array.isArray(folder)) folder = folder[0];
  let files;
  try {
    files = await invoke('list_images_dir', { path: folder });
  } catch (e) {
    window.alert(L('Lot : ', 'Batch: ') + formatError(e));
    return;
  }
  if (!Array.isArray(files) || files.length === 0) {
    window.alert(L('Aucune image (png/jpg/tiff) dans ce dossier.', 'No image (png/jpg/tiff) in this folder.'));
    return;
  }
  const n = files.length;
  if (!window.confirm(L(`Analyser ${n} image(s) en séquence ? (100 % local)`, `Analyze ${n} image(s) sequentially? (100% local)`))) return;
  batchRunning = true;
  try {
    await ensureEngineInit();
    const params = getAnalysisParams();
    batchResults = [];
    showProgress(true, L(`Lot : 0/${n}`, `Batch: 0/${n}`));
    try {
      for (let i = 0; i < n; i++) {
        const path = files[i];
        const file = basename(path);
        setProgressSub(L(`Lot : ${i + 1}/${n} — ${file}`, `Batch: ${i + 1}/${n} — ${file}`));
        try {
          const r = await invoke('analyze_real_image', { path, ...params });
          batchResults.push({
            file, path,
            n_sources: (r?.sources || []).length,
            counts: countClasses(r?.sources),
            verdict: r?.verdict?.label || '—',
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
    const rank = (r) => (r.code === 'candidat' ? 0 : 1);
    batchResults = batchResults
      .map((r, i) => ({ r, i }))
      .sort((a, b) => rank(a.r) - rank(b.r) || (b.r.n_sources || 0) - (a.r.n_sources || 0) || a.i - b.i)
      .map((x) => x.r);
    const ok = batchResults.filter((r) => !r.error).length;
    const c = batchResults.filter((r) => r.code === 'candidat').length;
    logEvent(L(
      `🗂️ Lot terminé : ${ok}/${n} images analysées, ${c} candidat(s) — synthèse dans le journal, export CSV disponible.`,
      `🗂️ Batch done: ${ok}/${n} images analyzed, ${c} candidate(s) — summary in the log, CSV export available.`), c > 0);
    for (const r of batchResults.slice(0, 12)) {
      if (r.error) logEvent(`  ✗ ${r.file} : ${r.error}`);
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

export function batchCsvText(rows) {
  const lines = ['fichier;sources;ponctuelle;trainee;pixel_chaud;etendue;a_revoir;verdict;duree_ms;erreur'];
  for (const r of rows) {
    if (r.error !== undefined) {
      lines.push([csvCell(r.file), '', '', '', '', '', '', '', '', csvCell(r.error)].join(';'));
    } else {
      const counts = CSV_CLASSES.map((k) => (r.counts && r.counts[k] ? String(r.counts[k]) : ''));
      lines.push([csvCell(r.file), String(r.n_sources), ...counts, csvCell(r.verdict), String(r.ms), ''].join(';'));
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

export async function runDemoAnalysis() {
  endQuizUI();
  const variant = checkedVariant();
  showProgress(true, `Ciel d'exemple — ${variant}`);
  try {
    await ensureEngineInit();
    const report = await invoke('analyze_demo_sky', { variant, ...getAnalysisParams() });
    const c = addCase(report);
    openCase(c);
    showAnalyse();
    logEvent(`Ciel d'exemple (${variant}) : ${report?.verdict?.label || '—'} (${fmtMs(report?.engine?.total_ms)}, ${engineName(report)})`,
      report?.verdict?.code === 'candidat');
    logEvent('Ceci est un ciel synthétique de démonstration — charge une vraie photo pour un vrai dossier.');
  } catch (e) {
    const msg = formatError(e);
    logEvent('Démo impossible : ' + msg, false, true);
    window.alert('Démo impossible :\n' + msg);
  } finally {
    showProgress(false);
  }
}

// ---- training quiz --------------------------------------------------------------------------

const QUIZ_VARIANTS = ['satellite', 'calme', 'candidat'];
const QUIZ_EXPLAIN = {
  satellite: "Regarde la colonne Élong. : des sources très allongées (≫ 2) et rectilignes, c'est la signature d'un satellite ou d'un avion qui file pendant la pose. Une étoile reste ronde.",
  calme: "Toutes les sources sont ponctuelles, avec une FWHM cohérente avec la finesse des étoiles : un ciel calme. Ce n'est pas un échec — c'est un résultat, et savoir le dire est une compétence.",
  candidat: "Une source ne colle ni au profil d'une étoile, ni à une traînée franche : « à revoir ». Pas un OVNI — un point d'interrogation honnête, exactement ce que le vocabulaire prudent doit dire.",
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
  setText('quiz-score', s.total === 0 ? 'Premier ciel mystère — bonne chance.'
    : `Score : ${s.correct}/${s.total} · série en cours : ${s.streak} · record : ${s.best}`);
}

function randomIndex(n) {
  const a = new Uint32Array(1);
  crypto.getRandomValues(a);
  return a[0] % n;
}

export async function startQuiz() {
  quizExpected = QUIZ_VARIANTS[randomIndex(QUIZ_VARIANTS.length)];
  quizActive = false;
  showProgress(true, 'Ciel mystère…');
  try {
    await ensureEngineInit();
    const report = await invoke('analyze_demo_sky', { variant: quizExpected, ...getAnalysisParams() });
    report.quiz = true;
    const c = addCase(report);
    openCase(c);
    showAnalyse();
    quizActive = true;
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
    logEvent('Quiz : ciel mystère affiché — donne ton verdict avant de voir celui du moteur.');
  } catch (e) {
    logEvent('Quiz impossible : ' + formatError(e), false, true);
  } finally {
    showProgress(false);
  }
}

export function answerQuiz(answer) {
  if (!quizActive) return;
  quizActive = false;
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
    res.textContent = (right ? '✓ Bien vu. ' : '✗ Pas cette fois. ') + QUIZ_EXPLAIN[quizExpected];
    res.classList.toggle('good', right);
    res.classList.toggle('bad', !right);
    res.classList.remove('hidden');
  }
  $('verdict-card')?.classList.remove('hidden');
  $('btn-quiz-next')?.classList.remove('hidden');
  renderQuizScore();
  if (right) logEvent(`Quiz : bonne réponse (${quizExpected}) — série de ${s.streak}.`, true);
  else logEvent(`Quiz : c'était « ${quizExpected} ». La série repart de zéro.`);
}

export function endQuizUI() {
  quizActive = false;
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

function readProfiles() {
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
  injectProfileOptions();
  logEvent(L(
    `📷 Profil « ${name} » enregistré : champ ${profile.fov_x_deg.toFixed(1)}° mesuré aux étoiles (résidu ${profile.residual_arcmin.toFixed(1)}′).`,
    `📷 Profile "${name}" saved: ${profile.fov_x_deg.toFixed(1)}° field measured by the stars.`), true);
  return profile;
}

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

export function readFovDeg(id, fallback) {
  const sel = $(id);
  let v = sel && sel.value ? sel.value : String(fallback);
  if (v.startsWith('profile:')) v = v.slice(8);
  const n = parseFloat(v);
  return Number.isFinite(n) && n !== 0 ? n : fallback;
}

// ---- wiring ---------------------------------------------------------------------------------

export function attachAnalysisButtons(attach) {
  attach('btn-pick-image', () => runWithBusy('btn-pick-image', 'Sélection…', pickAndAnalyze));
  attach('btn-demo-sky', () => runWithBusy('btn-demo-sky', 'Génération…', runDemoAnalysis));
  attach('btn-analyze-path', () => runWithBusy('btn-analyze-path', 'Analyse…', analyzeTypedPath));
  attach('btn-batch', () => runBatchAnalysis());
  attach('btn-quiz-start', () => runWithBusy('btn-quiz-start', 'Génération…', startQuiz));
  attach('btn-quiz-next', () => runWithBusy('btn-quiz-next', 'Génération…', startQuiz));
  $('input-image-path')?.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') analyzeTypedPath();
  });
}
