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
