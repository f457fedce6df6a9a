// The video report's exports: JSON as the engine wrote it, and the HTML report.
import { HC_LANG, L, nativeText } from './lang.js';
import { SITE_ORIGIN } from './product.js';
import { saveTextWithDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { esc, fx, num } from './format.js';
import { logEvent } from './journal.js';
import { classMeta } from './video_classes.js';
import { videoState } from './video_state.js';
import { verdictLabel } from './video_stamp.js';
import { framesText } from './video_results.js';

const S = videoState;

export async function exportVideoJson() {
  if (!S.videoReport) return;
  try {
    const path = await saveTextWithDialog(`corvada-video-${Date.now()}.json`, JSON.stringify(S.videoReport, null, 2), 'JSON', 'json');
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
    h += `<h2>${L(`Indices d'authenticité (${esc(num(a.atypical))} atypique(s) / ${esc(num(a.measurable))} mesurables)`, `Authenticity indicators (${esc(num(a.atypical))} atypical / ${esc(num(a.measurable))} measurable)`)}</h2><p>${esc(nativeText(a.summary))}</p><table>`;
    for (const i of ind) {
      const col = i.status === 'atypique' ? '#ff5d7d' : i.status === 'coherent' ? '#4ade80' : '#6b7690';
      h += `<tr><td style="color:${col}">${esc(verdictLabel(i.status))}</td><td>${esc(nativeText(i.label))}</td><td>${esc(nativeText(i.detail))}</td></tr>`;
    }
    h += '</table>';
  }
  h += L(`<h2>Événements (${events.length})</h2><table><tr><th>Classe</th><th>Verdict</th><th>Durée</th><th>Vitesse ang.</th><th>Rectitude</th><th>Clignotement</th></tr>`,
    `<h2>Events (${events.length})</h2><table><tr><th>Class</th><th>Verdict</th><th>Duration</th><th>Angular speed</th><th>Straightness</th><th>Blinking</th></tr>`);
  for (const e of events) {
    const m = classMeta(e.class);
    h += `<tr><td style="color:${m.color}">${esc(L(m.fr, m.en))}</td><td>${esc(nativeText(e.label))}</td><td>${fx(e.duration_s, 1)} s</td><td>${fx(e.deg_per_s_estimate, 2)} °/s</td>`
      + `<td>${fx(num(e.straightness) * 100, 1)} %</td><td>${e.blink && e.blink.periodic ? fx(e.blink.freq_hz, 1) + ' Hz' : '—'}</td></tr>`;
  }
  h += '</table><p class="limits">' + L('Verdicts prudents fondés sur trajectoire, vitesse angulaire, stabilité et périodicité de la luminosité. La vitesse en °/s dépend du champ estimé de la caméra. Ce rapport ne permet pas de conclure sur la distance, la taille, l\'origine ou l\'intention d\'un objet.',
    "Careful verdicts based on track, angular speed, stability and periodicity of the brightness. The speed in °/s depends on the camera's estimated field. This report does not allow any conclusion on an object's distance, size, origin or intent.") + '</p>';
  h += `<footer>Halvorn Corvada — ${L('analyse locale de mouvement céleste', 'local analysis of celestial motion')} • ${esc(SITE_ORIGIN)}</footer></body></html>`;
  return h;
}

export async function exportVideoHtml() {
  if (!S.videoReport) return;
  try {
    const path = await saveTextWithDialog(`corvada-video-${Date.now()}.html`, buildVideoHtmlReport(S.videoReport), 'HTML', 'html');
    if (path) logEvent(L('Rapport vidéo HTML exporté : ', 'Video HTML report exported: ') + path);
  } catch (e) {
    logEvent(L('Export vidéo : ', 'Video export: ') + formatError(e), false, true);
  }
}
