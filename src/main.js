// Page entry: registers the boot, the window error handler and the tray listener, then boots
// the views in order once the document is parsed (after the language layer has run).
// The language layer first: the language is fixed and the document translated before the views load.
import './lang-en.js';
import * as bridge from './bridge.js';
import { invoke } from './calls.js';
import { formatError } from './errors.js';
import { enCount, frCount } from './format.js';
import { clearEventLog, logEvent } from './journal.js';
import { HC_LANG, L } from './lang.js';
import { onProgressCancel } from './progress.js';
import { storageSet } from './storage.js';
import { dismissWelcome, initWelcome } from './welcome.js';
import { $, attach, attached, switchView } from './wiring.js';
import { cases, getCurrentCase, openCase, stashCases, restoreCases } from './state.js';
import { loadUserRoots } from './paths.js';
import {
  bindParamLabels, updateEngineBadge, attachAnalysisButtons, initQuiz, injectProfileOptions,
} from './analysis.js';
import { renderCaseList, attachStudioControls, initStudioViewer, closeInspector } from './cases.js';
import { attachSolveButtons, renderNavShots } from './solve.js';
import { attachExportButtons } from './exports.js';
import { checkUpdateBanner } from './update.js';
import { attachNetworkButtons } from './network.js';
import { initWitnessUI } from './witness.js';
import { initVideoUI } from './video.js';
import { attachLabButtons } from './lab.js';
import { initWatchUI, hooks as watchHooks, loadNight } from './watch.js';
import * as watch from './watch.js';
import { initReviewUI, renderMorningReview, hideReview, archiveNight } from './review.js';
import { initMarathonUI, tryAutoResume } from './marathon.js';
import { stashPage, restorePage } from './page_stash.js';

window.HALVORN_CORVADA = {
  invoke,
  cases: () => cases,
  current: () => getCurrentCase(),
};

// Decorative sky: the same window size always gives the same stars (LCG, seed 42).
function paintBackgroundStars() {
  const cv = $('bg-stars');
  if (!cv) return;
  const w = window.innerWidth;
  const h = window.innerHeight;
  cv.width = w;
  cv.height = h;
  const ctx = cv.getContext('2d');
  ctx.clearRect(0, 0, w, h);
  let seed = 42;
  const next = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return seed / 4294967296;
  };
  const n = Math.floor((w * h) / 6500);
  for (let i = 0; i < n; i++) {
    const x = next() * w;
    const y = next() * h;
    const m = next();
    const [r, a] = m > 0.97 ? [1.5, 0.8] : m > 0.85 ? [1.0, 0.4] : [0.6, 0.16];
    ctx.fillStyle = `rgba(210, 228, 255, ${a})`;
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.fill();
  }
}

function selfDiagnostic() {
  try {
    const buttons = Array.from(document.querySelectorAll('button[id]')).filter((b) => /^(btn-|lv-|w-)/.test(b.id));
    const orphans = buttons.filter((b) => !attached.has(b.id)).map((b) => b.id);
    if (orphans.length) {
      logEvent(L(`⚠ Auto-diagnostic : ${frCount(orphans.length, 'bouton', 'boutons')} sans handler — ${orphans.join(', ')}`,
        `⚠ Self-check: ${enCount(orphans.length, 'button', 'buttons')} without a handler — ${orphans.join(', ')}`), false, orphans.length > 2);
    } else if (!switchedLanguage()) {
      // A healthy page says so once a session: the reload of a language switch keeps the line
      // it already wrote in the journal it brings back.
      logEvent(L(`Auto-diagnostic : ${buttons.length} boutons câblés, 0 orphelin. Interface saine.`,
        `Self-check: ${buttons.length} buttons wired, 0 orphans. Interface healthy.`));
    }
  } catch (e) {
    console.error(e);
  }
}

function onStartMonitor() {
  try {
    dismissWelcome('video');
    switchView('video');
    logEvent(L('Tray : démarrage de la veille de nuit…', 'Tray: starting night watch…'));
    // The night watch listens for this and opens the camera in automatic mode.
    document.dispatchEvent(new CustomEvent('hc-start-night-watch', { detail: { auto: true } }));
  } catch (e) {
    logEvent(L('Tray veille : ', 'Tray watch: ') + formatError(e), false, true);
  }
}

// The language switch reloads the page: the session's cases, the journal, the fields, the
// witness wizard, the video results and the lab's scene are kept across that reload.
const SWITCH_FLAG = 'hc_lang_switched';

// True once, in the page life that follows a language switch.
function switchedLanguage() {
  try {
    const v = window.sessionStorage.getItem(SWITCH_FLAG) === '1';
    window.sessionStorage.removeItem(SWITCH_FLAG);
    return v;
  } catch (_) {
    return false;
  }
}

async function switchLanguage() {
  storageSet('hc_lang', HC_LANG === 'en' ? 'fr' : 'en');
  try {
    window.sessionStorage.setItem(SWITCH_FLAG, '1');
  } catch (_) {
    // Without session storage the line is written again: nothing is lost.
  }
  for (const keep of [stashCases, stashPage]) {
    try {
      await keep();
    } catch (e) {
      console.error(e);
    }
  }
  window.location.reload();
}

async function restoreSession() {
  try {
    const current = await restoreCases();
    if (current) {
      await openCase(current);
      switchView('analyse');
    }
  } catch (e) {
    console.error(e);
  }
  try {
    await restorePage();
  } catch (e) {
    console.error(e);
  }
}

function setupUI() {
  initWelcome();
  paintBackgroundStars();
  window.addEventListener('resize', paintBackgroundStars);
  initStudioViewer();
  bindParamLabels();
  updateEngineBadge();
  document.querySelectorAll('[data-nav]').forEach((tab) => {
    tab.addEventListener('click', () => switchView(tab.getAttribute('data-nav')));
  });
  attachAnalysisButtons(attach);
  attachStudioControls(attach);
  attachSolveButtons(attach);
  attachExportButtons(attach);
  attachNetworkButtons(attach);
  initWitnessUI(attach);
  initVideoUI(attach);
  attachLabButtons(attach);
  attach('btn-clear-log', () => clearEventLog());
  initQuiz();
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closeInspector();
  });
  switchView('analyse');
  renderCaseList();
  renderNavShots();
  const langText = HC_LANG === 'en' ? '🇫🇷 FR' : '🇬🇧 EN';
  for (const id of ['btn-lang', 'welcome-lang']) {
    const b = $(id);
    if (b) b.textContent = langText;
  }
  attach('btn-lang', switchLanguage);
  $('welcome-lang')?.addEventListener('click', switchLanguage);
  attach('btn-progress-cancel', () => onProgressCancel());
  initCamUI();
  restoreSession();
  loadUserRoots();
  injectProfileOptions();
  selfDiagnostic();
  logEvent(L('Station prête. Charge une vraie image du ciel pour créer un dossier.',
    'Station ready. Load a real sky image to create a case file.'));
  logEvent(L('Lumivard : fond σ-clippé, filtrage adapté PSF, extraction kσ, classification prudente.',
    "Lumivard: σ-clipped background, PSF-matched filtering, kσ extraction, careful classification."));
  checkUpdateBanner();
}

// The night watch, its morning review and the marathon: bound once; the stored night's review
// is shown at start-up, then an armed watch resumes.
function initCamUI() {
  watchHooks.hideReview = hideReview;
  watchHooks.onStopped = async () => {
    try {
      archiveNight(watch.night);
    } catch (e) {
      console.error(e);
    }
    await renderMorningReview();
  };
  initWatchUI(attach);
  initReviewUI(attach);
  initMarathonUI(attach);
  const n = loadNight();
  const start = (n && ((Array.isArray(n.events) && n.events.length) || (Array.isArray(n.snapshots) && n.snapshots.length)))
    ? renderMorningReview() : Promise.resolve();
  start.catch((e) => console.error(e)).finally(() => {
    tryAutoResume().catch((e) => console.error(e));
  });
}

function boot() {
  try {
    setupUI();
  } catch (e) {
    console.error(e);
    const list = $('event-log');
    if (list) {
      const li = document.createElement('li');
      li.className = 'log-entry error';
      li.textContent = 'Page setup failed: ' + formatError(e);
      list.appendChild(li);
    }
  }
}

window.addEventListener('error', (e) => {
  console.error(e.error || e.message);
  logEvent('Page script error: ' + formatError(e.error || e.message), false, true);
});

if (bridge.inShell()) {
  try {
    bridge.listen('start-monitor', onStartMonitor);
  } catch (e) {
    console.error(e);
  }
}

// The page's modules run while the document is "interactive", before DOMContentLoaded (the
// language layer has translated it by then): the boot waits for that event.
if (document.readyState === 'complete') boot();
else document.addEventListener('DOMContentLoaded', boot);
