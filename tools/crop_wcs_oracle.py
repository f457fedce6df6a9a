#!/usr/bin/python3
# A TAN-SIP solution of a real photo's central crop made here, apart from the program's solver and
# from the reference header: catalogue stars of the built-in catalogue are paired with detected
# sources from a start (the reference header, or the solver's answer), a TAN-SIP WCS is fitted to
# the pairs by least squares, the pairs are made again through that fit, and so on until the pairs
# no longer change. Both starts should end on the same pairs and the same centre; the centre is
# then what these stars say, whichever answer it began from. Run realsky_bench --only ID --dump DIR
# first, then
#   /usr/bin/python3 tools/crop_wcs_oracle.py ID DIR [pair radius px = 3] [magnitude limit = 5] [SIP order = 2]
# It prints, for each start and the SIP orders 1 to 3: the pairs kept, their residuals, the crop
# centre's RA/Dec and its distance from the reference answer and from the solver's; the reference
# header's and the solver's residuals on the final pairs; and the centre's scatter over resampled
# pairs. The fit is the one astropy.wcs.utils.fit_wcs_from_points makes (a tangent point, a CD
# matrix and SIP terms about the crop's centre), written out here on numpy because that function
# needs scipy; the fitted header is evaluated back through astropy.wcs, SIP terms included.
import json
import sys
import warnings
from pathlib import Path

import numpy as np
from astropy.io import fits
from astropy.wcs import WCS, FITSFixedWarning

sys.path.insert(0, str(Path(__file__).resolve().parent))
from realsky_ref_check import ROOT, catalogue, fisheye_pix2sky, sep  # noqa: E402


warnings.simplefilter('ignore', FITSFixedWarning)  # headers without an image


def tan_plane(ra0, de0):
    w = WCS(naxis=2)
    w.wcs.ctype = ['RA---TAN', 'DEC--TAN']
    w.wcs.crval = [ra0, de0]
    w.wcs.crpix = [0, 0]
    w.wcs.cdelt = [1, 1]
    return w


def terms(du, dv, order):
    return [(i, j) for i in range(order + 1) for j in range(order + 1 - i)], \
           np.stack([du ** i * dv ** j for i in range(order + 1) for j in range(order + 1 - i)], 1)


def fit_tan_sip(px, py, ra, de, centre, order, start):
    """A TAN-SIP header with CRPIX at `centre` (0-based pixels) fitted to the points: the tangent
    point is moved to the sky at CRPIX until the polynomial's constant term vanishes."""
    ra0, de0 = start
    du, dv = px - centre[0], py - centre[1]
    idx, a = terms(du, dv, order)
    for _ in range(30):
        xi, eta = tan_plane(ra0, de0).wcs_world2pix(ra, de, 0)
        cx, *_ = np.linalg.lstsq(a, xi, rcond=None)
        cy, *_ = np.linalg.lstsq(a, eta, rcond=None)
        ra1, de1 = tan_plane(ra0, de0).wcs_pix2world([[cx[0], cy[0]]], 0)[0]
        moved = sep(ra0, de0, ra1, de1)
        ra0, de0 = float(ra1), float(de1)
        if moved < 1e-9:
            break
    lin = {k: (cx[n], cy[n]) for n, k in enumerate(idx)}
    cd = np.array([[lin[(1, 0)][0], lin[(0, 1)][0]], [lin[(1, 0)][1], lin[(0, 1)][1]]])
    hdr = fits.Header()
    hdr['CTYPE1'], hdr['CTYPE2'] = ('RA---TAN-SIP', 'DEC--TAN-SIP') if order > 1 else ('RA---TAN', 'DEC--TAN')
    hdr['CRVAL1'], hdr['CRVAL2'] = ra0, de0
    hdr['CRPIX1'], hdr['CRPIX2'] = centre[0] + 1, centre[1] + 1
    for (r, c), v in zip(((1, 1), (1, 2), (2, 1), (2, 2)), cd.ravel()):
        hdr[f'CD{r}_{c}'] = v
    if order > 1:
        inv = np.linalg.inv(cd)
        hdr['A_ORDER'] = hdr['B_ORDER'] = order
        for (i, j) in idx:
            if i + j < 2:
                continue
            n = idx.index((i, j))
            sa, sb = inv @ np.array([cx[n], cy[n]])
            hdr[f'A_{i}_{j}'], hdr[f'B_{i}_{j}'] = sa, sb
    return WCS(hdr)


def pair(wcs_fn, src, cat, box, radius):
    """Each catalogue star placed inside the box by `wcs_fn` (sky -> 0-based pixels) with the
    nearest source within `radius`, kept when that star is also the source's nearest."""
    px, py = wcs_fn(cat[:, 0], cat[:, 1])
    inside = (px >= box[0]) & (px < box[2]) & (py >= box[1]) & (py < box[3])
    ci = np.nonzero(inside)[0]
    if len(ci) == 0:
        return np.empty((0, 2), int)
    d = np.hypot(src[:, None, 0] - px[None, ci], src[:, None, 1] - py[None, ci])  # sources x stars
    out = []
    for k, i in enumerate(ci):
        j = int(np.argmin(d[:, k]))
        if d[j, k] <= radius and int(np.argmin(d[j])) == k:
            out.append((j, i))
    return np.array(out, int).reshape(-1, 2)


def residual_arcmin(w, src, cat, pairs):
    ra, de = w.all_pix2world(src[pairs[:, 0], 0], src[pairs[:, 0], 1], 0)
    return sep(ra, de, cat[pairs[:, 1], 0], cat[pairs[:, 1], 1]) * 60


def solve_from(seed_fn, src, cat, box, centre, radius, order, start):
    pairs, w, kept = pair(seed_fn, src, cat, box, radius), None, None
    seen = []
    for _ in range(40):
        if len(pairs) < max(6, 2 * (order + 1) * (order + 2) // 2):
            return None
        keep = pairs
        for _ in range(3):  # pairs past three times the median residual dropped, once settled
            w = fit_tan_sip(src[keep[:, 0], 0], src[keep[:, 0], 1], cat[keep[:, 1], 0], cat[keep[:, 1], 1], centre,
                            order, start)
            res = residual_arcmin(w, src, cat, keep)
            good = res <= 3 * np.median(res)
            if good.all():
                break
            keep = keep[good]
        kept = keep
        key = frozenset(map(tuple, pairs.tolist()))
        if key in seen:
            break
        seen.append(key)
        pairs = pair(lambda r, d: w.all_world2pix(r, d, 0, quiet=True), src, cat, box, radius)
    return w, kept


def main():
    if len(sys.argv) < 3:
        sys.exit('usage: crop_wcs_oracle.py ID DUMP_DIR [radius_px] [mag] [order]')
    fid, dump = sys.argv[1], Path(sys.argv[2])
    radius = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
    mag = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    orders = [int(sys.argv[5])] if len(sys.argv) > 5 else [1, 2, 3]
    for need in (ROOT / 'truth.json', dump / f'{fid}.json', dump / f'{fid}_solve.json'):
        if not need.exists():
            sys.exit(f'{need} absent (the shared photos beside the project, and realsky_bench --only {fid} --dump {dump})')
    truth = json.loads((ROOT / 'truth.json').read_text())
    e = next((x for x in truth['entries'] if x['id'] == fid), None)
    if e is None or 'crop_box_px' not in e['answer']:
        sys.exit(f'{fid}: no such photo with a crop reference in truth.json')
    a = e['answer']
    crop = a['crop_box_px']
    x0, y0, size = crop['x0'], crop['y0'], crop['size']
    box = (x0, y0, x0 + size, y0 + size)
    centre = (crop['centre_x'] - 0.5, crop['centre_y'] - 0.5)
    if e['file'].lower().endswith(('.fits', '.fit')):
        sys.exit('a FITS frame counts its header rows from the bottom: not handled here')
    ref = WCS(fits.Header.fromstring((ROOT / e['wcs'].split(' ')[0]).read_text()))

    def ref_fn(r, d):
        x, y = ref.all_world2pix(r, d, 0, quiet=True)
        return x + x0, y + y0

    cat = catalogue()
    cat = cat[(sep(cat[:, 0], cat[:, 1], a['ra_deg'], a['dec_deg']) < 60) & (cat[:, 2] <= mag)]
    srcs = json.loads((dump / f'{fid}.json').read_text())
    src = np.array([[s['x'], s['y']] for s in srcs if s['class'] in ('ponctuelle', 'a_revoir')], float)
    sol = json.loads((dump / f'{fid}_solve.json').read_text())
    fl = sol.get('fisheye')
    starts = [('reference header', ref_fn, (a['ra_deg'], a['dec_deg']))]
    ours = None
    if fl:
        o = fisheye_pix2sky(fl, np.array(centre[0]), np.array(centre[1]))
        ours = (float(o[0]), float(o[1]))
        # The solver's lens within the crop, as a TAN-SIP header of order 4 fitted to a grid of its
        # pixels: the start's pairs are then made as for the reference's.
        gx, gy = np.meshgrid(np.linspace(box[0], box[2], 24), np.linspace(box[1], box[3], 24))
        gx, gy = gx.ravel(), gy.ravel()
        gra, gde = fisheye_pix2sky(fl, gx, gy)
        sw = fit_tan_sip(gx, gy, gra, gde, centre, 4, ours)
        starts.append(('solver answer', lambda r, d: sw.all_world2pix(r, d, 0, quiet=True), ours))
        print(f'{fid}: solver centre {ours[0]:.4f} {ours[1]:+.4f}, {sep(*ours, a["ra_deg"], a["dec_deg"]):.3f} deg from '
              f'the reference {a["ra_deg"]:.4f} {a["dec_deg"]:+.4f}')
    print(f'{fid}: {len(src)} sources, {len(cat)} catalogue stars of magnitude {mag} or brighter near; pairs within '
          f'{radius} px inside the crop {box}')
    near_r = 0.25 * size
    for order in orders:
        for name, fn, start in starts:
            got = solve_from(fn, src, cat, box, centre, radius, order, start)
            if got is None:
                print(f'  order {order} from the {name}: too few pairs')
                continue
            w, kept = got
            res = residual_arcmin(w, src, cat, kept)
            c_ra, c_de = (float(v) for v in w.all_pix2world([[centre[0], centre[1]]], 0)[0])
            line = (f'  order {order} from the {name}: {len(kept)} pairs, median {np.median(res):.2f}\' rms '
                    f'{np.sqrt((res ** 2).mean()):.2f}\'; centre {c_ra:.4f} {c_de:+.4f}: '
                    f'{sep(c_ra, c_de, a["ra_deg"], a["dec_deg"]):.3f} deg from the reference')
            if ours:
                line += f', {sep(c_ra, c_de, *ours):.3f} deg from the solver'
            print(line)
            # Both answers on the same final pairs, all and those within a quarter of the crop of its centre.
            d_c = np.hypot(src[kept[:, 0], 0] - centre[0], src[kept[:, 0], 1] - centre[1])
            near = d_c <= near_r
            rr, rd = ref.all_pix2world(src[kept[:, 0], 0] - x0, src[kept[:, 0], 1] - y0, 0)
            ref_res = sep(rr, rd, cat[kept[:, 1], 0], cat[kept[:, 1], 1]) * 60
            line = (f'    on these pairs: this fit {np.median(res):.2f}\' ({np.median(res[near]) if near.any() else np.nan:.2f}\' '
                    f'on the {near.sum()} within {near_r:.0f} px of the centre); reference header {np.median(ref_res):.2f}\' '
                    f'({np.median(ref_res[near]) if near.any() else np.nan:.2f}\')')
            if fl:
                o_ra, o_de = fisheye_pix2sky(fl, src[kept[:, 0], 0], src[kept[:, 0], 1])
                o_res = sep(o_ra, o_de, cat[kept[:, 1], 0], cat[kept[:, 1], 1]) * 60
                line += f'; solver {np.median(o_res):.2f}\' ({np.median(o_res[near]) if near.any() else np.nan:.2f}\')'
            print(line)
            # The centre's scatter: the same fit on 200 resamplings of the final pairs.
            rng = np.random.default_rng(1)
            boot = []
            for _ in range(200):
                b = kept[rng.integers(0, len(kept), len(kept))]
                if len(np.unique(b[:, 0])) < 2 * (order + 1) * (order + 2) // 2:
                    continue
                wb = fit_tan_sip(src[b[:, 0], 0], src[b[:, 0], 1], cat[b[:, 1], 0], cat[b[:, 1], 1], centre, order,
                                 (c_ra, c_de))
                boot.append(wb.all_pix2world([[centre[0], centre[1]]], 0)[0])
            boot = np.array(boot)
            spread = np.percentile(sep(boot[:, 0], boot[:, 1], c_ra, c_de), [68, 95])
            line = f'    resampled ({len(boot)}): 68 % within {spread[0]:.3f} deg, 95 % within {spread[1]:.3f} deg'
            if ours:
                nearer = np.mean(sep(boot[:, 0], boot[:, 1], *ours) < sep(boot[:, 0], boot[:, 1], a['ra_deg'], a['dec_deg']))
                line += f', nearer the solver in {100 * nearer:.0f} %'
            print(line)


if __name__ == '__main__':
    main()
