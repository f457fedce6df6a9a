// Case exports: the report as JSON (2-space indent) and a self-contained HTML observation
// report (embedded style sheet, every image a data: URL, every text from the report escaped).
import { saveTextWithDialog } from './dialogs.js';
import { basename, enCount, esc, exportFileName, fmtDec, fmtMs, fmtRa, frCount } from './format.js';
import { logEvent, reportError } from './journal.js';
import { HC_LANG, L, nativeText, verdictText } from './lang.js';
import { APP_VERSION } from './product.js';
import { getCurrentCase, on } from './state.js';
import { classColor, skyGrid } from './sky_marks.js';

on('export-case', ({ c, kind }) => (kind === 'html' ? exportCaseHtml(c) : exportCaseJson(c)));

// Named after the photo and the time of the export, not a counter and a clock in milliseconds.
function caseFileName(c, ext) {
  const r = (c && c.report) || {};
  return exportFileName('corvada-dossier', r.path || r.source || '', ext);
}

export async function exportCaseJson(c = getCurrentCase()) {
  if (!c) {
    window.alert(L('Aucun dossier ouvert.', 'No case file open.'));
    return;
  }
  try {
    const path = await saveTextWithDialog(caseFileName(c, 'json'), JSON.stringify(c.report, null, 2), 'JSON', 'json');
    if (path) logEvent(L('Dossier JSON exporté : ', 'JSON case file exported: ') + path);
  } catch (e) {
    reportError(L('Export JSON impossible : ', 'JSON export failed: '), e);
  }
}

export async function exportCaseHtml(c = getCurrentCase()) {
  if (!c) {
    window.alert(L('Aucun dossier ouvert.', 'No case file open.'));
    return;
  }
  try {
    const path = await saveTextWithDialog(caseFileName(c, 'html'), buildHtmlReport(c), 'HTML', 'html');
    if (path) logEvent(L('Dossier HTML exporté : ', 'HTML case file exported: ') + path);
  } catch (e) {
    reportError(L('Export HTML impossible : ', 'HTML export failed: '), e);
  }
}

const num = (v, d) => (Number.isFinite(Number(v)) && v !== null ? Number(v).toFixed(d) : '—');
const orDash = (v) => (v === undefined || v === null ? '—' : v);
// Base64 text as it may appear inside a data: URL; anything else is dropped.
const b64 = (v) => (typeof v === 'string' && /^[A-Za-z0-9+/=\s]*$/.test(v) ? v.replace(/\s+/g, '') : '');

const REPORT_STYLE = `
body{background:#0a0f1a;color:#e8f0fb;line-height:1.5;margin:32px;font-family:system-ui,-apple-system,"Segoe UI",sans-serif}
main{max-width:960px;margin:0 auto}
h1{margin:4px 0 12px}
h2{font-size:16px;color:#38d5ff;margin:28px 0 8px}
.kicker{font-variant:small-caps;letter-spacing:.14em;color:#38d5ff;margin:0}
.meta,.mono,td.num{font-family:ui-monospace,"SFMono-Regular",Menlo,Consolas,monospace}
.meta{color:#9aa8bb;font-size:13px}
.verdict{font-size:18px;font-weight:700;border:1px solid #38d5ff;border-radius:8px;padding:10px 14px;margin:16px 0 8px}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid rgba(148,163,184,.2)}
img.preview{width:100%;border-radius:6px;display:block}
.annotated{position:relative}.annotated svg{position:absolute;inset:0;width:100%;height:100%}
.crops{display:flex;flex-wrap:wrap;gap:12px}
figure{margin:0;width:140px}
figure img{width:140px;image-rendering:pixelated;border:1px solid rgba(148,163,184,.3)}
figcaption{font-size:12px;color:#9aa8bb}
.muted{color:#9aa8bb}
footer{font-size:12px;color:#64748b;border-top:1px solid rgba(148,163,184,.2);margin-top:32px;padding-top:12px}
`;

const f1 = (v) => (Math.round(Number(v) * 10) / 10).toString();

/**
 * What the studio draws over the photo, as an SVG in the photo's pixels: a circle per source
 * in its class colour and, with a solution, the sky grid (kept to the photo) and the names of
 * the matched stars.
 */
function photoOverlay(r, sol) {
  const W = Number(r.width);
  const H = Number(r.height);
  if (!(W > 0 && H > 0)) return '';
  const unit = Math.max(W, H) / 400;
  const out = [`<svg viewBox="0 0 ${W} ${H}" preserveAspectRatio="none" aria-hidden="true">`, `<clipPath id="photo"><rect width="${W}" height="${H}"/></clipPath>`];
  for (const src of (Array.isArray(r.sources) ? r.sources : []).slice(0, 400)) {
    const x = Number(src.x);
    const y = Number(src.y);
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    const rad = Math.max(Number(src.fwhm) * 1.6 || 0, 3 * unit);
    out.push(`<circle class="marker" cx="${f1(x)}" cy="${f1(y)}" r="${f1(rad)}" fill="none" stroke="${esc(classColor(src.class))}" stroke-width="${f1(unit * 0.8)}" opacity="0.85"/>`);
  }
  if (sol && sol.solved) {
    out.push('<g clip-path="url(#photo)">');
    for (const line of skyGrid(sol).lines) {
      for (const run of line.runs) {
        const pts = run.map((p) => `${f1(p.x)},${f1(p.y)}`).join(' ');
        out.push(`<polyline class="grid" points="${pts}" fill="none" stroke="rgba(56,213,255,0.45)" stroke-width="${f1(unit * 0.6)}"/>`);
      }
    }
    for (const m of (Array.isArray(sol.matched) ? sol.matched : []).filter((x) => x && x.name).slice(0, 14)) {
      out.push(`<text class="star" x="${f1(Number(m.x) + 4 * unit)}" y="${f1(Number(m.y) - 2 * unit)}" font-size="${f1(unit * 4)}" fill="rgba(102,242,178,0.95)" font-family="sans-serif">${esc(m.name)}</text>`);
    }
    out.push('</g>');
  }
  out.push('</svg>');
  return out.join('');
}

export function buildHtmlReport(c) {
  const r = (c && c.report) || {};
  const name = basename(r.path || r.source || '');
  const eng = r.engine || {};
  const sky = r.sky || {};
  const counts = r.counts || {};
  const params = r.params || {};
  const when = new Date(c.ts).toLocaleString(L('fr-FR', 'en-GB'));
  const cnt = (k) => Number(counts[k]) || 0;
  const out = [];
  out.push('<!doctype html>', `<html lang="${HC_LANG}">`, '<head>', '<meta charset="utf-8">',
    `<title>${L('Dossier Corvada', 'Corvada case file')} — ${esc(name)}</title>`, `<style>${REPORT_STYLE}</style>`, '</head>', '<body>', '<main>');
  out.push(`<p class="kicker">Halvorn Corvada — ${esc(L('dossier d\'observation', 'observation case file'))}</p>`);
  out.push(`<h1>${esc(name)}</h1>`);
  out.push(`<p class="meta">${esc(r.path || nativeText(r.source || ''))}<br>${L('Analysé le', 'Analyzed on')} ${esc(when)} • ${esc(r.width)}×${esc(r.height)} px • ${esc(nativeText(eng.label || ''))} • ${esc(fmtMs(eng.total_ms))}</p>`);
  out.push(`<div class="verdict">${esc(verdictText(r))}</div>`);
  const notes = (r.verdict && Array.isArray(r.verdict.notes)) ? r.verdict.notes : [];
  out.push('<ul>' + notes.map((n) => `<li>${esc(nativeText(n))}</li>`).join('') + '</ul>');
  out.push(`<h2>${L('Image analysée (stretch asinh)', 'Analyzed image (asinh stretch)')}</h2>`);
  const pv = b64(r.preview && r.preview.png);
  out.push('<div class="annotated">', `<img class="preview" alt="" src="${pv ? 'data:image/png;base64,' + pv : ''}">`, photoOverlay(r, c && c.solution), '</div>');
  out.push(`<h2>${L('Statistiques du ciel', 'Sky statistics')}</h2>`, '<table>');
  const rows = [
    [L('Fond de ciel médian', 'Median sky background'), `${num(Number(sky.background_median) * 100, 2)}% ${L('pleine échelle', 'of full scale')}`],
    [L('Bruit σ médian', 'Median noise σ'), `${num(Number(sky.noise_sigma_median) * 100, 4)}%`],
    // Measures are 32-bit floats: shown with the decimals the studio gives them, not their noise.
    [L('SNR maximal', 'Maximum SNR'), num(sky.max_snr, 1)],
    [L('FWHM stellaire médiane', 'Median star FWHM'), `${num(sky.median_star_fwhm, 2)} px`],
    [L('Pixels saturés', 'Saturated pixels'), `${esc(sky.clipped_pct ?? 0)}%`],
    [L('Seuil de détection', 'Detection threshold'), `${esc(orDash(params.k_sigma))}σ (${L('filtrage adapté', 'matched filter')} FWHM ${esc(orDash(params.psf_fwhm))} px)`],
    [L('Sources détectées', 'Detected sources'), `${esc(counts.total ?? 0)} — ${L(
      `${frCount(cnt('ponctuelle'), 'ponctuelle', 'ponctuelles')}, ${frCount(cnt('trainee'), 'traînée', 'traînées')}, ${frCount(cnt('pixel_chaud'), 'pixel chaud', 'pixels chauds')}, ${frCount(cnt('etendue'), 'étendue', 'étendues')}, ${cnt('a_revoir')} à revoir`,
      `${cnt('ponctuelle')} point-like, ${enCount(cnt('trainee'), 'trail', 'trails')}, ${enCount(cnt('pixel_chaud'), 'hot pixel', 'hot pixels')}, ${cnt('etendue')} extended, ${cnt('a_revoir')} to re-examine`)}`],
  ];
  for (const [k, v] of rows) out.push(`<tr><th>${k}</th><td class="num">${v}</td></tr>`);
  out.push('</table>');
  const sol = c && c.solution;
  if (sol && sol.solved) {
    const quality = sol.quality === 'solide' ? L('solide', 'solid') : L('incertaine', 'uncertain');
    out.push(`<h2>${esc(L('Solution du ciel', 'Sky solution'))}</h2>`, '<table>');
    const solRows = [
      [L('Centre du champ', 'Field center'), `${esc(fmtRa(Number(sol.ra_center)))} · ${esc(fmtDec(Number(sol.dec_center)))}`],
      [L('Champ mesuré', 'Measured field'), `${num(sol.fov_x_deg, 1)}° (${L('échelle', 'scale')} ${num(sol.pixel_scale_arcsec, 1)}″/px)`],
      [L('Qualité', 'Quality'), `${esc(quality)} — ${L('résidu', 'residual')} ${num(sol.residual_arcmin, 1)}′, ${esc(orDash(sol.n_matched))} ${L('étoiles appariées', 'matched stars')}`],
    ];
    for (const [k, v] of solRows) out.push(`<tr><th>${esc(k)}</th><td class="num">${v}</td></tr>`);
    out.push('</table>');
  }
  out.push(`<h2>${L('Étapes du moteur', 'Engine stages')}</h2>`, '<table>');
  for (const s of Array.isArray(eng.stages) ? eng.stages : []) {
    out.push(`<tr><td>${esc(nativeText(s.name))}</td><td class="num">${num(s.ms, 2)} ms</td></tr>`);
  }
  out.push('</table>');
  out.push(`<h2>${L('Crops des sources principales', 'Crops of the main sources')}</h2>`);
  const sources = Array.isArray(r.sources) ? r.sources : [];
  const crops = sources.filter((s) => b64(s.crop_png)).slice(0, 8);
  if (crops.length) {
    out.push('<div class="crops">');
    for (const s of crops) {
      out.push(`<figure><img alt="" src="data:image/png;base64,${b64(s.crop_png)}"><figcaption>#${esc(s.id)} — ${esc(nativeText(s.label))}<br>SNR ${num(s.peak_snr, 1)} • FWHM ${num(s.fwhm, 1)} px</figcaption></figure>`);
    }
    out.push('</div>');
  } else {
    out.push(`<p class="muted">${L('Aucun crop généré.', 'No crop made.')}</p>`);
  }
  out.push(`<h2>${L('Sources (top 50 par SNR)', 'Sources (top 50 by SNR)')}</h2>`, '<table>');
  out.push(L('<tr><th>#</th><th>x;y</th><th>SNR</th><th>aire</th><th>FWHM</th><th>élong.</th><th>classement prudent</th></tr>',
    '<tr><th>#</th><th>x;y</th><th>SNR</th><th>area</th><th>FWHM</th><th>elong.</th><th>careful classification</th></tr>'));
  for (const s of sources.slice(0, 50)) {
    out.push(`<tr><td class="num">${esc(s.id)}</td><td class="num">${num(s.x, 1)};${num(s.y, 1)}</td><td class="num">${num(s.peak_snr, 1)}</td><td class="num">${esc(s.area)}</td><td class="num">${num(s.fwhm, 2)}</td><td class="num">${num(s.elongation, 2)}</td><td>${esc(nativeText(s.label))}</td></tr>`);
  }
  out.push('</table>');
  out.push('<footer>', ...L([
    `<p>Généré localement par Halvorn Corvada v${APP_VERSION} (moteur de détection Lumivard, CUDA ou CPU multi-thread, WebView locale).`,
    'Analyse mono-image : les classements sont des hypothèses prudentes, pas des identifications confirmées.',
    'Une vérification satellite/avion (TLE, ADS-B) et multi-images reste nécessaire avant toute conclusion.</p>',
  ], [
    `<p>Made locally by Halvorn Corvada v${APP_VERSION} (Lumivard detection engine, CUDA or multi-threaded CPU, local WebView).`,
    'Single-image analysis: the classifications are careful hypotheses, not confirmed identifications.',
    'A satellite/aircraft check (TLE, ADS-B) and several images are still needed before any conclusion.</p>',
  ]),
    '</footer>', '</main>', '</body>', '</html>');
  return out.join('\n');
}

export function attachExportButtons(attach) {
  attach('btn-export-report-json', () => exportCaseJson());
  attach('btn-export-report-html', () => exportCaseHtml());
}
