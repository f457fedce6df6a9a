// A fake of the maker's web service on 127.0.0.1 (registration, configuration, capture,
// observations, triangulation candidates and the version document, the latter with a CORS
// answer), which records what it receives; meteor tracks seen from two stations.
import http from 'node:http';

/** Shortest decimal text that reads back to the same single-precision value. */
export function f32text(v) {
  const f = Math.fround(v);
  for (let p = 1; p <= 9; p++) {
    const s = String(Number(f.toPrecision(p)));
    if (Math.fround(Number(s)) === f) return s;
  }
  return String(f);
}

function parseMultipart(body, type) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/.exec(type || '');
  if (!m) return null;
  const boundary = '--' + (m[1] || m[2]);
  const out = {};
  for (const part of body.toString('utf8').split(boundary)) {
    const h = /name="([^"]+)"\r\n\r\n([\s\S]*?)\r\n$/.exec(part);
    if (h) out[h[1]] = h[2];
  }
  return out;
}

/**
 * Starts the fake. `state` may be changed by the test at any time:
 *   cameraId, registerStatus and registerBody (a refused registration), config (any JSON),
 *   candidates (list), triangulateStatus, version (the document), versionStatus, versionCors
 *   (false: no Access-Control-Allow-Origin, so the page may not read the answer).
 */
export async function makerService(initial = {}) {
  const state = {
    cameraId: 'cam-7f3a9c2e51b04d6e8a1f',
    config: {},
    candidates: [],
    triangulateStatus: 200,
    registerStatus: 200,
    registerBody: '',
    version: { version: '0.45.0' },
    versionStatus: 200,
    versionCors: true,
    ...initial,
  };
  const received = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://127.0.0.1');
      const type = req.headers['content-type'] || '';
      let body = null;
      if (type.startsWith('application/json')) {
        try { body = JSON.parse(raw.toString('utf8')); } catch (_) { body = raw.toString('utf8'); }
      } else if (type.startsWith('multipart/form-data')) {
        body = parseMultipart(raw, type);
      }
      received.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body });
      const json = (status, v, extra = {}) => {
        res.writeHead(status, { 'Content-Type': 'application/json', ...extra });
        res.end(JSON.stringify(v));
      };
      if (req.method === 'POST' && url.pathname === '/api/dovrenet/cameras/register') {
        if (state.registerStatus !== 200) {
          res.writeHead(state.registerStatus, { 'Content-Type': 'text/plain; charset=utf-8' });
          return res.end(state.registerBody);
        }
        return json(200, { camera_id: state.cameraId, camera_token: 'tok-secret' });
      }
      if (req.method === 'GET' && url.pathname === '/api/dovrenet/config') return json(200, state.config);
      if (req.method === 'POST' && url.pathname === '/api/dovrenet/capture') return json(200, { status: 'ok', detection: { id: 41 } });
      if (req.method === 'POST' && url.pathname === '/api/observations') return json(201, { observation: { id: 77 } });
      if (req.method === 'GET' && url.pathname === '/api/triangulate') {
        if (state.triangulateStatus !== 200) {
          res.writeHead(state.triangulateStatus, { 'Content-Type': 'text/plain' });
          return res.end('panne du service');
        }
        return json(200, { candidates: state.candidates });
      }
      if (req.method === 'GET' && url.pathname === '/telechargements/version.json') {
        const cors = state.versionCors ? { 'Access-Control-Allow-Origin': '*' } : {};
        return json(state.versionStatus, state.version, { ...cors, 'Cache-Control': 'max-age=3600' });
      }
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('absent');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin, state, received,
    /** The requests received on one path. */
    on: (p) => received.filter((r) => r.path === p),
    close: () => new Promise((r) => server.close(() => r())),
  };
}

// ---- meteor tracks seen from two stations (spherical Earth, km) ----------------------------

const R = 6371;
const DEG = Math.PI / 180;
const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];

function frame(lat, lon) {
  const la = lat * DEG;
  const lo = lon * DEG;
  return {
    east: [-Math.sin(lo), Math.cos(lo), 0],
    north: [-Math.sin(la) * Math.cos(lo), -Math.sin(la) * Math.sin(lo), Math.cos(la)],
    up: [Math.cos(la) * Math.cos(lo), Math.cos(la) * Math.sin(lo), Math.sin(la)],
  };
}

function pointAt(lat, lon, alt) {
  const u = frame(lat, lon).up;
  return u.map((c) => c * (R + alt));
}

function bearingTo(lat, lon, p, tMs) {
  const s = pointAt(lat, lon, 0);
  const d = [p[0] - s[0], p[1] - s[1], p[2] - s[2]];
  const f = frame(lat, lon);
  const az = Math.atan2(dot(d, f.east), dot(d, f.north)) / DEG;
  return { az: (az + 360) % 360, el: Math.asin(dot(d, f.up) / Math.sqrt(dot(d, d))) / DEG, t_ms: tMs };
}

/**
 * A straight meteor from `startKm` at `speedKms`, 40° below the horizontal, heading south-west,
 * seen by two stations 78 km apart for 2 s: the `tracks` of a candidate with `n` points each.
 */
export function meteorTracks({ startKm = 50, speedKms = 20, n = 41 } = {}) {
  const latA = 45;
  const lonA = 5;
  const latB = 45;
  const lonB = 5 + 78 / (R * DEG * Math.cos(45 * DEG));
  const p0 = pointAt(45.25, 5.5, startKm);
  const f = frame(45.25, 5.5);
  const head = 200 * DEG;
  const dip = 40 * DEG;
  const v = [0, 1, 2].map((k) => speedKms * (Math.cos(dip) * (Math.sin(head) * f.east[k] + Math.cos(head) * f.north[k]) - Math.sin(dip) * f.up[k]));
  const at = (t) => [0, 1, 2].map((k) => p0[k] + v[k] * t);
  const t0 = 1.7e12;
  const track = (lat, lon, off) => Array.from({ length: n }, (_, i) => bearingTo(lat, lon, at(off + i * 0.05), t0 + (off + i * 0.05) * 1000));
  return {
    a: { points: track(latA, lonA, 0), lat: latA, lon: lonA },
    b: { points: track(latB, lonB, 0.05), lat: latB, lon: lonB },
  };
}

/** A triangulation candidate as the service lists it. */
export function candidate(extra = {}) {
  return {
    time_utc: '2026-12-14T21:05:30+00:00',
    altitude_m: 84200,
    quality: 'bonne',
    ranges_m: [112340, 98760],
    baseline_m: 78000,
    miss_m: 420,
    miss_ratio: 0.004,
    est_lat: 45.21,
    est_lon: 5.47,
    obs_ids: [311, 318],
    note: 'Deux témoins, fenêtre de 40 s.',
    ...extra,
  };
}
