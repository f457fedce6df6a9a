// The network panel (view "reseau"): registration of the station with the maker's camera
// network, its instructions, the sharing of a case file, the status rows, the version line and
// the network triangulation with the full track and the fall zone. Nothing here runs by
// itself: every request starts from a button, and sharing never makes up a position.
// Every text that comes from the service or the user reaches the page through textContent.
import * as bridge from './bridge.js';
import { invoke } from './calls.js';
import { formatError } from './errors.js';
import { enCount, frCount, nowTime } from './format.js';
import { getShareGps } from './gps.js';
import { logEvent } from './journal.js';
import { L, nativeText } from './lang.js';
import { $, runWithBusy, setText } from './wiring.js';
import { networkHost, hardwareText } from './host.js';
import { cases, getCurrentCase, on } from './state.js';

/** The station's membership in this page life (never stored). */
export const dovrenetState = { connected: false, nodeId: null, lastSync: null };

const UNAVAILABLE = 'Dovrenet indisponible';

// ---- status ---------------------------------------------------------------------------------

export function renderDovrenet() {
  const s = dovrenetState;
  setText('dovrenet-status', s.connected ? L('Connecté', 'Connected') : L('Non connecté', 'Not connected'));
  setText('dovrenet-node', s.nodeId ? String(s.nodeId).slice(0, 18) : L('En attente', 'Waiting'));
  setText('dovrenet-sync', s.lastSync ? nowTime(s.lastSync) : L('Jamais', 'Never'));
  setText('dovrenet-events', String(cases.length));
}

// ---- registration ---------------------------------------------------------------------------

/** Registers the station; answers the camera id, or null. */
export async function connectToHalvorn() {
  if (dovrenetState.connected) {
    logEvent(L('Dovrenet déjà actif.', 'Dovrenet already active.'));
    return dovrenetState.nodeId;
  }
  const gps = getShareGps(null);
  if (!gps) {
    logEvent(L("Dovrenet a besoin de la position de la station (lat, lon) — renseigne-la dans l'onglet Vidéo, ou dans le dossier témoin. Rien n'est envoyé à Paris par défaut.",
      'Dovrenet needs the station position (lat, lon) — fill it in the Video tab or the witness case. No position is ever assumed (not even Paris).'), false, true);
    return null;
  }
  try {
    const host = await networkHost();
    const id = await invoke('register_with_halvorn', { hardware: hardwareText(host), lat: gps.lat, lon: gps.lon });
    dovrenetState.connected = true;
    dovrenetState.nodeId = String(id);
    dovrenetState.lastSync = Date.now();
    renderDovrenet();
    logEvent(L('Connecté à Halvorn en tant que station : ', 'Connected to Halvorn as station: ') + dovrenetState.nodeId);
    return dovrenetState.nodeId;
  } catch (e) {
    logEvent(L('Connexion Halvorn impossible : ', 'Halvorn connection failed: ') + formatError(e), false, true);
    return null;
  }
}

// ---- sharing a case -------------------------------------------------------------------------

const int32 = (v) => Number.isInteger(v) && v >= -2147483648 && v <= 2147483647;
const uint = (v) => (Number.isInteger(Number(v)) && Number(v) >= 0 ? Number(v) : 0);

/** The arguments of submit_detection_to_backend for a case and a position. */
export function detectionArgs(c, gps) {
  const r = (c && c.report) || {};
  const snr = r.sky && Number(r.sky.max_snr);
  const total = r.counts && Number(r.counts.total);
  return {
    timestamp: new Date(Number.isFinite(c.ts) ? c.ts : Date.now()).toISOString(),
    score: Number.isFinite(snr) && r.sky.max_snr !== null ? snr : 0,
    hotPixels: int32(total) ? total : 0,
    detections: Array.isArray(r.detections) ? r.detections.filter(int32) : [],
    width: uint(r.width),
    height: uint(r.height),
    lat: gps.lat,
    lon: gps.lon,
  };
}

/** Shares a case file (the one shown in the studio by default); answers true when shared. */
export async function shareCase(c) {
  const target = c || getCurrentCase();
  if (!target) {
    window.alert(L('Aucun dossier à partager.', 'No case file to share.'));
    return false;
  }
  try {
    // The position first: without one the connection would fail too, and say only that the
    // network is unavailable instead of what is missing.
    const gps = getShareGps(target);
    if (!gps) {
      logEvent(L("Partage refusé : aucune position réelle (station ou dossier). Corvada n'invente pas de coordonnées.",
        'Share refused: no real position (station or case). Corvada does not invent coordinates.'), false, true);
      return false;
    }
    if (!dovrenetState.connected) {
      logEvent(L('Activation Dovrenet avant partage…', 'Enabling Dovrenet before sharing…'));
      await connectToHalvorn();
      if (!dovrenetState.connected) throw UNAVAILABLE;
    }
    const ref = await invoke('submit_detection_to_backend', detectionArgs(target, gps));
    dovrenetState.lastSync = Date.now();
    renderDovrenet();
    logEvent(L('Dossier partagé à Halvorn. Référence : ', 'Case file shared with Halvorn. Reference: ') + String(ref), true);
    return true;
  } catch (e) {
    logEvent(L('Partage impossible : ', 'Sharing failed: ') + formatError(e), false, true);
    return false;
  }
}

// ---- instructions and version line ----------------------------------------------------------

function item(cls, ...children) {
  const li = document.createElement('li');
  if (cls) li.className = cls;
  li.append(...children);
  return li;
}

export function renderSiteCommands(cfg) {
  const list = $('site-commands');
  if (!list) return;
  list.textContent = '';
  const entries = cfg !== null && typeof cfg === 'object' ? Object.entries(cfg).slice(0, 8) : [];
  if (!entries.length) {
    list.appendChild(item('muted', L('Aucune consigne reçue.', 'No instruction received.')));
    return;
  }
  for (const [k, v] of entries) {
    const b = document.createElement('b');
    b.textContent = v !== null && typeof v === 'object' ? JSON.stringify(v).slice(0, 60) : String(v);
    list.appendChild(item('', String(k) + ' ', b));
  }
}

export async function fetchHalvornConfig() {
  try {
    if (!dovrenetState.connected) {
      await connectToHalvorn();
      if (!dovrenetState.connected) throw UNAVAILABLE;
    }
    const cfg = await invoke('get_halvorn_config', {});
    dovrenetState.lastSync = Date.now();
    renderSiteCommands(cfg);
    renderDovrenet();
    logEvent(L('Consignes réseau reçues.', 'Network instructions received.'));
    checkAppUpdate();
  } catch (e) {
    logEvent(L('Consignes indisponibles : ', 'Instructions unavailable: ') + formatError(e), false, true);
  }
}

/** True when `doc` names a newer version than `app` (digit runs compared as numbers). */
export function isNewerVersion(doc, app) {
  return String(doc).localeCompare(String(app), undefined, { numeric: true }) > 0;
}

/** The version line: the maker's version document read by the page itself; failures are silent. */
export async function checkAppUpdate() {
  try {
    const host = await networkHost();
    const app = bridge.inShell() ? String((await bridge.getVersion()) || '') : '';
    if (!host.origin) return;
    const res = await fetch(host.origin + '/telechargements/version.json', { cache: 'no-store' });
    if (!res.ok) return;
    const doc = await res.json();
    const version = doc !== null && typeof doc === 'object' && !Array.isArray(doc) ? doc.version : undefined;
    if (version === undefined || version === null || !app) {
      setText('dovrenet-appver', app || '—');
      return;
    }
    if (typeof version !== 'string') return;
    const where = host.productPage;
    if (isNewerVersion(version, app)) {
      setText('dovrenet-appver', `${app} → ${version} ${L('disponible sur', 'available on')} ${where}`);
      logEvent(L(`Nouvelle version disponible : ${version} (tu as la ${app}) — ${where}`,
        `New version available: ${version} (you have ${app}) — ${where}`), true);
    } else {
      setText('dovrenet-appver', `${app} — ${L('à jour', 'up to date')}`);
    }
  } catch (_) {
    // A refused cross-origin answer, a network failure or a body that is not JSON: nothing.
  }
}

// ---- network triangulation ------------------------------------------------------------------

const km1 = (m) => String(Math.round(Number(m) / 100) / 10);
const f1 = (v) => (Number.isFinite(Number(v)) && v !== null ? Number(v).toFixed(1) : '—');
const f3 = (v) => (Number.isFinite(Number(v)) && v !== null ? Number(v).toFixed(3) : '—');

function line(text, color, cls) {
  const p = document.createElement('p');
  p.className = 'tri-line' + (cls ? ' ' + cls : '');
  if (color) p.style.color = color;
  p.textContent = text;
  return p;
}

function placeholder(list, text) {
  list.textContent = '';
  list.appendChild(line(text, '', 'muted tri-placeholder'));
}

function localDateTime(text) {
  const d = new Date(String(text));
  return Number.isNaN(d.getTime()) ? String(text ?? '—') : d.toLocaleString('fr-FR');
}

/** An impact mass: from 1 kg up in kilograms, below it in grams. */
export function massText(kg) {
  const m = Number(kg);
  if (m >= 1) return `${+m.toPrecision(12)} kg`;
  return `${+(m * 1000).toPrecision(12)} g`;
}

function hasPoints(t) {
  return !!(t && Array.isArray(t.points) && t.points.length >= 3);
}

function fallZoneQualifies(rep) {
  const t = rep.terminal;
  if (!t || !Array.isArray(t.v_enu_m_s) || t.v_enu_m_s.length !== 3) return false;
  const alt = Number(t.alt_km);
  return alt >= 5 && alt <= 60 && Number(t.v_enu_m_s[2]) < 0 && Number(rep.speed_km_h) > 5000;
}

async function fullTrack(cand, row) {
  const a = cand.tracks.a;
  const b = cand.tracks.b;
  let rep;
  try {
    rep = await invoke('triangulate_tracks', {
      trackA: a.points, latA: Number(a.lat), lonA: Number(a.lon),
      trackB: b.points, latB: Number(b.lat), lonB: Number(b.lon), sigmaDeg: 2.5,
    });
  } catch (e) {
    logEvent(L('Triangulation pleine piste : ', 'Full-track triangulation: ') + nativeText(formatError(e)), false, true);
    return;
  }
  if (!rep || !rep.triangulated) {
    row.appendChild(line('📐 ' + nativeText(rep && rep.reason), '#94a3b8', 'tri-track'));
    return;
  }
  const range = Array.isArray(rep.altitude_range_km) ? rep.altitude_range_km : [];
  const quality = nativeText(rep.quality);
  let text = L(
    `📐 Pleine trajectoire (${rep.n_points} instants) : altitude ${f1(rep.altitude_km)} km [${f1(range[0])}–${f1(range[1])}], vitesse ${Math.round(Number(rep.speed_km_h))} km/h, parallaxe ${f1(rep.parallax_deg)}° — ${quality}`,
    `📐 Full trajectory (${rep.n_points} instants): altitude ${f1(rep.altitude_km)} km [${f1(range[0])}–${f1(range[1])}], speed ${Math.round(Number(rep.speed_km_h))} km/h, parallax ${f1(rep.parallax_deg)}° — ${quality}`);
  if (rep.same_object_likely === false) text += L(' · rayons discordants : peut-être deux objets', ' · discordant rays: possibly two objects');
  row.appendChild(line(text, '#66f2b2', 'tri-track'));
  if (!fallZoneQualifies(rep)) return;
  const t = rep.terminal;
  let zone;
  try {
    zone = await invoke('dark_flight', {
      lat: Number(t.lat), lon: Number(t.lon), altKm: Number(t.alt_km), vEnuMS: t.v_enu_m_s.map(Number), winds: null,
    });
  } catch (e) {
    logEvent(L('Vol sombre : ', 'Dark flight: ') + nativeText(formatError(e)), false, true);
    return;
  }
  if (!zone) return;
  if (!zone.computed) {
    row.appendChild(line(`🪨 ${L('Vol sombre non calculé : ', 'Dark flight not computed: ')}${nativeText(zone.reason)}`, '#94a3b8', 'tri-fall'));
    return;
  }
  const impacts = (Array.isArray(zone.impacts) ? zone.impacts : [])
    .map((i) => `${massText(i.mass_kg)} → ${f3(i.lat)}, ${f3(i.lon)} (${f1(i.downrange_km)} km)`)
    .join(' · ');
  row.appendChild(line(`${L('🪨 Zone de chute estimée (sans vent) : ', '🪨 Estimated fall zone (no wind): ')}${impacts}. ${nativeText(zone.note)}`,
    '#fcd34d', 'tri-fall'));
}

async function candidateRow(cand, list) {
  const row = document.createElement('div');
  row.className = 'tri-row';
  list.appendChild(row);
  const title = document.createElement('h4');
  title.textContent = `${localDateTime(cand.time_utc)} — altitude ≈ ${f1(Number(cand.altitude_m) / 1000)} km (${String(cand.quality ?? '')})`;
  row.appendChild(title);
  const ranges = (Array.isArray(cand.ranges_m) ? cand.ranges_m : []).map(km1).join(L(' et ', ' and '));
  const ids = (Array.isArray(cand.obs_ids) ? cand.obs_ids : []).map(String).join(' & #');
  const [base, miss, ratio, lat, lon] = [cand.baseline_m, cand.miss_m, cand.miss_ratio, cand.est_lat, cand.est_lon].map(String);
  row.appendChild(line(L(
    `Portées ${ranges} km · base ${base} m · écart rayons ${miss} m (ratio ${ratio}) · position sol ${lat}, ${lon} · fiches #${ids}`,
    `Ranges ${ranges} km · baseline ${base} m · ray gap ${miss} m (ratio ${ratio}) · ground position ${lat}, ${lon} · records #${ids}`)));
  if (cand.tracks && hasPoints(cand.tracks.a) && hasPoints(cand.tracks.b)) await fullTrack(cand, row);
  if (cand.satellite_match !== undefined && cand.satellite_match !== null) {
    const m = cand.satellite_match;
    const name = typeof m === 'object' ? String(m.name ?? '') : String(m);
    row.appendChild(line(`🛰️ ${L('Correspondance satellite', 'Satellite match')} : ${name}`, '', 'tri-sat'));
  }
  row.appendChild(line(String(cand.note ?? ''), '', 'muted tri-note'));
}

export async function runTriangulation() {
  const list = $('triangulation-results');
  if (!list) return;
  placeholder(list, L('Interrogation du réseau…', 'Querying the network…'));
  let reply;
  try {
    reply = await invoke('dovrenet_triangulate', { days: 7 });
  } catch (e) {
    placeholder(list, L('Réseau injoignable : ', 'Network unreachable: ') + nativeText(formatError(e)));
    return;
  }
  const cands = reply && Array.isArray(reply.candidates) ? reply.candidates : [];
  if (!cands.length) {
    placeholder(list, L("Aucune correspondance sur les 7 derniers jours — il faut au moins deux témoins à plus de 150 m l'un de l'autre visant dans la même fenêtre de 3 minutes.",
      'No match over the last 7 days — it takes at least two witnesses more than 150 m apart aiming within the same 3-minute window.'));
    logEvent(L('Triangulation : aucune correspondance récente.', 'Triangulation: no recent match.'));
    return;
  }
  list.textContent = '';
  for (const cand of cands) await candidateRow(cand || {}, list);
  logEvent(L(`Triangulation : ${frCount(cands.length, 'correspondance candidate', 'correspondances candidates')}.`, `Triangulation: ${enCount(cands.length, 'candidate match', 'candidate matches')}.`), true);
}

// ---- set-up ---------------------------------------------------------------------------------

async function fillAddresses() {
  const host = await networkHost();
  setText('dovrenet-host', host.label);
  setText('dovrenet-witness-page', host.witnessPage);
}

export function attachNetworkButtons(attach) {
  attach('btn-dovrenet-connect', () => runWithBusy('btn-dovrenet-connect', L('Activation…', 'Enabling…'), connectToHalvorn));
  attach('btn-dovrenet-sync', () => runWithBusy('btn-dovrenet-sync', L('Synchro…', 'Syncing…'), fetchHalvornConfig));
  attach('btn-fetch-config', () => runWithBusy('btn-fetch-config', L('Lecture…', 'Reading…'), fetchHalvornConfig));
  attach('btn-dovrenet-share-latest', () => runWithBusy('btn-dovrenet-share-latest', L('Partage…', 'Sharing…'), () => shareCase(cases[0])));
  attach('btn-triangulate', () => runWithBusy('btn-triangulate', L('Recherche…', 'Searching…'), runTriangulation));
  attach('btn-share-report', () => runWithBusy('btn-share-report', L('Partage…', 'Sharing…'), () => shareCase()));
  document.addEventListener('hc-share-case', (e) => shareCase(e.detail && e.detail.c));
  on('case-added', () => renderDovrenet());
  on('network-connect', () => connectToHalvorn());
  on('network-connected', () => dovrenetState.connected);
  renderDovrenet();
  fillAddresses().catch((e) => console.error(e));
}
