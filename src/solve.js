// Putting photos on the sky: the studio's anchoring block (solve_field on the open case's
// star-like sources, the solution panel, camera profiles) and the celestial-navigation view
// (zenith photos timed, analysed and solved, then celestial_fix). Angles in degrees.
import { invoke } from './calls.js';
import { openDialog, openExternal } from './dialogs.js';
import { basename, enCount, fmtDec, fmtLatLon, fmtRa, frCount, parseLocalMinute } from './format.js';
import { logEvent, reportError } from './journal.js';
import { L, nativeText } from './lang.js';
import { $, focusNew, runWithBusy } from './wiring.js';
import {
  getCurrentCase, caseChanged, on, ensureEngineInit, readFovDeg, saveCamProfile, getStationGps, IMAGE_EXTENSIONS,
} from './state.js';

// Opening a case shows its stored solution, or the unsolved panel.
on('case-open', (c) => {
  if (c && c.solution) renderAnchorPanel(c.solution);
  else resetAnchorPanel();
});

/** The sources handed to the plate solver: the point-like and to-review ones. */
export function solverSources(report) {
  return ((report && report.sources) || [])
    .filter((s) => s.class === 'ponctuelle' || s.class === 'a_revoir')
    .map((s) => ({ x: s.x, y: s.y, flux: s.flux, id: s.id, class: s.class }));
}

function setStatus(text) {
  const el = $('anchor-status');
  if (el) el.textContent = text;
}

export function resetAnchorPanel() {
  setStatus(L('non résolu', 'not solved'));
  const box = $('anchor-result');
  if (box) {
    box.textContent = '';
    box.classList.add('hidden');
  }
}

function row(box, label, value, warn) {
  const r = document.createElement('div');
  r.className = 'anchor-row' + (warn ? ' warn' : '');
  const a = document.createElement('span');
  a.className = 'anchor-label';
  a.textContent = label;
  const b = document.createElement('span');
  b.className = 'anchor-value mono';
  b.textContent = value;
  r.append(a, b);
  box.appendChild(r);
}

export function renderAnchorPanel(sol) {
  const box = $('anchor-result');
  if (!box) return;
  box.textContent = '';
  box.classList.remove('hidden');
  if (!sol || !sol.solved) {
    setStatus(L('non résolu', 'not solved'));
    const p = document.createElement('p');
    p.className = 'anchor-fail';
    p.textContent = '✕ ' + nativeText((sol && sol.reason) || 'champ non résolu') + L(' — vérifie le champ estimé et réessaie.', ' — check the estimated field and try again.');
    box.appendChild(p);
    return;
  }
  const solid = sol.quality === 'solide';
  setStatus(solid ? L('résolu ✓', 'solved ✓') : L('résolution incertaine', 'uncertain solution'));
  if (solid) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn small save-profile';
    b.textContent = L('📷 Enregistrer comme profil caméra', '📷 Save as camera profile');
    b.addEventListener('click', () => saveCamProfile(sol, 'photo'));
    box.appendChild(b);
  }
  const f1 = (v) => Number(v).toFixed(1);
  row(box, L('Centre du champ', 'Field center'), `${fmtRa(sol.ra_center)} · ${fmtDec(sol.dec_center)}`);
  row(box, L('Champ mesuré', 'Measured field'), `${f1(sol.fov_x_deg)}° (${L('échelle', 'scale')} ${f1(sol.pixel_scale_arcsec)}″/px)`);
  if (sol.rotation_deg !== undefined && sol.rotation_deg !== null) {
    row(box, L('Rotation du nord', 'North rotation'), `${f1(sol.rotation_deg)}°${Number(sol.parity) < 0 ? L(' (image miroir)', ' (mirrored image)') : ''}`);
  }
  if (sol.projection === 'fisheye-equidistant') {
    row(box, 'Projection', L(`fisheye équidistant (f = ${Number(sol.f_px).toFixed(0)} px)`, `equidistant fisheye (f = ${Number(sol.f_px).toFixed(0)} px)`));
  }
  row(box, L('Étoiles appariées', 'Matched stars'), `${sol.n_matched} / ${sol.n_detected} ${L('détectées', 'detected')}`);
  row(box, L('Résidu', 'Residual'), `${f1(sol.residual_arcmin)}′ — ${solid ? L('solide', 'solid') : L('incertaine, à recouper', 'uncertain, cross-check it')}`, !solid);
  if (sol.center_azel) {
    row(box, L('Visée (az/él)', 'Aim (az/el)'), `az ${f1(sol.center_azel.az)}° · ${L('él', 'el')} ${f1(sol.center_azel.el)}°`);
  }
  // Observed radius r_u (1 + k1 q + k2 q²), q = (r_u / r0)²: at the corner (q = 1) a negative
  // k1 + k2 pulls the image in (barrel).
  const k1 = Number(sol.distortion_k1) + (Number(sol.distortion_k2) || 0);
  if (sol.distortion_k1 !== undefined && sol.distortion_k1 !== null && k1 !== 0 && Number.isFinite(k1)) {
    const pct = (Math.abs(k1) * 100).toFixed(1);
    row(box, L('Objectif', 'Lens'), L(`distorsion ${k1 < 0 ? 'barillet' : 'coussinet'} ${pct} % au coin — mesurée et corrigée`,
      `${k1 < 0 ? 'barrel' : 'pincushion'} distortion ${pct}% at the corner — measured and corrected`));
  }
  const names = (Array.isArray(sol.matched) ? sol.matched : []).filter((m) => m.name).map((m) => String(m.name));
  if (names.length) {
    const p = document.createElement('p');
    p.className = 'anchor-stars';
    p.textContent = '⭐ ' + names.slice(0, 8).join(' · ');
    box.appendChild(p);
  }
  const note = document.createElement('p');
  note.className = 'anchor-note muted';
  note.textContent = nativeText(sol.note || '');
  box.appendChild(note);
}

export async function runSolve() {
  const c = getCurrentCase();
  if (!c) {
    window.alert(L("Analyse d'abord une image.", 'Analyze an image first.'));
    return;
  }
  const sources = solverSources(c.report);
  if (sources.length < 8) {
    setStatus(L(`impossible : ${frCount(sources.length, 'étoile nette', 'étoiles nettes')} — il en faut 8`, `impossible: ${enCount(sources.length, 'sharp star', 'sharp stars')} — 8 are needed`));
    return;
  }
  const fov = readFovDeg('solve-fov', 70);
  const dt = $('solve-datetime')?.value;
  const t = dt ? parseLocalMinute(dt) : NaN;
  const obsUnixMs = Number.isFinite(t) ? t : Date.now();
  const gps = getStationGps();
  setStatus(L('résolution…', 'solving…'));
  let sol;
  try {
    // An all-sky photo's circle, where its analysis found one, sets the lens's scale.
    sol = await invoke('solve_field', {
      sources, width: c.report.width, height: c.report.height, fovHintDeg: fov,
      lat: gps ? gps.lat : null, lon: gps ? gps.lon : null, obsUnixMs,
      skyCircle: c.report.sky_circle || null,
    });
  } catch (e) {
    const shown = reportError(L('Ancrage astrométrique : ', 'Astrometric anchoring: '), e);
    if (getCurrentCase() === c) {
      setStatus(L('erreur moteur', 'engine error'));
      const box = $('anchor-result');
      if (box) {
        box.textContent = '';
        const p = document.createElement('p');
        p.className = 'anchor-fail';
        p.textContent = '✕ ' + shown;
        box.appendChild(p);
        box.classList.remove('hidden');
      }
    }
    return;
  }
  // The reply belongs to the case that asked, even if another one is open now.
  c.solution = sol;
  if (sol && sol.solved) c.report.sky_anchor = sol;
  if (getCurrentCase() === c) {
    renderAnchorPanel(sol);
    // The keyboard goes on from the answer, beside the grid and names it brought.
    focusNew('anchor-result');
  }
  caseChanged(c);
  if (sol && sol.solved) {
    const q = sol.quality === 'solide' ? L('solide', 'solid') : L(String(sol.quality), 'uncertain');
    logEvent(L(
      `🎯 Champ résolu : centre ${fmtRa(sol.ra_center)} ${fmtDec(sol.dec_center)}, ${sol.n_matched} étoiles appariées, résidu ${Number(sol.residual_arcmin).toFixed(1)}′ (${q}).`,
      `🎯 Field solved: center ${fmtRa(sol.ra_center)} ${fmtDec(sol.dec_center)}, ${sol.n_matched} matched stars, residual ${Number(sol.residual_arcmin).toFixed(1)}′ (${q}).`), true);
  } else {
    logEvent(L('Ancrage astrométrique : ', 'Astrometric anchoring: ') + ((sol && sol.reason) ? nativeText(sol.reason) : L('champ non résolu', 'field not solved')));
  }
}

// ---- celestial navigation -------------------------------------------------------------------

export const navShots = [];

export function parseExifLocal(text) {
  const m = /^(\d{4})[:-](\d{2})[:-](\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(String(text || ''));
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  return Number.isFinite(d.getTime()) ? d.getTime() : null;
}

export function renderNavShots() {
  const list = $('nav-shots');
  if (list) {
    list.textContent = '';
    for (const shot of navShots) {
      const r = document.createElement('div');
      r.className = 'nav-shot' + (shot.status === 'ok' ? ' ok' : shot.status === 'fail' ? ' fail' : '');
      const name = document.createElement('span');
      name.className = 'nav-shot-name';
      name.textContent = shot.name;
      const st = document.createElement('span');
      st.className = 'nav-shot-status';
      st.textContent = shot.status === 'ok'
        ? L(`✓ résolu · zénith ${fmtRa(shot.sol.ra_center)} ${fmtDec(shot.sol.dec_center)}`, `✓ solved · zenith ${fmtRa(shot.sol.ra_center)} ${fmtDec(shot.sol.dec_center)}`)
        : shot.status === 'fail' ? '✕ ' + (shot.reason || L('non résolu', 'not solved'))
          : shot.active ? L(`… résolution (photo ${shot.step})`, `… solving (photo ${shot.step})`) : L(`en attente (photo ${shot.step})`, `waiting (photo ${shot.step})`);
      const del = document.createElement('button');
      del.type = 'button';
      del.className = 'btn small';
      del.textContent = '✕';
      del.addEventListener('click', () => {
        const i = navShots.indexOf(shot);
        if (i >= 0) navShots.splice(i, 1);
        renderNavShots();
      });
      r.append(name, st, del);
      list.appendChild(r);
    }
  }
  updateNavFixBtn();
}

export function updateNavFixBtn() {
  const b = $('btn-nav-fix');
  if (b) b.disabled = !navShots.some((s) => s.status === 'ok');
}

async function processShot(shot, fov) {
  try {
    try {
      const t = await invoke('read_photo_time', { path: shot.path });
      if (t && t.source === 'exif') {
        const ms = parseExifLocal(t.datetime_local);
        if (ms !== null) {
          shot.unix_ms = ms;
          shot.timeSource = 'EXIF';
        }
      } else if (t && t.source === 'mtime' && Number(t.unix_ms)) {
        shot.unix_ms = Number(t.unix_ms);
        shot.timeSource = 'fichier';
      }
    } catch (_) {
      // the current time stays
    }
    await ensureEngineInit();
    const report = await invoke('analyze_real_image', { path: shot.path, kSigma: 4.5, psfFwhm: 3, forceCpu: false });
    const sol = await invoke('solve_field', {
      sources: solverSources(report), width: report.width, height: report.height, fovHintDeg: fov,
      lat: null, lon: null, obsUnixMs: shot.unix_ms, skyCircle: report.sky_circle || null,
    });
    if (sol && sol.solved) {
      shot.status = 'ok';
      shot.sol = sol;
    } else {
      shot.status = 'fail';
      shot.reason = nativeText((sol && sol.reason) || '');
    }
  } catch (e) {
    // The row is where the user looks: it shows the sentence, the journal keeps the native text.
    shot.status = 'fail';
    shot.reason = reportError(L('Navigation : ', 'Navigation: ') + shot.name + ' : ', e);
  }
  renderNavShots();
}

function navMessage(text) {
  const m = $('nav-message');
  if (!m) return;
  m.textContent = text || '';
  m.classList.toggle('hidden', !text);
}

export async function navAddPhoto() {
  let picked;
  navMessage('');
  try {
    picked = await openDialog({ multiple: true, filters: [{ name: L('Images ciel', 'Sky images'), extensions: IMAGE_EXTENSIONS }] });
  } catch (e) {
    navMessage(reportError(L('Sélection fichier : ', 'File selection: '), e));
    return;
  }
  if (!picked) return;
  const paths = Array.isArray(picked) ? picked : [picked];
  const fov = readFovDeg('nav-fov', 70);
  // Every photo of the addition gets its row at once, then they are solved one at a time.
  const shots = paths.map((path, i) => ({
    path, name: basename(path), status: 'solving', unix_ms: Date.now(), timeSource: 'maintenant', step: `${i + 1}/${paths.length}`,
  }));
  navShots.push(...shots);
  renderNavShots();
  for (const shot of shots) {
    if (!navShots.includes(shot)) continue; // removed while waiting
    shot.active = true;
    renderNavShots();
    await processShot(shot, fov);
    shot.active = false;
  }
}

export async function navComputeFix() {
  const solved = navShots.filter((s) => s.status === 'ok');
  if (!solved.length) return;
  const box = $('nav-result');
  const show = () => box && box.classList.remove('hidden');
  let fix;
  try {
    fix = await invoke('celestial_fix', {
      fields: solved.map((s) => ({ ra: s.sol.ra_center, dec: s.sol.dec_center, unix_ms: s.unix_ms })),
    });
  } catch (e) {
    if (box) box.textContent = L('Erreur : ', 'Error: ') + reportError(L('Position céleste : ', 'Celestial fix: '), e);
    show();
    return;
  }
  if (!box) return;
  box.textContent = '';
  show();
  if (!fix || fix.ok === false) {
    box.textContent = (fix && fix.reason) ? nativeText(fix.reason) : L('position non calculable', 'position cannot be computed');
    return;
  }
  const sigma = Math.round(Number(fix.sigma_km));
  const h = document.createElement('h3');
  h.textContent = '📍 ' + fmtLatLon(fix.lat, fix.lon);
  const p = document.createElement('p');
  p.textContent = L(`d'après ${fix.n_photos} photo${fix.n_photos > 1 ? 's' : ''} · incertitude ± ${sigma} km (cohérence entre photos)`,
    `from ${fix.n_photos} photo${fix.n_photos > 1 ? 's' : ''} · uncertainty ± ${sigma} km (consistency between photos)`);
  box.append(h, p);
  if (!solved.some((s) => s.timeSource === 'EXIF')) {
    const w = document.createElement('p');
    w.className = 'warn';
    w.textContent = L("⚠ Heure des photos non lue dans l'EXIF (prise depuis le fichier/maintenant) — 1 minute d'erreur d'heure ≈ 28 km de longitude. Vérifie l'horloge de ton appareil.",
      '⚠ Photo time not read from EXIF (taken from the file/now) — 1 minute of clock error ≈ 28 km of longitude. Check your device clock.');
    box.appendChild(w);
  }
  const map = document.createElement('button');
  map.type = 'button';
  map.className = 'btn small nav-map';
  map.textContent = L('🗺 Voir sur une carte', '🗺 See on a map');
  const lat = Number(fix.lat);
  const lon = Number(fix.lon);
  map.addEventListener('click', () => {
    const url = `https://www.openstreetmap.org/?mlat=${lat.toFixed(5)}&mlon=${lon.toFixed(5)}#map=9/${lat.toFixed(3)}/${lon.toFixed(3)}`;
    openExternal(url).catch(() => {});
  });
  box.appendChild(map);
  const note = document.createElement('p');
  note.className = 'muted';
  note.textContent = nativeText(fix.note || '');
  box.appendChild(note);
  logEvent(L(`🧭 Position céleste : ${fmtLatLon(lat, lon)} (±${sigma} km, ${frCount(fix.n_photos, 'photo', 'photos')}).`,
    `🧭 Celestial fix: ${fmtLatLon(lat, lon)} (±${sigma} km, ${enCount(fix.n_photos, 'photo', 'photos')}).`));
}

export function attachSolveButtons(attach) {
  attach('btn-solve', () => runWithBusy('btn-solve', L('Résolution…', 'Solving…'), runSolve));
  attach('btn-nav-add', () => navAddPhoto());
  attach('btn-nav-fix', () => runWithBusy('btn-nav-fix', L('Calcul…', 'Computing…'), navComputeFix).then(updateNavFixBtn));
  attach('btn-nav-clear', () => {
    navShots.length = 0;
    renderNavShots();
    const box = $('nav-result');
    if (box) {
      box.textContent = '';
      box.classList.add('hidden');
    }
  });
}
