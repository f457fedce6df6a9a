// Positions typed by the user: "lat, lon" texts, the station's position and the one a shared
// case carries.
import { $ } from './wiring.js';
import { storageGet } from './storage.js';

const GPS_RE = /(-?\d+(?:[.,]\d+)?)[\s;,]+(-?\d+(?:[.,]\d+)?)/;

export function parseGpsText(text) {
  if (!text) return null;
  const m = String(text).match(GPS_RE);
  if (!m) return null;
  const lat = parseFloat(m[1].replace(',', '.'));
  const lon = parseFloat(m[2].replace(',', '.'));
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) return null;
  return { lat, lon };
}

export function getStationGps() {
  const el = $('cam-gps');
  return parseGpsText(el ? el.value : '');
}

export function getShareGps(c) {
  const gps = c && c.report && c.report.gps;
  if (gps && Number.isFinite(Number(gps.lat)) && Number.isFinite(Number(gps.lon))) {
    return { lat: Number(gps.lat), lon: Number(gps.lon) };
  }
  const wl = $('w-lat');
  const wo = $('w-lon');
  if (wl && wo && wl.value !== '' && wo.value !== '') {
    const lat = Number(wl.value);
    const lon = Number(wo.value);
    if (Number.isFinite(lat) && Number.isFinite(lon) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180) {
      return { lat, lon };
    }
  }
  return getStationGps() || parseGpsText(storageGet('hc_station_gps_v1'));
}
