// The video report's exports: JSON as the engine wrote it, and the HTML report.
import { HC_LANG, L, nativeText } from './lang.js';
import { SITE_ORIGIN } from './product.js';
import { saveTextWithDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { enCount, esc, exportFileName, frCount, fx, num } from './format.js';
import { logEvent } from './journal.js';
import { $ } from './wiring.js';
import { classMeta } from './video_classes.js';
import { videoState } from './video_state.js';
import { verdictLabel } from './video_stamp.js';
import { framesText } from './video_results.js';

const S = videoState;

export async function exportVideoJson() {
  if (!S.videoReport) return;
  try {
    const path = await saveTextWithDialog(exportFileName('corvada-video', S.videoReport.file, 'json'), JSON.stringify(S.videoReport, null, 2), 'JSON', 'json');
    if (path) logEvent(L('Rapport vidéo JSON exporté : ', 'Video JSON report exported: ') + path);
  } catch (e) {
    logEvent(L('Export vidéo : ', 'Video export: ') + formatError(e), false, true);
  }
}

export function buildVideoHtmlReport(r) {
  const events = Array.isArray(r.events) ? r.events : [];
  const a = r.authenticity;
  const ind = a && Array.isArray(a.indicators) ? a.indicators : [];
  const title = `${L('Analyse vidéo', 'Video analysis')} — ${esc(r.file)}`;
  let h = `<!doctype html><html lang="${HC_LANG}"><head>` + '<meta charset="utf-8"><title>' + title + '</title><style>'
    + 'body{background:#070a14;color:#e6ecf7;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;max-width:820px;margin:24px auto;padding:0 16px}'
    + 'table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #1e2640;padding:4px 6px;text-align:left}'
    + '.limits{border:1px solid #2a3350;border-radius:8px;padding:10px;margin:16px 0}footer{color:#8b93a8;margin-top:20px}'
    + '</style></head><body>';
  h += `<h1>${title}</h1>`;
  h += `<p>${esc(L(framesText(r, 'à', 'img/s', 'analysées'), framesText(r, 'at', 'fps', 'analysed')))} · ${L('moteur', 'engine')} ${esc(r.engine)} · ${L('champ estimé', 'estimated field')} ${fx(r.fov_deg_estimate, 0)}°</p>`;
  if (ind.length) {
    h += `<h2>${L(`Indices d'authenticité (${frCount(num(a.atypical), 'atypique', 'atypiques')} / ${frCount(num(a.measurable), 'mesurable', 'mesurables')})`, `Authenticity indicators (${num(a.atypical)} atypical / ${num(a.measurable)} measurable)`)}</h2><p>${esc(nativeText(a.summary))}</p><table>`;
    for (const i of ind) {
      const col = i.status === 'atypique' ? '#ff5d7d' : i.status === 'coherent' ? '#4ade80' : '#6b7690';
      h += `<tr><td style="color:${col}">${esc(verdictLabel(i.status))}</td><td>${esc(nativeText(i.label))}</td><td>${esc(nativeText(i.detail))}</td></tr>`;
    }
    h += '</table>';
  }
  const sav = r.sky_anchor_video && r.sky_anchor_video.solved ? r.sky_anchor_video : null;
  if (sav) h += anchoringSection(sav);
  h += L(`<h2>Événements (${events.length})</h2><table><tr><th>Classe</th><th>Verdict</th><th>Durée</th><th>Vitesse ang.</th><th>Rectitude</th><th>Clignotement</th></tr>`,
    `<h2>Events (${events.length})</h2><table><tr><th>Class</th><th>Verdict</th><th>Duration</th><th>Angular speed</th><th>Straightness</th><th>Blinking</th></tr>`);
  for (const e of events) {
    const m = classMeta(e.class);
    h += `<tr><td style="color:${m.color}">${esc(L(m.fr, m.en))}</td><td>${esc(nativeText(e.label))}</td><td>${fx(e.duration_s, 1)} s</td><td>${speedCell(e)}</td>`
      + `<td>${fx(num(e.straightness) * 100, 1)} %</td><td>${e.blink && e.blink.periodic ? fx(e.blink.freq_hz, 1) + ' Hz' : '—'}</td></tr>`;
    const a = e.anchor;
    if (a) {
      const first = Array.isArray(a.points_sky) ? a.points_sky[0] : null;
      let t = `🎯 ${L('mesuré aux étoiles :', 'measured on the stars:')} ${fx(a.deg_per_s_measured, 3)} °/s · ${L('trace', 'path')} ${fx(a.path_deg, 2)}°`;
      if (first && typeof first.az === 'number') t += ` · ${L('départ', 'start')} az ${fx(first.az, 1)}° ${L('él', 'el')} ${fx(first.el, 1)}°`;
      h += `<tr class="anchor"><td></td><td colspan="5" style="color:#66f2b2">${esc(t)}</td></tr>`;
    }
  }
  h += '</table>';
  h += stackImages();
  // Measured speeds do not hang on the estimated field; the note says which the table holds.
  h += '<p class="limits">' + (sav
    ? L('Verdicts prudents fondés sur trajectoire, vitesse angulaire, stabilité et périodicité de la luminosité. Vidéo ancrée aux étoiles : les vitesses marquées « mesurée » viennent des positions sur le ciel, les autres dépendent du champ estimé de la caméra. Ce rapport ne permet pas de conclure sur la distance, la taille, l\'origine ou l\'intention d\'un objet.',
      'Careful verdicts based on track, angular speed, stability and periodicity of the brightness. Video anchored to the stars: the speeds marked "measured" come from the positions on the sky, the others depend on the camera\'s estimated field. This report does not allow any conclusion on an object\'s distance, size, origin or intent.')
    : L('Verdicts prudents fondés sur trajectoire, vitesse angulaire, stabilité et périodicité de la luminosité. La vitesse en °/s dépend du champ estimé de la caméra. Ce rapport ne permet pas de conclure sur la distance, la taille, l\'origine ou l\'intention d\'un objet.',
      "Careful verdicts based on track, angular speed, stability and periodicity of the brightness. The speed in °/s depends on the camera's estimated field. This report does not allow any conclusion on an object's distance, size, origin or intent.")) + '</p>';
  h += `<footer>Halvorn Corvada — ${L('analyse locale de mouvement céleste', 'local analysis of celestial motion')} • ${esc(SITE_ORIGIN)}</footer></body></html>`;
  return h;
}

/** The event's speed: measured on the stars when anchored, else the field's estimate. */
function speedCell(e) {
  const a = e.anchor;
  if (a && Number.isFinite(Number(a.deg_per_s_measured))) return `${fx(a.deg_per_s_measured, 3)} °/s (${esc(L('mesurée', 'measured'))})`;
  return `${fx(e.deg_per_s_estimate, 2)} °/s (${esc(L('estimée', 'estimated'))})`;
}

/** The anchoring the report was made after: solution, mode, recording start and station. */
function anchoringSection(sav) {
  const rows = [];
  const row = (k, v) => rows.push(`<tr><th>${esc(k)}</th><td>${esc(v)}</td></tr>`);
  row(L('Solution', 'Solution'), L(`${num(sav.n_matched)} étoiles, résidu ${fx(sav.residual_arcmin, 1)}′ (${sav.quality ?? '—'})`,
    `${num(sav.n_matched)} stars, residual ${fx(sav.residual_arcmin, 1)}′ (${sav.quality === 'solide' ? 'solid' : 'uncertain'})`));
  row(L('Mode', 'Mode'), sav.mode === 'double'
    ? L(`double (début et fin) · dérive caméra ${fx(num(sav.camera_drift_deg) * 60, 1)}′`, `double (start and end) · camera drift ${fx(num(sav.camera_drift_deg) * 60, 1)}′`)
    : L('simple (début seul)', 'single (start only)'));
  if (sav.anchored_on === 'stack') row(L('Ancré sur', 'Anchored on'), L(`l'empilement de ${num(sav.stack_frames)} frames`, `the stack of ${num(sav.stack_frames)} frames`));
  const t0 = Number(sav.t0_unix_ms);
  row(L('Début de l\'enregistrement', 'Recording start'), Number.isFinite(t0) ? new Date(t0).toISOString().replace('.000Z', 'Z') + ' (UTC)' : L('inconnu', 'unknown'));
  if (sav.gps) row(L('Station', 'Station'), `${fx(sav.gps.lat, 4)}, ${fx(sav.gps.lon, 4)}`);
  return `<h2>${esc(L('Ancrage aux étoiles', 'Star anchoring'))}</h2><table class="anchoring">${rows.join('')}</table>`;
}

/** The stack's deep image and trails, when the panel holds them. */
function stackImages() {
  const pics = [['stack-mean-img', L('Image profonde (moyenne alignée)', 'Deep image (aligned mean)')], ['stack-max-img', L('Traînées (max)', 'Trails (max)')]]
    .map(([id, cap]) => [$(id)?.getAttribute('src') || '', cap])
    .filter(([src]) => src.startsWith('data:image/png;base64,'));
  if (!pics.length) return '';
  return `<h2>${esc(L('Empilement', 'Stack'))}</h2><div class="stack">`
    + pics.map(([src, cap]) => `<figure><img src="${esc(src)}" alt="${esc(cap)}" style="max-width:100%"><figcaption>${esc(cap)}</figcaption></figure>`).join('')
    + '</div>';
}

export async function exportVideoHtml() {
  if (!S.videoReport) return;
  try {
    const path = await saveTextWithDialog(exportFileName('corvada-video', S.videoReport.file, 'html'), buildVideoHtmlReport(S.videoReport), 'HTML', 'html');
    if (path) logEvent(L('Rapport vidéo HTML exporté : ', 'Video HTML report exported: ') + path);
  } catch (e) {
    logEvent(L('Export vidéo : ', 'Video export: ') + formatError(e), false, true);
  }
}
