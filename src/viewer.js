// The studio's pan-and-zoom viewer. Layers are built once at preview resolution (grey image
// through a 256-entry stretch table, SNR map through snrColor, the tile background) into an
// off-screen canvas; pan and zoom only redraw that canvas through the view transform, one draw
// per animation frame. Source positions are full-resolution pixels; f = preview / frame width.
import { assetUrl } from './calls.js';
import { L } from './lang.js';
import { $, setText } from './wiring.js';
import { classColor, skyGrid } from './sky_marks.js';

function ramp(stops, t) {
  if (!(t > 0)) t = 0;
  if (t >= stops[stops.length - 1][0]) return stops[stops.length - 1].slice(1);
  for (let i = 1; i < stops.length; i++) {
    if (t <= stops[i][0]) {
      const [t0, r0, g0, b0] = stops[i - 1];
      const [t1, r1, g1, b1] = stops[i];
      const u = (t - t0) / (t1 - t0);
      return [r0 + (r1 - r0) * u, g0 + (g1 - g0) * u, b0 + (b1 - b0) * u];
    }
  }
  return stops[stops.length - 1].slice(1);
}

const THERMAL = [[0, 10, 18, 48], [0.35, 22, 96, 168], [0.65, 44, 190, 178], [1, 250, 220, 90]];
const SNR = [[0, 6, 9, 20], [0.2, 24, 60, 150], [0.45, 40, 190, 220], [0.7, 250, 220, 80], [1, 255, 70, 90]];
export const thermalColor = (t) => ramp(THERMAL, t);
export const snrColor = (t) => ramp(SNR, t);

/** Builds the background layer from the per-tile means, scaled to the preview size. */
export function buildBackgroundCanvas(report) {
  const sky = report && report.sky;
  const tx = sky && sky.tiles_x;
  const ty = sky && sky.tiles_y;
  const tm = sky && sky.tile_mean;
  if (!tx || !ty || !Array.isArray(tm) || tm.length < tx * ty) return null;
  let min = Infinity;
  let max = -Infinity;
  for (const v of tm) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  const tiles = document.createElement('canvas');
  tiles.width = tx;
  tiles.height = ty;
  const tctx = tiles.getContext('2d');
  const img = tctx.createImageData(tx, ty);
  const span = Math.max(max - min, 1e-9);
  for (let i = 0; i < tx * ty; i++) {
    const [r, g, b] = thermalColor((tm[i] - min) / span);
    img.data[i * 4] = r;
    img.data[i * 4 + 1] = g;
    img.data[i * 4 + 2] = b;
    img.data[i * 4 + 3] = 255;
  }
  tctx.putImageData(img, 0, 0);
  const pw = report.preview && report.preview.width;
  const ph = report.preview && report.preview.height;
  if (!pw || !ph) return tiles;
  const out = document.createElement('canvas');
  out.width = pw;
  out.height = ph;
  const octx = out.getContext('2d');
  octx.imageSmoothingEnabled = true;
  octx.imageSmoothingQuality = 'high';
  octx.drawImage(tiles, 0, 0, pw, ph);
  return out;
}

/** The pixels of a decoded image at its own size. */
export function imagePixels(img) {
  const c = document.createElement('canvas');
  c.width = img.naturalWidth || img.width;
  c.height = img.naturalHeight || img.height;
  const ctx = c.getContext('2d');
  ctx.drawImage(img, 0, 0);
  return ctx.getImageData(0, 0, c.width, c.height);
}

const state = {
  canvas: null,
  ctx: null,
  wrap: null,
  report: null,
  decoded: null,
  layer: 'image',
  markers: true,
  solution: null,
  skyGrid: true,
  b: 0,
  c: 1,
  s: 1,
  tx: 0,
  ty: 0,
  dpr: 1,
  layerCanvas: null,
  layerDirty: true,
  selectedId: null,
  pending: false,
  onClick: null,
  needsFit: false,
  classFilter: null,
  photo: null, // the analysed file itself, for zooms past the preview's resolution
  photoFor: null,
  photoPixels: false,
};

// Files the browser decodes itself; TIFF and FITS stay at the preview's resolution.
const BROWSER_IMAGES = /\.(png|jpe?g|webp|bmp)$/i;

// Past the preview's resolution (one preview pixel wider than one screen unit) the image layer
// is drawn from the photo itself, served by the asset route, so that its own pixels show.
function ensurePhoto() {
  const r = state.report;
  const path = r && typeof r.path === 'string' ? r.path : '';
  if (!path || !BROWSER_IMAGES.test(path) || scaleF() >= 1) return null;
  if (state.photoFor === r) return state.photo && state.photo.complete && state.photo.naturalWidth ? state.photo : null;
  state.photoFor = r;
  state.photo = null;
  const img = new Image();
  img.decoding = 'async';
  img.onload = () => {
    if (state.photoFor === r && img.naturalWidth === r.width && img.naturalHeight === r.height) {
      state.photo = img;
      requestDraw();
    }
  };
  img.src = assetUrl(path);
  return null;
}

function viewSize() {
  return { w: state.canvas.width / state.dpr, h: state.canvas.height / state.dpr };
}

function previewSize() {
  const p = state.report && state.report.preview;
  return { w: (p && p.width) || 0, h: (p && p.height) || 0 };
}

function scaleF() {
  const p = previewSize();
  const w = state.report && state.report.width;
  return w && p.w ? p.w / w : 1;
}

function resize() {
  if (!state.canvas || !state.wrap) return;
  state.dpr = window.devicePixelRatio || 1;
  const r = state.wrap.getBoundingClientRect();
  const w = Math.max(1, Math.round(r.width * state.dpr));
  const h = Math.max(1, Math.round(r.height * state.dpr));
  if (state.canvas.width !== w || state.canvas.height !== h) {
    state.canvas.width = w;
    state.canvas.height = h;
  }
  // A case opened while the studio was hidden is fitted once the viewer has a real size; a
  // view still as fitted is fitted again to the new size.
  if ((state.needsFit || state.fitted) && r.width > 1 && r.height > 1) fit();
  requestDraw();
}

function buildLayer() {
  state.layerDirty = false;
  state.layerCanvas = null;
  const d = state.decoded;
  if (!d) return;
  if (state.layer === 'bg') {
    state.layerCanvas = d.bg || null;
    return;
  }
  const src = state.layer === 'snr' ? d.snr : d.image;
  if (!src) return;
  const lut = new Uint8ClampedArray(256);
  for (let q = 0; q < 256; q++) lut[q] = ((q / 255 - 0.5) * state.c + 0.5) * 255 + state.b;
  const out = new ImageData(src.width, src.height);
  const s = src.data;
  const o = out.data;
  if (state.layer === 'snr') {
    const pal = new Uint8ClampedArray(256 * 3);
    for (let q = 0; q < 256; q++) {
      const [r, g, b] = snrColor(lut[q] / 255);
      pal[q * 3] = r;
      pal[q * 3 + 1] = g;
      pal[q * 3 + 2] = b;
    }
    for (let i = 0; i < s.length; i += 4) {
      const q = s[i] * 3;
      o[i] = pal[q];
      o[i + 1] = pal[q + 1];
      o[i + 2] = pal[q + 2];
      o[i + 3] = 255;
    }
  } else {
    for (let i = 0; i < s.length; i += 4) {
      const v = lut[s[i]];
      o[i] = v;
      o[i + 1] = v;
      o[i + 2] = v;
      o[i + 3] = 255;
    }
  }
  const c = document.createElement('canvas');
  c.width = src.width;
  c.height = src.height;
  c.getContext('2d').putImageData(out, 0, 0);
  state.layerCanvas = c;
}

// Labels of this drawing, as boxes in preview units: a label that would cover one already
// placed is left out (the star names first, then the source numbers, then the grid's).
let labelBoxes = [];

function placeLabel(ctx, text, x, y, size) {
  const w = ctx.measureText(text).width;
  const box = { x0: x - 1 / state.s, y0: y - size, x1: x + w + 1 / state.s, y1: y + size * 0.3 };
  if (labelBoxes.some((b) => box.x0 < b.x1 && box.x1 > b.x0 && box.y0 < b.y1 && box.y1 > b.y0)) return false;
  labelBoxes.push(box);
  return true;
}

function draw() {
  state.pending = false;
  labelBoxes = [];
  const ctx = state.ctx;
  if (!ctx) return;
  const { w, h } = viewSize();
  ctx.setTransform(state.dpr, 0, 0, state.dpr, 0, 0);
  ctx.fillStyle = '#01030a';
  ctx.fillRect(0, 0, w, h);
  if (!state.report) return;
  if (state.layerDirty) buildLayer();
  ctx.setTransform(state.dpr * state.s, 0, 0, state.dpr * state.s, state.dpr * state.tx, state.dpr * state.ty);
  const p = previewSize();
  const photo = state.layer === 'image' && state.s > 1 ? ensurePhoto() : null;
  state.photoPixels = !!photo;
  if (photo) {
    // Photo pixels: sharp from 3 screen units per photo pixel, the stretch as a filter.
    ctx.imageSmoothingEnabled = state.s * scaleF() < 3;
    ctx.filter = `brightness(${Math.max(0, 1 + state.b / 128)}) contrast(${state.c})`;
    ctx.drawImage(photo, 0, 0, p.w, p.h);
    ctx.filter = 'none';
  } else if (state.layerCanvas) {
    ctx.imageSmoothingEnabled = state.s < 3;
    ctx.drawImage(state.layerCanvas, 0, 0, p.w || state.layerCanvas.width, p.h || state.layerCanvas.height);
  }
  const sol = state.solution;
  const sky = state.skyGrid && sol && sol.solved;
  // The names are placed first: a source number or a grid label gives way to them.
  const names = sky ? matchedNames(ctx, sol) : [];
  if (state.markers) drawOverlays(ctx);
  if (sky) {
    // Coordinates only where something was solved: the grid stays on the photo.
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, p.w, p.h);
    ctx.clip();
    drawSkyAnchor(ctx, sol);
    drawMatched(ctx, sol, names);
    ctx.restore();
  }
  // 100 % is one photo pixel per screen unit, whatever the preview's resolution.
  setText('hud-zoom', Math.round(state.s * scaleF() * 100) + '%');
  setText('hud-res', state.photoPixels ? L('pixels de la photo', 'photo pixels') : '');
}

export function requestDraw() {
  if (state.pending) return;
  state.pending = true;
  requestAnimationFrame(draw);
}

function drawOverlays(ctx) {
  const f = scaleF();
  const s = state.s;
  const sources = (state.report && state.report.sources) || [];
  sources.forEach((src, i) => {
    if (state.classFilter && src.class !== state.classFilter && src.id !== state.selectedId) return;
    const x = src.x * f;
    const y = src.y * f;
    const sel = src.id === state.selectedId;
    const col = classColor(src.class);
    const fr = Number(src.fwhm) > 0 ? src.fwhm * 1.6 * f : 3;
    const r = Math.max(fr, 7 / s);
    ctx.globalAlpha = sel ? 1 : src.class === 'ponctuelle' ? 0.42 : 0.85;
    ctx.strokeStyle = col;
    ctx.lineWidth = Math.max(1.4 / s, 0.06) * (sel ? 2 : 1);
    ctx.beginPath();
    ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.stroke();
    if (src.class === 'trainee' && Array.isArray(src.bbox)) {
      const half = 0.6 * Math.hypot(src.bbox[2] - src.bbox[0], src.bbox[3] - src.bbox[1]) * f;
      const t = ((Number(src.theta_deg) || 0) * Math.PI) / 180;
      ctx.beginPath();
      ctx.moveTo(x - Math.cos(t) * half, y - Math.sin(t) * half);
      ctx.lineTo(x + Math.cos(t) * half, y + Math.sin(t) * half);
      ctx.stroke();
    }
    if (sel) {
      ctx.strokeStyle = '#ffffff';
      ctx.beginPath();
      for (const [ux, uy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
        ctx.moveTo(x + ux * r, y + uy * r);
        ctx.lineTo(x + ux * (r + 6 / s), y + uy * (r + 6 / s));
      }
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    if (i < 12) {
      ctx.fillStyle = 'rgba(232, 240, 251, 0.85)';
      const size = Math.max(11 / s, 0.4);
      ctx.font = `${size}px monospace`;
      if (placeLabel(ctx, '#' + src.id, x + 9 / s, y - 9 / s, size)) ctx.fillText('#' + src.id, x + 9 / s, y - 9 / s);
    }
  });
  ctx.globalAlpha = 1;
}

function drawSkyAnchor(ctx, sol) {
  const f = scaleF();
  const s = state.s;
  const grid = skyGrid(sol);
  // Lines strong enough to read on a bright sky, labels with a dark halo.
  ctx.strokeStyle = 'rgba(56, 213, 255, 0.42)';
  ctx.lineWidth = Math.max(1.2 / s, 0.04);
  ctx.font = `${12 / s}px sans-serif`;
  const label = (text, x, y) => {
    if (!placeLabel(ctx, text, x, y, 12 / s)) return;
    ctx.save();
    ctx.lineWidth = 3 / s;
    ctx.strokeStyle = 'rgba(1, 3, 10, 0.85)';
    ctx.strokeText(text, x, y);
    ctx.fillStyle = 'rgba(120, 225, 255, 0.95)';
    ctx.fillText(text, x, y);
    ctx.restore();
  };
  for (const line of grid.lines) {
    ctx.beginPath();
    for (const run of line.runs) {
      ctx.moveTo(run[0].x * f, run[0].y * f);
      for (let i = 1; i < run.length; i++) ctx.lineTo(run[i].x * f, run[i].y * f);
    }
    ctx.stroke();
    if (line.at) label(line.label, line.at.x * f + 3 / s, line.at.y * f + (line.kind === 'ra' ? -3 : 13) / s);
  }
  const c = grid.center ? { x: grid.center.x * f, y: grid.center.y * f } : null;
  if (c) {
    ctx.strokeStyle = 'rgba(56, 213, 255, 0.8)';
    ctx.beginPath();
    for (const [ux, uy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
      ctx.moveTo(c.x + (ux * 5) / s, c.y + (uy * 5) / s);
      ctx.lineTo(c.x + (ux * 14) / s, c.y + (uy * 14) / s);
    }
    ctx.stroke();
  }
}

// The names of the matched stars that can be written without covering one another (at most
// 14), placed before anything else is labelled.
function matchedNames(ctx, sol) {
  const f = scaleF();
  const s = state.s;
  const out = [];
  ctx.font = `bold ${12 / s}px sans-serif`;
  for (const m of (Array.isArray(sol.matched) ? sol.matched : []).filter((x) => x.name)) {
    if (out.length >= 14) break;
    const x = m.x * f + 12 / s;
    const y = m.y * f - 6 / s;
    if (placeLabel(ctx, String(m.name), x, y, 12 / s)) out.push({ text: String(m.name), x, y });
  }
  return out;
}

// The matched catalogue stars (pixel positions from the solver): tangent-plane and fisheye alike.
function drawMatched(ctx, sol, names) {
  const f = scaleF();
  const s = state.s;
  const matched = Array.isArray(sol.matched) ? sol.matched : [];
  ctx.strokeStyle = 'rgba(102, 242, 178, 0.85)';
  ctx.lineWidth = Math.max(1.6 / s, 0.06);
  for (const m of matched) {
    ctx.beginPath();
    ctx.arc(m.x * f, m.y * f, 9 / s, 0, Math.PI * 2);
    ctx.stroke();
  }
  ctx.fillStyle = 'rgba(102, 242, 178, 0.95)';
  ctx.font = `bold ${12 / s}px sans-serif`;
  for (const n of names) ctx.fillText(n.text, n.x, n.y);
}

function toPreview(clientX, clientY) {
  const r = state.canvas.getBoundingClientRect();
  return { u: (clientX - r.left - state.tx) / state.s, v: (clientY - r.top - state.ty) / state.s };
}

function nearestSource(u, v) {
  const f = scaleF();
  const lim = 16 / state.s;
  let best = null;
  let bestD = Infinity;
  for (const src of (state.report && state.report.sources) || []) {
    if (state.classFilter && src.class !== state.classFilter) continue;
    const d = Math.hypot(src.x * f - u, src.y * f - v);
    if (d <= lim && d < bestD) {
      best = src;
      bestD = d;
    }
  }
  return best;
}

export function fit() {
  const p = previewSize();
  if (!state.canvas || !p.w || !p.h) return;
  const { w, h } = viewSize();
  state.needsFit = w <= 1 || h <= 1;
  state.s = Math.min(64, Math.max(0.05, Math.min(w / p.w, h / p.h) * 0.98));
  state.tx = (w - p.w * state.s) / 2;
  state.ty = (h - p.h * state.s) / 2;
  // Until the user zooms or pans, a resize fits the photo again.
  state.fitted = true;
  requestDraw();
}

function zoomAt(factor, cx, cy) {
  state.fitted = false;
  const s2 = Math.min(64, Math.max(0.05, state.s * factor));
  const u = (cx - state.tx) / state.s;
  const v = (cy - state.ty) / state.s;
  state.s = s2;
  state.tx = cx - u * s2;
  state.ty = cy - v * s2;
  requestDraw();
}

export function init(onClick) {
  state.canvas = $('viewer-canvas');
  state.wrap = $('viewer-wrap');
  state.onClick = onClick;
  if (!state.canvas || !state.wrap) return;
  state.ctx = state.canvas.getContext('2d');
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(resize).observe(state.wrap);
  window.addEventListener('resize', resize);
  let drag = null;
  state.canvas.addEventListener('pointerdown', (e) => {
    drag = { x: e.clientX, y: e.clientY, moved: false, id: e.pointerId };
    state.canvas.setPointerCapture?.(e.pointerId);
    state.canvas.classList.add('dragging');
  });
  state.canvas.addEventListener('pointermove', (e) => {
    if (state.report) {
      const { u, v } = toPreview(e.clientX, e.clientY);
      const f = scaleF();
      const X = Math.round(u / f);
      const Y = Math.round(v / f);
      const inside = X >= 0 && Y >= 0 && X < state.report.width && Y < state.report.height;
      setText('hud-pos', inside ? `x ${X}  y ${Y}` : '—');
    }
    if (!drag) return;
    const dx = e.clientX - drag.x;
    const dy = e.clientY - drag.y;
    if (Math.abs(dx) + Math.abs(dy) > 3) drag.moved = true;
    drag.x = e.clientX;
    drag.y = e.clientY;
    state.tx += dx;
    state.ty += dy;
    if (drag.moved) state.fitted = false;
    requestDraw();
  });
  const end = (e) => {
    if (!drag) return;
    const click = !drag.moved;
    drag = null;
    state.canvas.classList.remove('dragging');
    if (click && e.type === 'pointerup' && state.report) {
      const { u, v } = toPreview(e.clientX, e.clientY);
      const src = nearestSource(u, v);
      if (src && state.onClick) state.onClick(src.id);
    }
  };
  state.canvas.addEventListener('pointerup', end);
  state.canvas.addEventListener('pointercancel', end);
  state.canvas.addEventListener('pointerleave', () => setText('hud-pos', '—'));
  state.canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const r = state.canvas.getBoundingClientRect();
    zoomAt(e.deltaY > 0 ? 0.85 : 1.18, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  state.canvas.addEventListener('dblclick', () => fit());
  // By keyboard: + and − zoom on the centre, the arrows pan, 0 fits the photo again.
  state.canvas.tabIndex = 0;
  state.canvas.addEventListener('keydown', (e) => {
    const { w, h } = viewSize();
    const step = Math.max(20, Math.min(w, h) / 8);
    const pan = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] }[e.key];
    if (e.key === '+' || e.key === '=') zoomAt(1.18, w / 2, h / 2);
    else if (e.key === '-' || e.key === '−') zoomAt(0.85, w / 2, h / 2);
    else if (e.key === '0' || e.key === 'Home') fit();
    else if (pan) {
      state.tx += pan[0];
      state.ty += pan[1];
      state.fitted = false;
      requestDraw();
    } else return;
    e.preventDefault();
  });
  resize();
}

export function setReport(report, decoded) {
  state.report = report;
  state.decoded = decoded;
  state.layer = 'image';
  state.selectedId = null;
  state.layerDirty = true;
  resize();
  fit();
}

export function setLayer(layer) {
  state.layer = layer;
  state.layerDirty = true;
  requestDraw();
}

export function setStretch(b, c) {
  state.b = b;
  state.c = c;
  state.layerDirty = true;
  requestDraw();
}

export function setClassFilter(cls) {
  state.classFilter = cls || null;
  requestDraw();
}

export function setOverlay(on) {
  state.markers = !!on;
  requestDraw();
}

export function setSolution(sol) {
  state.solution = sol || null;
  requestDraw();
}

export function setSkyGrid(on) {
  state.skyGrid = !!on;
  requestDraw();
}

export function setSelected(id) {
  state.selectedId = id;
  requestDraw();
}

export function centerOn(src) {
  if (!src || !state.canvas) return;
  state.fitted = false;
  if (state.s < 2) state.s = 4;
  const f = scaleF();
  const { w, h } = viewSize();
  state.tx = w / 2 - src.x * f * state.s;
  state.ty = h / 2 - src.y * f * state.s;
  requestDraw();
}

/** A snapshot for tests and the debug object: the view transform and the current layer. */
/** Sets the zoom so that one photo pixel takes `k` screen units, keeping the view's centre. */
export function zoomToPhoto(k) {
  const { w, h } = viewSize();
  zoomAt((k / scaleF()) / state.s, w / 2, h / 2);
}

export function viewState() {
  return { s: state.s, tx: state.tx, ty: state.ty, layer: state.layer, markers: state.markers, skyGrid: state.skyGrid,
    b: state.b, c: state.c, hasLayer: !!state.layerCanvas, photoPixels: state.photoPixels, f: scaleF(),
    preview: previewSize(), labels: labelBoxes.map((b) => ({ ...b })) };
}

export const viewer = { init, setReport, setLayer, setStretch, setOverlay, setClassFilter, setSolution, setSkyGrid, fit, requestDraw, centerOn };
