#!/usr/bin/python3
# Opens a FITS file with astropy, verifies it strictly and prints its primary header values and
# data (rows as stored, first row = bottom of the image) as JSON.
import json
import sys

from astropy.io import fits

with fits.open(sys.argv[1]) as hdul:
    hdul.verify("exception")
    hdu = hdul[0]
    header = {k: hdu.header[k] for k in hdu.header if k not in ("COMMENT", "HISTORY", "")}
    comments = [str(c) for c in hdu.header.get("COMMENT", [])]
    data = hdu.data.astype(float).tolist()
    print(json.dumps({"header": header, "comments": comments, "data": data, "hdus": len(hdul)}))
