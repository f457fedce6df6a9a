// Session cases (newest first, at most 12), the case list of the "dossiers" view, the studio's
// header and side panels (verdict, class chips, engine stages, histogram, source table) and the
// source inspector. Positions are full-resolution pixels of the analysed frame.
import { formatError } from './errors.js';
import { fmtLocalMinute, fmtMs, nowTime } from './format.js';
import { logEvent } from './journal.js';
import { L, nativeText, verdictText } from './lang.js';
import { loadPngB64 } from './png.js';
import { $, setText, switchView } from './wiring.js';
import { viewer, setSelected, buildBackgroundCanvas, imagePixels } from './viewer.js';
import { classColor, CLASS_COLORS } from './sky_marks.js';
import {
  cases, MAX_CASES, getCurrentCase, addCase, openCase, closeCase, caseTitle, caseLabel, on, emit,
} from './state.js';

export { cases, MAX_CASES, getCurrentCase, addCase, openCase, closeCase };
let selectedSourceId = null;
// Class chips filter the markers and the table (null: every class); the table sorts by a column.
let classFilter = null;
let sortKey = null; // 'id' | 'peak_snr' | 'fwhm' | 'elongation' | 'class'
let sortDir = 1;

export { CLASS_COLORS };
export const CLASS_SHORT = {
  ponctuelle: ['étoile', 'star'],
  trainee: ['traînée', 'trail'],
  pixel_chaud: ['px chaud', 'hot px'],
  etendue: ['étendue', 'extended'],
  a_revoir: ['à revoir', 'to re-examine'],
};

// The chips' plural forms ("à revoir" and "to re-examine" stay as they are).
const CLASS_SHORT_PLURAL = {
  ponctuelle: ['étoiles', 'stars'],
  trainee: ['traînées', 'trails'],
  pixel_chaud: ['px chauds', 'hot px'],
  etendue: ['étendues', 'extended'],
  a_revoir: ['à revoir', 'to re-examine'],
};

function countedClass(n, cls) {
  const p = n > 1 ? CLASS_SHORT_PLURAL[cls] : null;
  return `${n} ${p ? L(p[0], p[1]) : shortClass(cls)}`;
}

export function shortClass(cls) {
  const p = CLASS_SHORT[cls];
  return p ? L(p[0], p[1]) : String(cls ?? '');
}

export function showAnalyse() {
  switchView('analyse');
}

on('case-added', () => renderCaseList());
on('case-changed', (c) => {
  renderCaseList();
  if (c && c === getCurrentCase()) {
    setText('studio-source-name', caseLabel(c));
    viewer.setSolution(c.solution || null);
    $('toggle-skygrid')?.classList.toggle('hidden', !(c.solution && c.solution.solved));
  }
});
on('case-open', (c) => showCase(c));
on('case-closed', () => {
  selectedSourceId = null;
  closeInspector();
});

const pad2 = (n) => String(n).padStart(2, '0');

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function renderCaseList() {
  const n = cases.length;
  setText('nav-case-count', n);
  setText('case-count', n + (n <= 1 ? L(' dossier', ' case file') : L(' dossiers', ' case files')));
  const list = $('case-list');
  if (!list) return;
  list.textContent = '';
  if (!n) {
    list.appendChild(el('p', 'muted empty', L('Aucun dossier. Analyse une image du ciel pour créer le premier.',
      'No case file yet. Analyze a sky image to create the first one.')));
    return;
  }
  for (const c of cases) {
    const r = c.report || {};
    const card = el('article', 'case-card');
    card.dataset.caseId = String(c.id);
    const img = el('img', 'case-thumb');
    img.alt = '';
    if (r.preview && r.preview.png) img.src = 'data:image/png;base64,' + r.preview.png;
    card.appendChild(img);
    const body = el('div', 'case-body');
    body.appendChild(el('h4', 'case-title', caseTitle(c)));
    const eng = r.engine || {};
    body.appendChild(el('p', 'case-meta mono',
      `${nowTime(c.ts)} • ${r.width}×${r.height} • ${(r.counts && r.counts.total) || 0} sources • ${eng.kind === 'cuda' ? 'CUDA' : 'CPU'} ${fmtMs(eng.total_ms)}`));
    const code = (r.verdict && r.verdict.code) || 'bruit';
    body.appendChild(el('p', 'case-verdict v-' + code, verdictText(r)));
    const actions = el('div', 'case-actions');
    const open = el('button', 'btn small', L('Ouvrir', 'Open'));
    open.type = 'button';
    open.addEventListener('click', () => {
      openCase(c);
      showAnalyse();
    });
    const j = el('button', 'btn small', 'JSON');
    j.type = 'button';
    j.addEventListener('click', () => emit('export-case', { c, kind: 'json' }));
    const h = el('button', 'btn small', 'HTML');
    h.type = 'button';
    h.addEventListener('click', () => emit('export-case', { c, kind: 'html' }));
    // Sharing belongs to the network panel, which hears this event.
    const share = el('button', 'btn small case-share', L('Partager', 'Share'));
    share.type = 'button';
    share.addEventListener('click', () => document.dispatchEvent(new CustomEvent('hc-share-case', { detail: { c } })));
    actions.append(open, j, h, share);
    body.appendChild(actions);
    card.appendChild(body);
    list.appendChild(card);
  }
}

async function decodeCase(c) {
  const r = c.report || {};
  const decoded = { image: null, snr: null, bg: null };
  try {
    decoded.image = imagePixels(await loadPngB64(r.preview && r.preview.png));
  } catch (e) {
    logEvent(L('Preview indisponible : ', 'Preview unavailable: ') + formatError(e), false, true);
  }
  try {
    decoded.snr = imagePixels(await loadPngB64(r.snr_preview && r.snr_preview.png));
  } catch (_) {
    decoded.snr = null;
  }
  decoded.bg = buildBackgroundCanvas(r);
  return decoded;
}

// Shows the case that state.openCase made current (the solving panel shows its solution).
async function showCase(c) {
  if (!c) return;
  const dt = $('solve-datetime');
  if (dt && !dt.value) dt.value = fmtLocalMinute(new Date());
  $('toggle-skygrid')?.classList.toggle('hidden', !(c.solution && c.solution.solved));
  selectedSourceId = null;
  classFilter = null;
  renderStudio();
  closeInspector();
  if (!c.decoded) c.decoded = decodeCase(c);
  const decoded = await c.decoded;
  if (getCurrentCase() !== c) return;
  setActiveLayer('image');
  viewer.setSolution(c.solution || null);
  viewer.setReport(c.report, decoded);
}

export function renderStudio() {
  const c = getCurrentCase();
  if (document.querySelector('[data-nav="analyse"]')?.classList.contains('active')) {
    $('analyze-hero')?.classList.add('hidden');
    $('studio')?.classList.remove('hidden');
  }
  if (!c) return;
  const r = c.report || {};
  const eng = r.engine || {};
  setText('studio-source-name', caseLabel(c));
  const be = $('badge-engine');
  if (be) {
    be.textContent = nativeText(eng.label || '') || '—';
    be.classList.toggle('cpu', eng.kind !== 'cuda');
  }
  setText('badge-dims', `${r.width}×${r.height} px (${((r.width * r.height) / 1e6).toFixed(1)} Mpx)`);
  setText('badge-time', fmtMs(eng.total_ms));

  const code = (r.verdict && r.verdict.code) || 'bruit';
  const vc = $('verdict-card');
  if (vc) {
    vc.className = vc.className.split(/\s+/).filter((k) => !k.startsWith('v-')).join(' ') + ' v-' + code;
  }
  setText('verdict-label', verdictText(r));

  const chips = $('class-chips');
  if (chips) {
    chips.textContent = '';
    const counts = r.counts || {};
    for (const k of ['a_revoir', 'trainee', 'ponctuelle', 'etendue', 'pixel_chaud']) {
      const n = Number(counts[k]) || 0;
      if (!n) continue;
      const chip = el('button', 'class-chip c-' + k + (classFilter === k ? ' on' : '') + (classFilter && classFilter !== k ? ' off' : ''), countedClass(n, k));
      chip.type = 'button';
      chip.dataset.cls = k;
      chip.setAttribute('aria-pressed', classFilter === k ? 'true' : 'false');
      chip.title = L('Montrer seulement cette classe (clic à nouveau : toutes)', 'Show only this class (click again: all)');
      chip.addEventListener('click', () => setClassFilter(classFilter === k ? null : k));
      chips.appendChild(chip);
    }
    if (!chips.children.length) chips.appendChild(el('span', 'class-chip c-pixel_chaud', L('aucune source', 'no sources')));
  }

  const notes = $('verdict-notes');
  if (notes) {
    notes.textContent = '';
    for (const n of (r.verdict && r.verdict.notes) || []) notes.appendChild(el('li', '', nativeText(n)));
    const sky = r.sky || {};
    if (Number(sky.median_star_fwhm) > 0) {
      notes.appendChild(el('li', '', L(`FWHM stellaire médiane : ${Number(sky.median_star_fwhm).toFixed(2)} px`, `Median star FWHM: ${Number(sky.median_star_fwhm).toFixed(2)} px`)));
    }
    const ks = r.params && r.params.k_sigma !== undefined && r.params.k_sigma !== null ? r.params.k_sigma : '—';
    const ms = Number.isFinite(Number(sky.max_snr)) && sky.max_snr !== null ? Number(sky.max_snr).toFixed(1) : '—';
    notes.appendChild(el('li', '', L(`Seuil ${ks}σ au-dessus du bruit local • SNR max ${ms}`, `Threshold ${ks}σ above the local noise • max SNR ${ms}`)));
  }

  const kind = $('stage-engine-kind');
  if (kind) {
    kind.textContent = eng.kind === 'cuda' ? 'CUDA' : 'CPU';
    kind.classList.toggle('cpu', eng.kind !== 'cuda');
  }
  const stages = $('stage-list');
  if (stages) {
    stages.textContent = '';
    const list = Array.isArray(eng.stages) ? eng.stages : [];
    const longest = Math.max(1e-6, ...list.map((s) => Number(s.ms) || 0));
    for (const s of list) {
      const row = el('div', 'stage-row');
      row.appendChild(el('span', 'stage-name', nativeText(s.name)));
      row.appendChild(el('span', 'stage-ms mono', (Number(s.ms) || 0).toFixed(1) + ' ms'));
      const bar = el('span', 'stage-bar');
      const fill = el('span', 'stage-fill');
      fill.style.width = Math.max(2, ((Number(s.ms) || 0) / longest) * 100) + '%';
      bar.appendChild(fill);
      row.appendChild(bar);
      stages.appendChild(row);
    }
  }
  renderHistogram(r);
  renderSourceTable(r);
  fitStudioRight();
}

// The right column (verdict, stages or inspector, source table) ends at the window's bottom edge
// from where the studio grid starts, so that every row is reached by scrolling the table or
// the column, never the page: a page scrolled to reach the table would carry the studio's
// title and the verdict off the screen.
export function fitStudioRight() {
  const col = document.querySelector('.studio-right');
  const grid = col && col.parentElement;
  if (!grid || !grid.getClientRects().length) return;
  const top = grid.getBoundingClientRect().top + window.scrollY;
  col.style.setProperty('--right-top', `${Math.max(8, Math.round(top))}px`);
}

export function renderHistogram(r) {
  const cv = $('histogram-canvas');
  if (!cv) return;
  const ctx = cv.getContext('2d');
  const W = cv.width;
  const H = cv.height;
  ctx.clearRect(0, 0, W, H);
  const sky = (r && r.sky) || {};
  const hist = Array.isArray(sky.histogram) ? sky.histogram : [];
  if (hist.length) {
    ctx.fillStyle = '#01030a';
    ctx.fillRect(0, 0, W, H);
    const top = Math.max(Math.log10(1 + Math.max(...hist)), 1e-9);
    const bw = Math.max(W / 256 - 0.4, 0.6);
    for (let i = 0; i < 256 && i < hist.length; i++) {
      const t = i / 255;
      const h = (Math.log10(1 + hist[i]) / top) * (H - 8);
      ctx.fillStyle = `rgba(${56 + 160 * t}, ${180 + 60 * t}, 255, 0.75)`;
      ctx.fillRect((i * W) / 256, H - h, bw, h);
    }
    const st = (r.preview && r.preview.stretch) || {};
    ctx.setLineDash([4, 3]);
    for (const [v, col] of [[st.black, 'rgba(148, 163, 184, 0.9)'], [st.white, 'rgba(252, 211, 77, 0.9)']]) {
      if (v === undefined || v === null || !Number.isFinite(Number(v))) continue;
      const x = Math.min(Number(v), 1) * W;
      ctx.strokeStyle = col;
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x, H);
      ctx.stroke();
    }
    ctx.setLineDash([]);
    // Axes: the level as a share of full scale below, counts on a log scale at the left.
    ctx.strokeStyle = 'rgba(148, 163, 184, 0.55)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (const q of [0, 0.25, 0.5, 0.75, 1]) {
      const x = Math.min(W - 0.5, Math.max(0.5, q * W));
      ctx.moveTo(x, H);
      ctx.lineTo(x, H - 4);
    }
    ctx.stroke();
    ctx.fillStyle = 'rgba(203, 213, 225, 0.9)';
    ctx.font = '9px sans-serif';
    ctx.textBaseline = 'top';
    ctx.textAlign = 'left';
    ctx.fillText('0', 2, 1);
    ctx.textAlign = 'center';
    ctx.fillText('50 %', W / 2, 1);
    ctx.textAlign = 'right';
    ctx.fillText(L('100 % pleine échelle', '100 % full scale'), W - 2, 1);
    ctx.textAlign = 'left';
    ctx.fillText(L('nombre (log)', 'count (log)'), 2, 12);
    ctx.textBaseline = 'alphabetic';
  }
  const bg = Number(sky.background_median);
  const ns = Number(sky.noise_sigma_median);
  setText('hist-info', `${L('fond', 'background')} ${(bg * 100).toFixed(1)}% • σ ${(ns * 100).toFixed(3)}%`);
}

export function setClassFilter(k) {
  classFilter = k;
  const c = getCurrentCase();
  document.querySelectorAll('#class-chips .class-chip[data-cls]').forEach((chip) => {
    chip.classList.toggle('on', chip.dataset.cls === k);
    chip.classList.toggle('off', !!k && chip.dataset.cls !== k);
    chip.setAttribute('aria-pressed', chip.dataset.cls === k ? 'true' : 'false');
  });
  viewer.setClassFilter(k);
  if (c) renderSourceTable(c.report);
}

function sortSources(list) {
  if (!sortKey) return list;
  const v = (s) => (sortKey === 'class' ? String(s.class ?? '') : Number(s[sortKey]));
  return list.map((s, i) => ({ s, i })).sort((a, b) => {
    const x = v(a.s);
    const y = v(b.s);
    const d = typeof x === 'string' ? x.localeCompare(y) : (Number.isFinite(x) ? x : -Infinity) - (Number.isFinite(y) ? y : -Infinity);
    return d * sortDir || a.i - b.i;
  }).map((x) => x.s);
}

export function setTableSort(key) {
  if (sortKey === key) sortDir = -sortDir;
  else {
    sortKey = key;
    sortDir = key === 'id' || key === 'class' ? 1 : -1;
  }
  document.querySelectorAll('#source-table-head th[data-sort]').forEach((th) => {
    const on = th.dataset.sort === sortKey;
    th.setAttribute('aria-sort', on ? (sortDir > 0 ? 'ascending' : 'descending') : 'none');
  });
  const c = getCurrentCase();
  if (c) renderSourceTable(c.report);
}

export function renderSourceTable(r) {
  const counts = (r && r.counts) || {};
  const all = (r && r.sources) || [];
  const sources = sortSources(classFilter ? all.filter((s) => s.class === classFilter) : all);
  const total = counts.total !== undefined && counts.total !== null ? counts.total : sources.length;
  setText('source-count', `${total}${counts.truncated === true ? L('+ (tronqué)', '+ (truncated)') : ''}`);
  const tb = $('source-tbody');
  if (!tb) return;
  tb.textContent = '';
  for (const s of sources.slice(0, 250)) {
    const tr = el('tr');
    tr.dataset.sourceId = String(s.id);
    tr.appendChild(el('td', 'mono', String(s.id)));
    tr.appendChild(el('td', 'mono', Number(s.peak_snr).toFixed(1)));
    tr.appendChild(el('td', 'mono', Number(s.fwhm).toFixed(1)));
    tr.appendChild(el('td', 'mono', Number(s.elongation).toFixed(1)));
    tr.appendChild(el('td', 'src-class c-' + s.class, shortClass(s.class)));
    if (s.id === selectedSourceId) tr.classList.add('selected');
    tr.addEventListener('click', () => selectSource(s.id, true));
    tr.addEventListener('keydown', (e) => sourceRowKey(e, tr, s.id));
    tb.appendChild(tr);
  }
  // One tab stop for the whole list (the selected row, else the first); arrows move in it.
  const rows = Array.from(tb.children);
  const stop = rows.find((r) => r.classList.contains('selected')) || rows[0];
  for (const r of rows) r.tabIndex = r === stop ? 0 : -1;
}

function sourceRowKey(e, tr, id) {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    selectSource(id, true);
    return;
  }
  const to = { ArrowDown: tr.nextElementSibling, ArrowUp: tr.previousElementSibling,
    Home: tr.parentElement && tr.parentElement.firstElementChild, End: tr.parentElement && tr.parentElement.lastElementChild }[e.key];
  if (!to) return;
  e.preventDefault();
  tr.tabIndex = -1;
  to.tabIndex = 0;
  to.focus();
}

export function selectSource(id, center) {
  selectedSourceId = id;
  document.querySelectorAll('#source-tbody tr').forEach((tr) => {
    const on = tr.dataset.sourceId === String(id);
    tr.classList.toggle('selected', on);
    if (on) scrollRowIntoTable(tr);
  });
  const src = (((c) => (c && c.report && c.report.sources) || [])(getCurrentCase())).find((s) => s.id === id);
  if (!src) return;
  if (center) viewer.centerOn(src);
  setSelected(id);
  renderInspector(src);
}

// Brings a row into view inside the table's own scroller: the page itself does not move.
function scrollRowIntoTable(tr) {
  const wrap = tr.closest('.table-wrap');
  if (!wrap) return;
  const head = wrap.querySelector('thead');
  const top = tr.offsetTop - (head ? head.offsetHeight : 0);
  const bottom = tr.offsetTop + tr.offsetHeight;
  if (top < wrap.scrollTop) wrap.scrollTop = top;
  else if (bottom > wrap.scrollTop + wrap.clientHeight) wrap.scrollTop = bottom - wrap.clientHeight;
}

export function closeInspector() {
  $('inspector')?.classList.add('hidden');
  document.querySelector('.studio-right')?.classList.remove('inspecting');
  selectedSourceId = null;
  document.querySelectorAll('#source-tbody tr.selected').forEach((tr) => tr.classList.remove('selected'));
  setSelected(null);
}

function renderInspector(src) {
  $('inspector')?.classList.remove('hidden');
  // Docked in the right column, in place of the engine stages and the histogram.
  document.querySelector('.studio-right')?.classList.add('inspecting');
  setText('inspector-title', `Source #${src.id} — ${nativeText(src.label)}`);
  const color = classColor(src.class);
  const crop = $('crop-canvas');
  if (crop) {
    const ctx = crop.getContext('2d');
    ctx.fillStyle = '#01030a';
    ctx.fillRect(0, 0, crop.width, crop.height);
    if (src.crop_png) {
      loadPngB64(src.crop_png).then((img) => {
        if (selectedSourceId !== src.id) return;
        const k = 288 / Math.max(img.naturalWidth, img.naturalHeight);
        ctx.imageSmoothingEnabled = false;
        ctx.drawImage(img, 0, 0, img.naturalWidth * k, img.naturalHeight * k);
        ctx.strokeStyle = color;
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.arc((src.x - src.crop_x0) * k, (src.y - src.crop_y0) * k, Math.max((Number(src.fwhm) || 0) * 1.6 * k, 10), 0, Math.PI * 2);
        ctx.stroke();
      }).catch(() => {});
    } else {
      ctx.fillStyle = 'rgba(154, 168, 187, 0.7)';
      ctx.font = '12px monospace';
      ctx.textAlign = 'center';
      ctx.fillText(L('Crop natif non généré', 'Native crop not made'), crop.width / 2, crop.height / 2 - 8);
      ctx.fillText(L('(au-delà du top 24 SNR)', '(beyond the top 24 SNR)'), crop.width / 2, crop.height / 2 + 10);
      ctx.textAlign = 'start';
    }
  }
  renderProfile(src, color);
  const dl = $('inspector-metrics');
  if (dl) {
    dl.textContent = '';
    const add = (k, v, wide, col) => {
      const wrap = el('div', 'metric' + (wide ? ' wide' : ''));
      wrap.appendChild(el('dt', '', k));
      const dd = el('dd', 'mono', v);
      if (col) dd.style.color = col;
      wrap.appendChild(dd);
      dl.appendChild(wrap);
    };
    const n = (v, d) => (Number.isFinite(Number(v)) ? Number(v).toFixed(d) : '—');
    add('Position', `${n(src.x, 1)} ; ${n(src.y, 1)} px`);
    add(L('SNR pic', 'Peak SNR'), `${n(src.peak_snr, 2)} σ`);
    add(L('Aire', 'Area'), `${src.area} px`);
    add('FWHM', `${n(src.fwhm, 2)} px`);
    add(L('Élongation', 'Elongation'), n(src.elongation, 2));
    add('Orientation', `${n(src.theta_deg, 1)}°`);
    add(L('Flux (fond soustrait)', 'Flux (background subtracted)'), Number.isFinite(Number(src.flux)) ? Number(src.flux).toExponential(2) : '—');
    add(L("Bord d'image", 'Image edge'), src.on_border ? L('oui — mesures partielles', 'yes — partial measures') : L('non', 'no'));
    add(L('Classement prudent', 'Careful classification'), nativeText(src.label), true, color);
  }
}

function renderProfile(src, color) {
  const cv = $('profile-canvas');
  if (!cv) return;
  const ctx = cv.getContext('2d');
  const W = cv.width;
  const H = cv.height;
  ctx.clearRect(0, 0, W, H);
  const prof = Array.isArray(src.profile) ? src.profile.map(Number) : [];
  if (!prof.length) {
    ctx.fillStyle = 'rgba(154, 168, 187, 0.7)';
    ctx.font = '12px monospace';
    ctx.textAlign = 'center';
    ctx.fillText(L('Profil non généré (au-delà du top 24)', 'Profile not made (beyond the top 24)'), W / 2, H / 2);
    ctx.textAlign = 'start';
    return;
  }
  const m = 26;
  const pw = W - m - 10;
  const ph = H - m - 12;
  const M = Math.max(1e-9, ...prof.map((v) => Math.abs(v)));
  const bottom = 12 + ph;
  ctx.strokeStyle = 'rgba(148, 163, 184, 0.6)';
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(m, 12);
  ctx.lineTo(m, bottom);
  ctx.lineTo(m + pw, bottom);
  ctx.stroke();
  const cur = getCurrentCase();
  const sigma = Number(cur && cur.report && cur.report.sky && cur.report.sky.noise_sigma_median);
  if (sigma > 0 && sigma < M) {
    const y = bottom - (sigma / M) * ph;
    ctx.strokeStyle = 'rgba(252, 211, 77, 0.8)';
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    ctx.moveTo(m, y);
    ctx.lineTo(m + pw, y);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = 'rgba(252, 211, 77, 0.9)';
    ctx.font = '10px sans-serif';
    ctx.fillText(L('σ bruit', 'σ noise'), m + pw - 40, y - 4);
  }
  const n = prof.length;
  const pt = (i) => ({ x: m + (n > 1 ? i / (n - 1) : 0) * pw, y: bottom - (Math.max(prof[i], 0) / M) * ph });
  ctx.strokeStyle = color || '#7dd3fc';
  ctx.fillStyle = color || '#7dd3fc';
  ctx.lineWidth = 2;
  ctx.beginPath();
  for (let i = 0; i < n; i++) {
    const p = pt(i);
    if (i === 0) ctx.moveTo(p.x, p.y);
    else ctx.lineTo(p.x, p.y);
  }
  ctx.stroke();
  for (let i = 0; i < n; i++) {
    const p = pt(i);
    ctx.beginPath();
    ctx.arc(p.x, p.y, 2.5, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.fillStyle = 'rgba(154, 168, 187, 0.9)';
  ctx.font = '10px monospace';
  ctx.fillText('0', m - 3, bottom + 11);
  ctx.fillText(`${n - 1} px`, m + pw - 20, bottom + 11);
}

export function setActiveLayer(name) {
  for (const l of ['image', 'snr', 'bg']) $('layer-' + l)?.classList.toggle('active', l === name);
  viewer.setLayer(name);
}

let markersOn = true;
let skyGridOn = true;

export function attachStudioControls(attach) {
  attach('layer-image', () => setActiveLayer('image'));
  attach('layer-snr', () => setActiveLayer('snr'));
  attach('layer-bg', () => setActiveLayer('bg'));
  attach('toggle-overlay', () => {
    markersOn = !markersOn;
    const b = $('toggle-overlay');
    if (b) {
      b.textContent = markersOn ? L('Marqueurs ✓', 'Markers ✓') : L('Marqueurs', 'Markers');
      b.classList.toggle('toggled', markersOn);
    }
    viewer.setOverlay(markersOn);
  });
  attach('toggle-skygrid', () => {
    skyGridOn = !skyGridOn;
    const b = $('toggle-skygrid');
    if (b) {
      b.textContent = skyGridOn ? L('Ciel ✓', 'Sky ✓') : L('Ciel', 'Sky');
      b.classList.toggle('toggled', skyGridOn);
    }
    viewer.setSkyGrid(skyGridOn);
  });
  attach('btn-reset-view', () => {
    viewer.fit();
    viewer.requestDraw();
  });
  const stretch = () => {
    const b = Number($('stretch-brightness')?.value || 0);
    const c = Number($('stretch-contrast')?.value || 100) / 100;
    viewer.setStretch(b, c);
  };
  $('stretch-brightness')?.addEventListener('input', stretch);
  $('stretch-contrast')?.addEventListener('input', stretch);
  attach('btn-new-analysis', () => {
    closeCase();
    switchView('analyse');
  });
  attach('btn-close-inspector', () => closeInspector());
  document.querySelectorAll('#source-table-head th[data-sort]').forEach((th) => {
    th.tabIndex = 0;
    th.addEventListener('click', () => setTableSort(th.dataset.sort));
    th.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        setTableSort(th.dataset.sort);
      }
    });
  });
}

export function initStudioViewer() {
  viewer.init((id) => selectSource(id, false));
  window.addEventListener('resize', fitStudioRight);
}
