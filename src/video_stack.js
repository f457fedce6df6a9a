// The star-aligned stack of a video: its panel, the analysis of the deep image as a case, and
// its FITS export.
import * as bridge from './bridge.js';
import { choose } from './chooser.js';
import { HC_LANG, L } from './lang.js';
import { invoke, shellCapabilities } from './calls.js';
import { formatError } from './errors.js';
import { enCount, frCount, fx, num } from './format.js';
import { logEvent } from './journal.js';
import { $, setText, switchView } from './wiring.js';
import { addCase, ensureEngineInit, getAnalysisParams, openCase } from './state.js';
import { videoState } from './video_state.js';
import { recordingStart } from './video_anchor.js';

const S = videoState;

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
      logEvent(L(`Empilement : seulement ${frCount(num(st.n_used), 'frame alignée', 'frames alignées')} — trop peu (nuages ou pas d'étoiles nettes).`,
        `Stacking: only ${enCount(num(st.n_used), 'aligned frame', 'aligned frames')} — too few (clouds or no sharp stars).`));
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
    const r = await invoke('export_stack_fits', { path, wcs, t0UnixMs: t0, lang: HC_LANG });
    const emb = r && r.wcs_embedded === true;
    logEvent(L(`💾 FITS exporté (${num(r.n_used)} frames${emb ? ", WCS astrométrique embarqué — s'ouvre déjà résolu" : ''}) : ${r.path ?? path}`,
      `💾 FITS exported (${num(r.n_used)} frames${emb ? ', astrometric WCS embedded' : ''}): ${r.path ?? path}`), true);
  } catch (e) {
    logEvent(L('Export FITS : ', 'FITS export: ') + formatError(e), false, true);
  }
}
