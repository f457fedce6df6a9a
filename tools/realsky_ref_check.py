#!/usr/bin/python3
# Which centre do the catalogue stars support on a real photo: the reference header's, or the
# solver's? Run realsky_bench --only ID --dump DIR first, then
#   /usr/bin/python3 tools/realsky_ref_check.py ID DIR [pair radius px = 3] [magnitude limit = 5]
# Pairs are made through the REFERENCE header itself (a catalogue star of the built-in catalogue,
# placed by astropy through the header, and the nearest detected source within the radius), so
# they lean towards the reference, not towards the solver. On them it prints each answer's
# residuals, then fits the symmetric fisheye anew (all-sky frames) and tangent-plane polynomials
# of order 1 to 4 (astropy's TAN projection about a point iterated to the answer's pixel, the
# polynomial by least squares), pairs past three times the median residual dropped, and says where
# each puts the answer's pixel on the sky. A header of lower order than the lens needs misfits its
# own pairs by pixels, and its centre moves with it. Fits on a crop's pairs alone scatter by about
# a tenth of a degree at its centre (the axis and the lens term are weakly held there).
import json
import struct
import sys
from pathlib import Path

import numpy as np
import astropy.units as u
from astropy.coordinates import SkyCoord
from astropy.io import fits
from astropy.wcs import WCS

HERE = Path(__file__).resolve().parent.parent
ROOT = HERE.parent / 'shared' / 'testdata' / 'realsky'


def sep(ra1, de1, ra2, de2):
    return SkyCoord(ra1 * u.deg, de1 * u.deg).separation(SkyCoord(ra2 * u.deg, de2 * u.deg)).deg


def catalogue():
    raw = (HERE / 'native' / 'data' / 'stars_v1.bin').read_bytes()
    n = struct.unpack('<I', raw[4:8])[0]
    return np.frombuffer(raw[12:12 + 12 * n], dtype='<f4').reshape(n, 3).astype(float)


def fisheye_pix2sky(f, x, y):
    """The solver's fisheye for pixel arrays: r = f t (1 + k t^2) about its axis, plus the
    asymmetric terms where it has them (solved by fixed-point steps, as the program does)."""
    fp, k = f['f_px'], f['k']
    a = f.get('asym') or [0.0] * 8
    dx = (np.asarray(x, float) - f['cx']) * f['parity']
    dy = np.asarray(y, float) - f['cy']

    def theta(r):
        th = r / fp
        for _ in range(40):
            th = th - (th * (1 + k * th * th) - r / fp) / (1 + 3 * k * th * th)
        return th

    def symmetric(ox, oy):
        r = np.hypot(ox, oy)
        rr = np.where(r > 0, r, 1)
        th = theta(r)
        return th * ox / rr, th * oy / rr

    def offset(th, c, s, a):
        t3 = th ** 3
        out = fp * (th * (1 + k * th * th) + th * (a[0] * c + a[1] * s) + t3 * (a[2] * c + a[3] * s))
        across = fp * (th * (a[4] * c + a[5] * s) + t3 * (a[6] * c + a[7] * s))
        return out * c - across * s, out * s + across * c

    wx, wy = symmetric(dx, dy)
    if any(v != 0 for v in a):
        for _ in range(60):
            th = np.hypot(wx, wy)
            thr = np.where(th > 1e-15, th, 1)
            c, s = np.where(th > 1e-15, wx / thr, 1), np.where(th > 1e-15, wy / thr, 0)
            gx, gy = offset(th, c, s, a)
            sx, sy = offset(th, c, s, [0.0] * 8)
            wx, wy = symmetric(dx - (gx - sx), dy - (gy - sy))
    th = np.hypot(wx, wy)
    thr = np.where(th > 0, th, 1)
    cam = np.array([np.sin(th) * wx / thr, np.sin(th) * wy / thr, np.cos(th)])
    sky = np.array(f['rot']) @ cam
    return np.degrees(np.arctan2(sky[1], sky[0])) % 360, np.degrees(np.arcsin(np.clip(sky[2], -1, 1)))


def poly_centre(pairs, px0, order, start, clip):
    """RA/Dec at pixel px0 of a tangent-plane polynomial of `order` fitted to the pairs."""
    ra0, de0 = start
    keep = pairs
    ncoef = (order + 1) * (order + 2) // 2
    rms = np.nan
    for it in range(10):
        wt = WCS(naxis=2)
        wt.wcs.ctype = ['RA---TAN', 'DEC--TAN']
        wt.wcs.crval = [ra0, de0]
        wt.wcs.crpix = [1, 1]
        wt.wcs.cdelt = [1, 1]
        xi, eta = wt.wcs_world2pix(keep[:, 2], keep[:, 3], 1)
        xi, eta = xi - 1, eta - 1
        du, dv = keep[:, 0] - px0[0], keep[:, 1] - px0[1]
        a = np.stack([du ** i * dv ** j for i in range(order + 1) for j in range(order + 1 - i)], 1)
        cx, *_ = np.linalg.lstsq(a, xi, rcond=None)
        cy, *_ = np.linalg.lstsq(a, eta, rcond=None)
        res = np.hypot(a @ cx - xi, a @ cy - eta) * 60
        rms = np.sqrt((res ** 2).mean())
        ra0, de0 = wt.wcs_pix2world([[cx[0] + 1, cy[0] + 1]], 1)[0]
        if clip and it >= 3 and it % 2 == 1:
            good = res <= 3 * np.median(res)
            if good.sum() >= 2 * ncoef:
                keep = keep[good]
    return ra0, de0, rms, len(keep)


def rodrigues(w):
    t = np.linalg.norm(w)
    if t < 1e-15:
        return np.eye(3)
    k = w / t
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(t) * kx + (1 - np.cos(t)) * kx @ kx


def fisheye_fit(pairs, start, parity, clip=True):
    """The symmetric fisheye (rotation, f, k, axis) fitted anew to the pairs by Levenberg-Marquardt
    on their pixel residuals, from `start` (a solve's fisheye record)."""
    sky = np.stack([np.cos(np.radians(pairs[:, 3])) * np.cos(np.radians(pairs[:, 2])),
                    np.cos(np.radians(pairs[:, 3])) * np.sin(np.radians(pairs[:, 2])),
                    np.sin(np.radians(pairs[:, 3]))])
    r0 = np.array(start['rot'])

    def model(q):
        rot = r0 @ rodrigues(q[:3])
        cam = rot.T @ sky
        th = np.arccos(np.clip(cam[2], -1, 1))
        ph = np.arctan2(cam[1], cam[0])
        r = q[3] * th * (1 + q[4] * th * th)
        return np.concatenate([q[5] + parity * r * np.cos(ph) - pairs[:, 0], q[6] + r * np.sin(ph) - pairs[:, 1]]), rot

    q = np.array([0, 0, 0, start['f_px'], start['k'], start['cx'], start['cy']], float)
    lam = 1e-3
    res, _ = model(q)
    for _ in range(200):
        jac = np.empty((len(res), len(q)))
        for i in range(len(q)):
            h = 1e-7 * max(1.0, abs(q[i]))
            dq = q.copy()
            dq[i] += h
            jac[:, i] = (model(dq)[0] - res) / h
        a = jac.T @ jac
        step = np.linalg.solve(a + lam * np.diag(np.diag(a)), -jac.T @ res)
        trial, _ = model(q + step)
        if (trial ** 2).sum() < (res ** 2).sum():
            q, res, lam = q + step, trial, lam / 3
            if np.abs(step).max() < 1e-10:
                break
        else:
            lam *= 5
    _, rot = model(q)
    n = len(pairs)
    d = np.hypot(res[:n], res[n:])
    good = d <= 3 * np.median(d)
    if clip and not good.all() and good.sum() >= 16:
        out = dict(start)
        out.update({'rot': rot.tolist(), 'f_px': q[3], 'k': q[4], 'cx': q[5], 'cy': q[6]})
        return fisheye_fit(pairs[good], out, parity, clip)
    out = dict(start)
    out.update({'rot': rot.tolist(), 'f_px': q[3], 'k': q[4], 'cx': q[5], 'cy': q[6], 'asym': None})
    return out, np.sqrt((res[:n] ** 2 + res[n:] ** 2).mean()), n


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__ or 'usage: realsky_ref_check.py ID DUMP_DIR [radius_px] [mag]')
    fid, dump = sys.argv[1], Path(sys.argv[2])
    radius = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
    mag = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    truth = json.loads((ROOT / 'truth.json').read_text())
    e = next(x for x in truth['entries'] if x['id'] == fid)
    a = e['answer']
    crop = a.get('crop_box_px')
    x0, y0 = (crop['x0'], crop['y0']) if crop else (0, 0)
    w_px, h_px = (crop['size'], crop['size']) if crop else (e['width'], e['height'])
    px0 = (crop['centre_x'] - 0.5, crop['centre_y'] - 0.5) if crop else (e['width'] / 2 - 0.5, e['height'] / 2 - 0.5)
    hdr = fits.Header.fromstring((ROOT / e['wcs'].split(' ')[0]).read_text())
    ref = WCS(hdr)
    flip = e['file'].lower().endswith(('.fits', '.fit'))  # the header's rows count from the bottom

    cat = catalogue()
    near = sep(cat[:, 0], cat[:, 1], a['ra_deg'], a['dec_deg']) < 40
    cat = cat[near & (cat[:, 2] <= mag)]
    srcs = json.loads((dump / f'{fid}.json').read_text())
    src = np.array([[s['x'], s['y']] for s in srcs if s['class'] in ('ponctuelle', 'a_revoir')])
    if flip:  # every pixel below in the header's rows
        src[:, 1] = e['height'] - 1 - src[:, 1]
        px0 = (px0[0], e['height'] - 1 - px0[1])
    px, py = ref.all_world2pix(cat[:, 0], cat[:, 1], 0, quiet=True)
    inside = (px >= 0) & (px < w_px) & (py >= 0) & (py < h_px)
    pairs = []
    for i in np.nonzero(inside)[0]:
        d = np.hypot(src[:, 0] - (px[i] + x0), src[:, 1] - (py[i] + y0))
        j = int(np.argmin(d))
        if d[j] <= radius:
            pairs.append((src[j, 0], src[j, 1], cat[i, 0], cat[i, 1], px[i] + x0, py[i] + y0))
    p = np.array(pairs)
    print(f'{fid}: {inside.sum()} catalogue stars of magnitude {mag} or brighter inside through the reference, '
          f'{len(p)} paired within {radius} px')
    rr, rd = ref.all_pix2world(p[:, 0] - x0, p[:, 1] - y0, 0)
    ref_am = sep(rr, rd, p[:, 2], p[:, 3]) * 60
    print(f'  reference header on its own pairs: median {np.median(ref_am):.2f}\' '
          f'({np.median(np.hypot(p[:, 0] - p[:, 4], p[:, 1] - p[:, 5])):.2f} px)')
    sol = json.loads((dump / f'{fid}_solve.json').read_text())
    ours = None
    if sol.get('fisheye'):
        fl = dict(sol['fisheye'])
        if flip:  # the solver's pixels count rows from the top
            fl['rot'] = (np.array(fl['rot']) @ np.diag([1, -1, 1])).tolist()
            fl['cy'] = e['height'] - 1 - fl['cy']
        sol['fisheye'] = fl
        o_ra, o_de = fisheye_pix2sky(sol['fisheye'], p[:, 0], p[:, 1])
        print(f'  the solver\'s answer on the same pairs: median {np.median(sep(o_ra, o_de, p[:, 2], p[:, 3]) * 60):.2f}\'')
        ours = fisheye_pix2sky(sol['fisheye'], np.array(px0[0]), np.array(px0[1]))
        ours = (float(ours[0]), float(ours[1]))
        print(f'  the solver puts the answer\'s pixel {sep(*ours, a["ra_deg"], a["dec_deg"]):.3f} deg from the reference')
    if sol.get('fisheye') and len(p) >= 16:
        # The lens fitted anew on these pairs alone (from the solve's lens as a start, and again
        # from its axis moved 60 px: the least squares end at the same place), pairs past three
        # times the median residual dropped.
        for dx, dy in ((0, 0), (60, -60)):
            start = dict(sol['fisheye'])
            start['cx'] += dx
            start['cy'] += dy
            fl, rms, kept = fisheye_fit(p, start, sol['fisheye']['parity'])
            c_ra, c_de = fisheye_pix2sky(fl, np.array(px0[0]), np.array(px0[1]))
            c_ra, c_de = float(c_ra), float(c_de)
            print(f'  fisheye fitted on these pairs (start moved {dx},{dy} px): axis ({fl["cx"]:.0f}, {fl["cy"]:.0f}), '
                  f'k {fl["k"]:+.3f}, {kept} pairs kept, rms {rms:.2f} px; centre {sep(c_ra, c_de, a["ra_deg"], a["dec_deg"]):.3f} deg from the '
                  f'reference, {sep(c_ra, c_de, *ours):.3f} deg from the solver')
    for order in (1, 2, 3, 4):
        if len(p) < 3 * (order + 1) * (order + 2) // 2:
            continue
        ra0, de0, rms, kept = poly_centre(p, px0, order, (a['ra_deg'], a['dec_deg']), clip=True)
        line = (f'  order {order}: {kept} of {len(p)} pairs, rms {rms:.2f}\', centre '
                f'{sep(ra0, de0, a["ra_deg"], a["dec_deg"]):.3f} deg from the reference')
        if ours:
            line += f', {sep(ra0, de0, *ours):.3f} deg from the solver'
        # The fit's own scatter: the same fit on 100 resamplings of the pairs.
        rng = np.random.default_rng(1)
        boot = [poly_centre(p[rng.integers(0, len(p), len(p))], px0, order, (ra0, de0), clip=True)[:2]
                for _ in range(100)]
        spread = np.percentile([sep(b[0], b[1], ra0, de0) for b in boot], 68)
        line += f'; resampled, 68 % within {spread:.3f} deg'
        if ours:
            share = np.mean([sep(b[0], b[1], *ours) < sep(b[0], b[1], a['ra_deg'], a['dec_deg']) for b in boot])
            line += f', nearer the solver in {100 * share:.0f} %'
        print(line)


if __name__ == '__main__':
    main()
