// What the studio's viewer and the case report both draw over a photo: the colour of each
// still-image class and the mapping of a sky position to the photo's pixels.

export const CLASS_COLORS = {
  ponctuelle: '#7dd3fc',
  trainee: '#fcd34d',
  pixel_chaud: '#94a3b8',
  etendue: '#c4b5fd',
  a_revoir: '#ff5d7d',
};

export function classColor(cls) {
  return CLASS_COLORS[cls] || '#ffffff';
}

/** Sky position (degrees) to full-resolution pixel through a WcsLite, or null. */
export function wcsToPixel(wcs, raDeg, decDeg) {
  if (!wcs || !wcs.crval || !wcs.cd || !wcs.crpix) return null;
  const d = Math.PI / 180;
  const a0 = wcs.crval[0] * d;
  const d0 = wcs.crval[1] * d;
  const a = raDeg * d;
  const de = decDeg * d;
  const cosc = Math.sin(d0) * Math.sin(de) + Math.cos(d0) * Math.cos(de) * Math.cos(a - a0);
  if (cosc <= 1e-9) return null;
  const xi = (Math.cos(de) * Math.sin(a - a0)) / cosc;
  const eta = (Math.cos(d0) * Math.sin(de) - Math.sin(d0) * Math.cos(de) * Math.cos(a - a0)) / cosc;
  const [[ca, cb], [cc, cd]] = wcs.cd;
  const det = ca * cd - cb * cc;
  if (Math.abs(det) < 1e-18) return null;
  let dx = (cd * xi - cb * eta) / det;
  let dy = (-cc * xi + ca * eta) / det;
  const k1 = Number(wcs.k1) || 0;
  const k2 = Number(wcs.k2) || 0;
  if (k1 !== 0 || k2 !== 0) {
    const r0 = Number(wcs.r0) || 1;
    const q = (dx * dx + dy * dy) / (r0 * r0);
    // The distorted radius ρ(1 + k1·q + k2·q²), q = ρ²/r0², grows with ρ only while its slope
    // 1 + 3·k1·q + 5·k2·q² stays > 0 on the way out (which also keeps the factor positive); past
    // the first radius where it stops, a barrel folds far points back across the centre, so they
    // have no place on the frame. The slope is lowest at q itself or at its vertex.
    const slope = (t) => 1 + 3 * k1 * t + 5 * k2 * t * t;
    const vertex = k2 > 0 ? (-3 * k1) / (10 * k2) : -1;
    if (slope(q) <= 1e-6 || (vertex > 0 && vertex < q && slope(vertex) <= 1e-6)) return null;
    const fac = 1 + k1 * q + k2 * q * q;
    dx *= fac;
    dy *= fac;
  }
  return { x: wcs.crpix[0] + dx, y: wcs.crpix[1] + dy };
}

/**
 * Sky position (degrees) to full-resolution pixel through a fisheye solution, or null: the
 * direction in the camera frame (the rotation's transpose), its angle θ from the axis and
 * azimuth φ, then r = f·θ·(1 + k·θ²) plus the lens's first-harmonic terms, mirrored by the
 * parity. A direction past the point where the law stops growing has no place on the frame.
 */
export function fisheyeToPixel(fe, raDeg, decDeg) {
  if (!fe || !Array.isArray(fe.rot) || !(Number(fe.f_px) > 0)) return null;
  const d = Math.PI / 180;
  const a = raDeg * d;
  const de = decDeg * d;
  const s = [Math.cos(de) * Math.cos(a), Math.cos(de) * Math.sin(a), Math.sin(de)];
  const R = fe.rot;
  const c = [0, 1, 2].map((j) => R[0][j] * s[0] + R[1][j] * s[1] + R[2][j] * s[2]);
  const theta = Math.acos(Math.max(-1, Math.min(1, c[2])));
  const k = Number(fe.k) || 0;
  if (theta > 0.9 * Math.PI || 1 + 3 * k * theta * theta <= 1e-6) return null;
  const sn = Math.hypot(c[0], c[1]);
  const cp = sn > 1e-15 ? c[0] / sn : 1;
  const sp = sn > 1e-15 ? c[1] / sn : 0;
  const as = Array.isArray(fe.asym) ? fe.asym.map((v) => Number(v) || 0) : [0, 0, 0, 0, 0, 0, 0, 0];
  const f = Number(fe.f_px);
  const t3 = theta * theta * theta;
  const out = f * (theta * (1 + k * theta * theta) + theta * (as[0] * cp + as[1] * sp) + t3 * (as[2] * cp + as[3] * sp));
  const across = f * (theta * (as[4] * cp + as[5] * sp) + t3 * (as[6] * cp + as[7] * sp));
  const ox = out * cp - across * sp;
  const oy = out * sp + across * cp;
  const parity = Number(fe.parity) < 0 ? -1 : 1;
  return { x: Number(fe.cx) + ox * parity, y: Number(fe.cy) + oy };
}

/** Sky position to full-resolution pixel through whichever mapping the solution carries, or null. */
export function solutionToPixel(sol, raDeg, decDeg) {
  if (!sol) return null;
  if (sol.wcs) return wcsToPixel(sol.wcs, raDeg, decDeg);
  if (sol.fisheye) return fisheyeToPixel(sol.fisheye, raDeg, decDeg);
  return null;
}

/**
 * The sky grid of a solved photo in full-resolution pixels: the meridians and parallels around
 * the solved centre, as runs of points (a run breaks where the mapping has no place), each line
 * with where its label goes (the meridian's hour and the parallel's degrees, at the centre's
 * declination and right ascension), and the centre. An all-sky field walks the whole sphere.
 * @returns {{lines: {kind: 'ra'|'dec', label: string, at: {x: number, y: number}|null,
 *   runs: {x: number, y: number}[][]}[], center: {x: number, y: number}|null}}
 */
export function skyGrid(sol) {
  const lines = [];
  if (!sol || !sol.solved || !(sol.wcs || sol.fisheye)) return { lines, center: null };
  const proj = (ra, dec) => solutionToPixel(sol, ((ra % 360) + 360) % 360, dec);
  const fov = Number(sol.fov_x_deg) || (sol.fisheye ? 180 : 60);
  const ra0 = Number(sol.ra_center) || 0;
  const dec0 = Number(sol.dec_center) || 0;
  const step = fov >= 80 ? 15 : fov >= 40 ? 10 : fov >= 20 ? 5 : 2;
  const sub = step / 8;
  const decMin = Math.max(-88, Math.floor((dec0 - 0.8 * fov) / step) * step);
  const decMax = Math.min(88, Math.ceil((dec0 + 0.8 * fov) / step) * step);
  // Right ascension is walked once around at most.
  const raHalf = Math.min(fov, 180);
  const raFrom = Math.floor((ra0 - raHalf) / step) * step;
  const raTo = raHalf >= 180 ? raFrom + 360 - step / 2 : ra0 + raHalf;
  const runsOf = (pts) => {
    const runs = [];
    let cur = [];
    for (const p of pts) {
      if (p) cur.push(p);
      else if (cur.length) {
        runs.push(cur);
        cur = [];
      }
    }
    if (cur.length) runs.push(cur);
    return runs.filter((r) => r.length > 1);
  };
  for (let ra = raFrom; ra <= raTo; ra += step) {
    const pts = [];
    for (let dec = decMin; dec <= decMax + 1e-9; dec += sub) pts.push(proj(ra, dec));
    const hours = Math.round((((ra % 360) + 360) % 360) / 15) % 24;
    lines.push({ kind: 'ra', label: hours + 'h', at: proj(ra, dec0), runs: runsOf(pts) });
  }
  const raSpan = raHalf >= 180 ? [raFrom, raFrom + 360] : [ra0 - raHalf, ra0 + raHalf];
  for (let dec = decMin; dec <= decMax + 1e-9; dec += step) {
    const pts = [];
    for (let ra = raSpan[0]; ra <= raSpan[1] + 1e-9; ra += sub) pts.push(proj(ra, dec));
    lines.push({ kind: 'dec', label: (dec > 0 ? '+' : dec < 0 ? '−' : '') + Math.abs(Math.round(dec)) + '°', at: proj(ra0, dec), runs: runsOf(pts) });
  }
  return { lines, center: proj(ra0, dec0) };
}
