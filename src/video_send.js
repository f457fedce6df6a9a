// Sending an anchored video event to the camera network: its dated sight lines.
import { PRODUCT_PAGE, SITE_ORIGIN } from './product.js';
import { invoke } from './calls.js';
import { formatError } from './errors.js';
import { cardinal8, fx, num } from './format.js';
import { logEvent } from './journal.js';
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
    window.alert('Ancrage avec position station et heure requis.');
    return;
  }
  const lines = buildViseeLines(e, t0);
  if (lines.length < 5) {
    window.alert('Pas assez de points datés en az/él (5 minimum pour l\'identification satellite).');
    return;
  }
  const description = lines.join('\n')
    + `\nDurée : ${fx(e.duration_s, 1)} s`
    + `\nVitesse angulaire mesurée : ${fx(e.anchor.deg_per_s_measured, 3)} °/s (ancrage étoiles, résidu ${fx(sav.residual_arcmin, 1)}′)`
    + `\nClassement Corvada : ${className(e.class)} — ${e.label ?? ''}`
    + `\n[Corvada — trajectoire vidéo ancrée aux étoiles, ${PRODUCT_PAGE}]`;
  if (!window.confirm(`Envoyer cette trajectoire (${lines.length} visées) au réseau Dovrenet ?\nRien d'autre ne sera transmis.`)) return;
  try {
    const r = await invoke('submit_track_observation', {
      title: `Trajectoire vidéo ancrée — ${gps.lat.toFixed(3)},${gps.lon.toFixed(3)}`,
      description,
      location: `${gps.lat.toFixed(5)}, ${gps.lon.toFixed(5)} (ancrage vidéo Corvada)`,
      date: new Date(Number(t0) + num(e.start_ms)).toISOString(),
      lat: gps.lat,
      lon: gps.lon,
    });
    const id = r && r.observation && r.observation.id !== undefined && r.observation.id !== null ? ` (fiche #${r.observation.id})` : '';
    logEvent(`📡 Trajectoire envoyée à Dovrenet${id} — identifiable et triangulable sur ${SITE_ORIGIN}.`, true);
  } catch (err) {
    logEvent('Envoi Dovrenet : ' + formatError(err), false, true);
  }
}
