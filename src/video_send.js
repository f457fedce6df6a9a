// Sending an anchored video event to the camera network: its dated sight lines. The sent
// record keeps the network's French wording; what the user reads is in the page's language.
import { PRODUCT_PAGE, SITE_ORIGIN } from './product.js';
import { invoke } from './calls.js';
import { formatError } from './errors.js';
import { cardinal8, fx, num } from './format.js';
import { logEvent } from './journal.js';
import { L } from './lang.js';
import { className } from './video_classes.js';
import { videoState } from './video_state.js';

const S = videoState;

// One decimal in its shortest form: 123.0 → "123", 12.5 → "12.5".
const short1 = (v) => String(Math.round(num(v) * 10) / 10);

/** The sight lines of an anchored event: at most 20, evenly picked among the points with an azimuth. */
export function buildViseeLines(e, t0) {
  const pts = ((e && e.anchor && e.anchor.points_sky) || []).filter((p) => p && typeof p.az === 'number' && Number.isFinite(p.az));
  const step = Math.max(1, Math.ceil(pts.length / 20));
  const out = [];
  for (let i = 0; i < pts.length; i += step) {
    const p = pts[i];
    const iso = new Date(num(t0) + num(p.t_ms)).toISOString();
    out.push(`Visée ${out.length + 1} [${iso}] : azimut ${short1(p.az)}° (${cardinal8(p.az)}), élévation ${short1(p.el)}° [video-anchor]`);
  }
  return out;
}

export async function submitEventToDovrenet(e) {
  const sav = S.videoReport && S.videoReport.sky_anchor_video;
  const gps = sav && sav.gps;
  const t0 = sav ? sav.t0_unix_ms : null;
  if (!gps || !Number.isFinite(Number(t0)) || !e.anchor) {
    window.alert(L('Ancrage avec position station et heure requis.', 'Anchoring with the station position and time required.'));
    return;
  }
  const lines = buildViseeLines(e, t0);
  if (lines.length < 5) {
    window.alert(L('Pas assez de points datés en az/él (5 minimum pour l\'identification satellite).', 'Not enough dated az/el points (5 at least for the satellite identification).'));
    return;
  }
  const description = lines.join('\n')
    + `\nDurée : ${fx(e.duration_s, 1)} s`
    + `\nVitesse angulaire mesurée : ${fx(e.anchor.deg_per_s_measured, 3)} °/s (ancrage étoiles, résidu ${fx(sav.residual_arcmin, 1)}′)`
    + `\nClassement Corvada : ${className(e.class)} — ${e.label ?? ''}`
    + `\n[Corvada — trajectoire vidéo ancrée aux étoiles, ${PRODUCT_PAGE}]`;
  if (!window.confirm(L(`Envoyer cette trajectoire (${lines.length} visées) au réseau Dovrenet ?\nRien d'autre ne sera transmis.`,
    `Send this track (${lines.length} bearings) to the Dovrenet network?\nNothing else will be sent.`))) return;
  try {
    const r = await invoke('submit_track_observation', {
      title: `Trajectoire vidéo ancrée — ${gps.lat.toFixed(3)},${gps.lon.toFixed(3)}`,
      description,
      location: `${gps.lat.toFixed(5)}, ${gps.lon.toFixed(5)} (ancrage vidéo Corvada)`,
      date: new Date(Number(t0) + num(e.start_ms)).toISOString(),
      lat: gps.lat,
      lon: gps.lon,
    });
    const has = r && r.observation && r.observation.id !== undefined && r.observation.id !== null;
    const id = has ? L(` (fiche #${r.observation.id})`, ` (record #${r.observation.id})`) : '';
    logEvent(L(`📡 Trajectoire envoyée à Dovrenet${id} — identifiable et triangulable sur ${SITE_ORIGIN}.`,
      `📡 Track sent to Dovrenet${id} — identifiable and triangulable on ${SITE_ORIGIN}.`), true);
  } catch (err) {
    logEvent(L('Envoi Dovrenet : ', 'Dovrenet send: ') + formatError(err), false, true);
  }
}
