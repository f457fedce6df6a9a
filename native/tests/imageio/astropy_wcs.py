#!/usr/bin/python3
# Opens a FITS file with astropy and places sky points (JSON [[ra, dec], ...] on standard input,
# degrees) on its pixels through the file's own WCS, distortion included; prints the 0-based
# FITS pixels and the header values of the frames the file combines, as JSON.
import json
import sys
import warnings

from astropy.io import fits
from astropy.wcs import WCS

sky = json.load(sys.stdin)
with fits.open(sys.argv[1]) as hdul:
    hdul.verify("exception")
    header = hdul[0].header
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", message=".*datfix.*")
        wcs = WCS(header)
    pixels = wcs.all_world2pix([p[0] for p in sky], [p[1] for p in sky], 0, tolerance=1e-6, maxiter=200)
    print(json.dumps({
        "ctype": list(wcs.wcs.ctype),
        "has_sip": wcs.sip is not None,
        "pixels": [[float(x), float(y)] for x, y in zip(pixels[0], pixels[1])],
        "date_obs": header.get("DATE-OBS"),
        "ncombine": header.get("NCOMBINE"),
        "exptime": header.get("EXPTIME"),
    }))
