// The witness wizard (view "temoin") and its dossiers (view "dossiers"): eight steps that
// record the facts before any reading of them, a numbered dossier kept in local storage, its
// HTML sheet and JSON exports, and its voluntary sharing once complete and with a real
// position. Every text from the user is written through textContent, or escaped in the sheet.
import { inShell, invoke } from './calls.js';
import { openDialog, openExternal, saveTextWithDialog } from './dialogs.js';
import { formatError } from './errors.js';
import { basename, enCount, esc, frCount } from './format.js';
import { getShareGps } from './gps.js';
import { logEvent } from './journal.js';
import { HC_LANG, L, verdictText } from './lang.js';
import { $, setText, switchView } from './wiring.js';
import { emit, IMAGE_EXTENSIONS } from './state.js';
import { HC_I18N_EN } from './lang-en.js';
import { networkHost } from './host.js';
import { witnessVideoStatusText } from './video_state.js';

const DOSSIERS_KEY = 'hc_witness_dossiers_v1';
const SEQ_KEY = 'hc_witness_seq_v1';
const MAX_STORED = 60;
const STEPS = 8;

/** The suspects in page order: label of exports and sharing, and its English reading. */
export const SUSPECT_LABELS = {
  venus: 'Vénus / Jupiter / étoile brillante',
  iss: 'ISS / satellite / train Starlink',
  avion: 'Avion (trafic vérifié)',
  drone: 'Drone / lanterne',
  meteo: 'Phénomène météo ou astronomique',
  capteur: 'Reflet / artefact de l’appareil',
};
// A value of the wizard's French form (verdict, compass point) as the page shows it.
const formText = (v) => L(v, HC_I18N_EN[v] || v);
const SUSPECT_LABELS_EN = {
  venus: 'Venus / Jupiter / bright star',
  iss: 'ISS / satellite / Starlink train',
  avion: 'Aircraft (traffic checked)',
  drone: 'Drone / lantern',
  meteo: 'Weather or astronomical phenomenon',
  capteur: 'Reflection / device artefact',
};

export let witnessDossiers = [];
let witnessStep = 1;
let witnessAnalysis = null;
let witnessVideoSummary = null;

// ---- the form -------------------------------------------------------------------------------

const val = (id) => String($(id)?.value ?? '').trim();
const ticked = (id) => !!$(id)?.checked;

function chosenText(id) {
  const sel = $(id);
  if (!sel || sel.selectedIndex <= 0) return '';
  return String(sel.options[sel.selectedIndex].text).trim();
}

function coordinate(id) {
  const v = parseFloat($(id)?.value);
  return Number.isFinite(v) && v !== 0 ? v : null;
}

export function collectWitnessData() {
  const p = parseInt($('w-poings')?.value, 10);
  const poings = Number.isFinite(p) ? Math.min(9, Math.max(0, p)) : 3;
  const active = document.querySelector('#w-compass [data-dir].active');
  const verdict = document.querySelector('input[name="w-verdict"]:checked');
  return {
    datetime: val('w-datetime'),
    fresh: ticked('w-fresh'),
    lieu: val('w-lieu'),
    gps: ticked('w-gps') ? { lat: coordinate('w-lat'), lon: coordinate('w-lon') } : null,
    direction: active ? active.getAttribute('data-dir') : '',
    repere: val('w-repere'),
    poings,
    hauteur_deg: poings * 10,
    duree: chosenText('w-duree'),
    mouvement: chosenText('w-mouvement'),
    son: chosenText('w-son'),
    couleur: val('w-couleur'),
    description: val('w-description'),
    original: ticked('w-original'),
    nofile: ticked('w-nofile'),
    suspects: Array.from(document.querySelectorAll('#w-suspects [data-suspect]'))
      .filter((b) => b.checked).map((b) => b.getAttribute('data-suspect')),
    suspect_retenu: val('w-suspect-retenu'),
    verdict: verdict ? verdict.value : '',
  };
}

// ---- readiness ------------------------------------------------------------------------------

const CHECK_LABELS = [
  ['Heure de l’observation', 'Time of the observation'],
  ['Lieu', 'Place'],
  ['Direction', 'Direction'],
  ['Durée', 'Duration'],
  ['Description factuelle (20 caractères min.)', 'Factual description (20 characters min.)'],
  ['Au moins 3 suspects vérifiés', 'At least 3 suspects checked'],
  ['Verdict provisoire choisi', 'Provisional verdict chosen'],
  ['Fichier original conservé (ou « pas de photo »)', 'Original file kept (or “no photo”)'],
];

/** The eight checks ({label, ok}) and the overall flag; `linked`: a photo analysis is linked. */
export function witnessReadiness(d, linked = !!witnessAnalysis) {
  const met = [
    !!d.datetime,
    String(d.lieu || '').length >= 2,
    !!d.direction && d.direction !== '?',
    !!d.duree,
    String(d.description || '').length >= 20,
    (d.suspects || []).length >= 3,
    !!d.verdict,
    !!(d.nofile || d.original || linked),
  ];
  const checks = met.map((ok, i) => ({ label: L(CHECK_LABELS[i][0], CHECK_LABELS[i][1]), ok }));
  return { checks, ready: met.every(Boolean) };
}

export function renderWitnessReadiness() {
  const box = $('w-readiness');
  if (!box) return;
  const { checks, ready } = witnessReadiness(collectWitnessData());
  box.textContent = '';
  const title = document.createElement('p');
  title.className = 'w-ready-title' + (ready ? ' ok' : '');
  title.textContent = ready ? L('✓ Dossier prêt pour Dovrenet', '✓ Case file ready for Dovrenet')
    : L('Dossier incomplet — il restera local tant que tout n’est pas coché :', 'Incomplete case file — it stays local until everything is ticked:');
  box.appendChild(title);
  for (const c of checks) {
    const p = document.createElement('p');
    p.className = 'w-check-line' + (c.ok ? ' ok' : '');
    p.textContent = (c.ok ? '✓ ' : '○ ') + c.label;
    box.appendChild(p);
  }
}

// ---- navigation -----------------------------------------------------------------------------

export function witnessShowStep(n) {
  const step = Math.min(STEPS, Math.max(1, Math.round(Number(n)) || 1));
  witnessStep = step;
  document.querySelectorAll('#witness-panel .w-step').forEach((el) => {
    el.classList.toggle('hidden', Number(el.getAttribute('data-step')) !== step);
  });
  setText('w-step-label', L(`Étape ${step} / ${STEPS}`, `Step ${step} / ${STEPS}`));
  const prev = $('w-prev');
  if (prev) prev.disabled = step === 1;
  $('w-next')?.classList.toggle('hidden', step === STEPS);
  $('w-generate')?.classList.toggle('hidden', step !== STEPS);
  const prog = $('witness-progress');
  if (prog) {
    prog.textContent = '';
    for (let i = 1; i <= STEPS; i++) {
      const dot = document.createElement('span');
      dot.className = 'w-dot' + (i <= step ? ' on' : '');
      prog.appendChild(dot);
    }
  }
  if (step === STEPS) renderWitnessReadiness();
}

export function poingsText(p) {
  const n = Number(p) || 0;
  if (n === 0) return L('sur l’horizon', 'on the horizon');
  return L(`${frCount(n, 'poing', 'poings')} ≈ ${n * 10}° au-dessus de l'horizon`, `${enCount(n, 'fist', 'fists')} ≈ ${n * 10}° above the horizon`)
    + (n >= 9 ? L(' (zénith)', ' (zenith)') : '');
}

// ---- linked analyses ------------------------------------------------------------------------

export async function witnessAnalyzePhoto() {
  try {
    if (!inShell()) throw 'Dialogue indisponible';
    let path = await openDialog({ filters: [{ name: L('Images du ciel', 'Sky images'), extensions: IMAGE_EXTENSIONS }] });
    if (Array.isArray(path)) path = path[0];
    if (!path) return;
    const [pending] = emit('analyze-photo', path);
    const c = await pending;
    if (c && c.report) {
      const r = c.report;
      witnessAnalysis = {
        caseId: c.id,
        path,
        verdictLabel: verdictText(r),
        sourceCount: Number((r.counts && r.counts.total) ?? 0) || 0,
        engine: (r.engine && r.engine.kind) || '—',
      };
      setText('w-analysis-status', analysisStatusText(witnessAnalysis));
      const orig = $('w-original');
      if (orig) orig.checked = true;
    }
    switchView('temoin');
  } catch (e) {
    logEvent(L('Analyse photo témoin : ', 'Witness photo analysis: ') + formatError(e), false, true);
  }
}

function analysisStatusText(a) {
  return L(`Photo analysée : ${a.verdictLabel} (${a.sourceCount} sources, moteur ${a.engine}). Liée au dossier.`,
    `Photo analyzed: ${a.verdictLabel} (${a.sourceCount} sources, engine ${a.engine}). Linked to the case file.`);
}

/** The wizard in progress as a page reload must find it again (its fields are kept apart). */
export function witnessSnapshot() {
  const active = document.querySelector('#w-compass [data-dir].active');
  return { step: witnessStep, direction: active ? active.getAttribute('data-dir') : '', analysis: witnessAnalysis, video: witnessVideoSummary };
}

/** Brings the wizard back to a snapshot, once its fields hold their values again. */
export function restoreWitness(snap) {
  if (!snap || typeof snap !== 'object') return;
  document.querySelectorAll('#w-compass [data-dir]').forEach((x) => x.classList.toggle('active', !!snap.direction && x.getAttribute('data-dir') === snap.direction));
  $('w-gps-fields')?.classList.toggle('hidden', !ticked('w-gps'));
  const poings = $('w-poings');
  if (poings) setText('w-poings-val', poingsText(poings.value));
  if (snap.analysis && typeof snap.analysis === 'object') {
    witnessAnalysis = snap.analysis;
    setText('w-analysis-status', analysisStatusText(witnessAnalysis));
  }
  if (snap.video && typeof snap.video === 'object') {
    witnessVideoSummary = snap.video;
    setText('w-video-status', witnessVideoStatusText(witnessVideoSummary.events, witnessVideoSummary.topLabel));
  }
  witnessShowStep(snap.step);
}

// The video runner holds the link: it hears the request, and at the end of the next analysis
// writes w-video-status, answers the summary {file, events, topLabel} and comes back here.
function startVideoLink() {
  document.dispatchEvent(new CustomEvent('hc-witness-video-link'));
  switchView('video');
  logEvent(L('Choisis ta vidéo — le résultat sera lié au dossier témoin.', 'Pick your video — the result will be linked to the witness case file.'));
}

function onVideoLinked(e) {
  const v = e && e.detail;
  if (!v || typeof v !== 'object') return;
  witnessVideoSummary = { file: String(v.file ?? '—'), events: Number(v.events) || 0, topLabel: String(v.topLabel ?? '') };
}

// ---- summary and numbering ------------------------------------------------------------------

function frDateTime(text, locale = 'fr-FR') {
  const d = new Date(String(text));
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString(locale);
}

/** The one-sentence summary, in the page's language unless `lang` says otherwise. */
export function witnessSummary(d, lang = HC_LANG) {
  const en = lang === 'en';
  const parts = [];
  const when = d.datetime ? frDateTime(d.datetime, en ? 'en-GB' : 'fr-FR') : '';
  if (when) parts.push((en ? 'on ' : 'le ') + when);
  if (d.lieu) parts.push((en ? 'at ' : 'à ') + d.lieu);
  if (d.direction && d.direction !== '?') parts.push('direction ' + (en ? HC_I18N_EN[d.direction] || d.direction : d.direction));
  parts.push(`${en ? 'height' : 'hauteur'} ≈ ${d.hauteur_deg}°`);
  if (d.duree) parts.push((en ? 'duration ' : 'durée ') + d.duree);
  return (en ? 'Signal observed ' : 'Signal observé ') + parts.join(', ') + '.';
}

export function nextDossierId() {
  const year = new Date().getFullYear();
  let seq;
  try {
    let prev = null;
    try {
      prev = JSON.parse(window.localStorage.getItem(SEQ_KEY) || 'null');
    } catch (_) {
      prev = null;
    }
    seq = prev && prev.year === year && Number.isInteger(prev.seq) ? prev.seq + 1 : 1;
    window.localStorage.setItem(SEQ_KEY, JSON.stringify({ year, seq }));
  } catch (_) {
    seq = Date.now() % 1000;
  }
  return `HC-${year}-${String(seq).padStart(3, '0')}`;
}

// ---- storage --------------------------------------------------------------------------------

export function loadWitnessDossiers() {
  try {
    const list = JSON.parse(window.localStorage.getItem(DOSSIERS_KEY) || '[]');
    return Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : [];
  } catch (_) {
    return [];
  }
}

export function saveWitnessDossiers() {
  try {
    window.localStorage.setItem(DOSSIERS_KEY, JSON.stringify(witnessDossiers.slice(0, MAX_STORED)));
  } catch (_) {
    // Full or refused storage: the page keeps its list in memory.
  }
}

// ---- generation -----------------------------------------------------------------------------

export function generateWitnessDossier(data) {
  const ready = witnessReadiness(data).ready;
  const d = {
    id: nextDossierId(),
    created: new Date().toISOString(),
    data,
    analysis: witnessAnalysis,
    videoAnalysis: witnessVideoSummary,
    ready,
    shared: false,
  };
  witnessDossiers.unshift(d);
  saveWitnessDossiers();
  renderWitnessList();
  if (ready) logEvent(L(`Dossier Halvorn ${d.id} créé — prêt pour Dovrenet.`, `Halvorn case file ${d.id} created — ready for Dovrenet.`), true);
  else logEvent(L(`Dossier Halvorn ${d.id} créé — incomplet, conservé en local.`, `Halvorn case file ${d.id} created — incomplete, kept locally.`));
  switchView('dossiers');
  return d;
}

function onGenerate() {
  const data = collectWitnessData();
  if (!data.verdict) {
    renderWitnessReadiness();
    window.alert(L('Choisis un verdict provisoire (étape 8).', 'Choose a provisional verdict (step 8).'));
    return;
  }
  generateWitnessDossier(data);
  resetWitnessWizard();
}

function localMinute(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function resetWitnessWizard() {
  witnessAnalysis = null;
  witnessVideoSummary = null;
  setText('w-analysis-status', L('Aucune photo analysée pour ce dossier.', 'No photo analyzed for this case file.'));
  setText('w-video-status', L('Aucune vidéo analysée pour ce dossier.', 'No video analyzed for this case file.'));
  const panel = $('witness-panel');
  if (panel) {
    panel.querySelectorAll('input[type="text"], textarea').forEach((el) => { el.value = ''; });
    panel.querySelectorAll('input[type="checkbox"], input[type="radio"]').forEach((el) => { el.checked = false; });
    panel.querySelectorAll('#w-compass [data-dir]').forEach((el) => el.classList.remove('active'));
  }
  $('w-gps-fields')?.classList.add('hidden');
  const dt = $('w-datetime');
  if (dt) dt.value = localMinute(new Date());
  witnessShowStep(1);
}

// ---- the HTML sheet -------------------------------------------------------------------------

const SHEET_STYLE = `
body{margin:0;background:#070a14;color:#e6ecf7;font-family:"Segoe UI",system-ui,sans-serif;line-height:1.55}
main{max-width:760px;margin:0 auto;padding:36px 20px}
.head{display:flex;justify-content:space-between;align-items:baseline;gap:12px;border-bottom:2px solid rgba(139,124,246,.4);padding-bottom:10px}
h1{font-size:22px;margin:0}
.badge{font-size:12px;color:#7dd3fc}
h2{font-size:15px;color:#8b7cf6;text-transform:uppercase;letter-spacing:.12em;margin:26px 0 8px}
table{width:100%;border-collapse:collapse;font-size:14px}
td{padding:7px 10px;border-bottom:1px solid rgba(139,124,246,.15);vertical-align:top}
td:first-child{color:#9aa7bd;width:46%}
.ok{color:#4ade80}
.no{color:#6b7690}
.dim{color:#9aa7bd;font-size:14px}
.desc{background:rgba(139,124,246,.06);padding:10px 12px;border-radius:8px;white-space:pre-wrap}
.verdict{font-size:16px;font-weight:700;background:rgba(139,124,246,.08);border:1px solid rgba(139,124,246,.4);border-radius:10px;padding:12px 14px}
.limits{font-size:13.5px;color:#c9d2e3;background:rgba(255,93,125,.05);border:1px solid rgba(255,93,125,.3);border-radius:10px;padding:12px 14px}
footer{font-size:11.5px;color:#6b7690;text-align:center;margin-top:32px}
`;

const row = (k, v, cls = '') => `<tr><td>${esc(k)}</td><td${cls ? ` class="${cls}"` : ''}>${esc(v)}</td></tr>`;
const orDash = (v) => (v === undefined || v === null || v === '' ? '—' : String(v));

export function buildWitnessHtml(dossier) {
  const d = dossier.data || {};
  const id = String(dossier.id);
  const when = (d.datetime ? frDateTime(d.datetime, L('fr-FR', 'en-GB')) : '') || '—';
  const gps = d.gps && d.gps.lat !== null && d.gps.lat !== undefined && Number.isFinite(Number(d.gps.lat))
    ? ` (${d.gps.lat}, ${d.gps.lon})` : '';
  const dir = (d.direction === '?' ? L('inconnue', 'unknown') : formText(orDash(d.direction))) + (d.repere ? ' — ' + d.repere : '');
  const out = [
    '<!doctype html>', `<html lang="${HC_LANG}">`, '<head>', '<meta charset="UTF-8">',
    `<title>${L('Dossier Halvorn', 'Halvorn case file')} ${esc(id)}</title>`, `<style>${SHEET_STYLE}</style>`, '</head>', '<body>', '<main>',
    `<div class="head"><h1>${L('DOSSIER HALVORN', 'HALVORN CASE FILE')} ${esc(id)}</h1><span class="badge">${dossier.ready ? L('Complet — prêt pour Dovrenet', 'Complete — ready for Dovrenet') : L('Provisoire — local', 'Provisional — local')}</span></div>`,
    `<h2>${L('Résumé', 'Summary')}</h2>`, `<p>${esc(witnessSummary(d))}</p>`,
    `<h2>${L('Données du témoin', "The witness's data")}</h2>`, '<table>',
    row(L('Date et heure', 'Date and time'), when + (d.fresh ? L(' (notée à chaud)', ' (noted on the spot)') : '')),
    row(L('Lieu', 'Place'), orDash(d.lieu) + gps),
    row('Direction', dir),
    row(L('Hauteur', 'Height'), L(`${frCount(d.poings, 'poing', 'poings')} ≈ ${d.hauteur_deg}° au-dessus de l'horizon`, `${enCount(d.poings, 'fist', 'fists')} ≈ ${d.hauteur_deg}° above the horizon`)),
    row(L('Durée', 'Duration'), orDash(d.duree)), row(L('Couleur', 'Colour'), orDash(d.couleur)),
    row(L('Mouvement', 'Motion'), orDash(d.mouvement)), row(L('Son', 'Sound'), orDash(d.son)),
    '</table>',
    `<h2>${L('Description factuelle', 'Factual description')}</h2>`, `<p class="desc">${esc(orDash(d.description))}</p>`,
    `<h2>${L('Fichiers', 'Files')}</h2>`, '<table>',
    row(L('Original conservé', 'Original kept'), d.nofile ? L('pas de fichier', 'no file') : d.original ? L('oui', 'yes') : L('non', 'no')),
  ];
  const v = dossier.videoAnalysis;
  if (v) out.push(row(L('Vidéo analysée', 'Video analyzed'), `${v.file} — ${L(frCount(v.events, 'événement', 'événements'), enCount(v.events, 'event', 'events'))}, ${v.topLabel}`));
  out.push('</table>', `<h2>${L('Contre-enquête — suspects vérifiés', 'Counter-investigation — suspects checked')}</h2>`, '<table>');
  const ticks = new Set(d.suspects || []);
  for (const [key, label] of Object.entries(SUSPECT_LABELS)) {
    const name = L(label, SUSPECT_LABELS_EN[key]);
    out.push(ticks.has(key) ? row(name, L('testé', 'checked'), 'ok') : row(name, L('non testé', 'not checked'), 'no'));
  }
  out.push('</table>');
  if (d.suspect_retenu) out.push(`<p>${L('Suspect retenu : ', 'Suspect kept: ')}${esc(d.suspect_retenu)}</p>`);
  out.push(`<h2>${L("Analyse d'image", 'Image analysis')}</h2>`);
  const a = dossier.analysis;
  if (a) {
    out.push('<table>', row(L('Fichier analysé', 'File analyzed'), basename(a.path)), row(L('Sources détectées', 'Detected sources'), a.sourceCount),
      row(L('Classification Lumivard', 'Lumivard classification'), a.verdictLabel), row(L('Moteur', 'Engine'), a.engine), '</table>');
  } else {
    out.push(`<p class="dim">${d.nofile ? L('Pas de photo ni de vidéo pour cette observation.', 'No photo or video for this observation.')
      : L('Aucune analyse d’image liée à ce dossier.', 'No image analysis linked to this case file.')}</p>`);
  }
  out.push(`<h2>${L('Verdict Halvorn provisoire', 'Provisional Halvorn verdict')}</h2>`,
    d.verdict ? `<div class="verdict">${esc(formText(d.verdict))}</div>` : `<p class="dim">${L('Non renseigné', 'Not given')}</p>`,
    `<h2>${L('Limites de ce dossier', 'Limits of this case file')}</h2>`,
    `<div class="limits">${L("Ce que ce dossier ne permet pas de dire : la distance réelle de l'objet, sa taille réelle, son origine, son intention. Un témoignage honnête documente des faits — il ne prouve ni n'exclut une hypothèse extraordinaire.",
      "What this case file cannot tell: the object's real distance, its real size, its origin, its intent. An honest testimony documents facts — it neither proves nor rules out an extraordinary hypothesis.")}</div>`,
    `<footer>${L('Généré par Halvorn Corvada', 'Made by Halvorn Corvada')}</footer>`, '</main>', '</body>', '</html>');
  return out.join('\n');
}

// ---- exports --------------------------------------------------------------------------------

export async function exportWitnessJson(d) {
  try {
    const path = await saveTextWithDialog(`dossier-halvorn-${d.id}.json`, JSON.stringify(d, null, 2), 'JSON', 'json');
    if (path) logEvent(L(`Dossier ${d.id} exporté : `, `Case file ${d.id} exported: `) + path);
  } catch (e) {
    logEvent(L('Export JSON : ', 'JSON export: ') + formatError(e), false, true);
  }
}

export async function exportWitnessHtml(d) {
  try {
    const path = await saveTextWithDialog(`dossier-halvorn-${d.id}.html`, buildWitnessHtml(d), 'HTML', 'html');
    if (path) logEvent(L(`Fiche d'enquête ${d.id} exportée : `, `Investigation sheet ${d.id} exported: `) + path);
  } catch (e) {
    logEvent(L('Export fiche : ', 'Sheet export: ') + formatError(e), false, true);
  }
}

// ---- sharing --------------------------------------------------------------------------------

export async function shareWitnessDossier(d) {
  const data = d.data || {};
  const { checks, ready } = witnessReadiness(data, !!d.analysis);
  if (!ready) {
    const missing = checks.filter((c) => !c.ok).map((c) => c.label).join(', ');
    logEvent(L(`Ce dossier n'est pas encore prêt pour Dovrenet. Manque : ${missing}.`,
      `This case file is not ready for Dovrenet yet. Missing: ${missing}.`), false, true);
    window.alert(L('Ce dossier n’est pas encore prêt pour Dovrenet.', 'This case file is not ready for Dovrenet yet.')
      + '\n' + L('Complète : ', 'Complete: ') + missing);
    return false;
  }
  try {
    // The position first: without one the connection fails too, and would only say that the
    // network is unavailable.
    const g = data.gps;
    const gps = g && Number.isFinite(g.lat) && Number.isFinite(g.lon)
      ? { lat: g.lat, lon: g.lon } : getShareGps(null);
    if (!gps) {
      logEvent(L("Partage refusé : aucune position réelle. Corvada n'invente pas de coordonnées.",
        'Share refused: no real position. Corvada does not invent coordinates.'), false, true);
      return false;
    }
    const [connected] = emit('network-connected');
    if (!connected) {
      const [pending] = emit('network-connect');
      if (!(await pending)) throw 'Dovrenet indisponible';
    }
    const tested = (data.suspects || []).map((k) => SUSPECT_LABELS[k]).filter(Boolean).join(', ');
    const description = `${witnessSummary(data, 'fr')} ${data.description || ''} — Verdict provisoire : ${data.verdict}. Suspects testés : ${tested}.`.slice(0, 1500);
    await invoke('submit_observation_to_backend', { description, lat: gps.lat, lon: gps.lon, skyRa: null, skyDec: null });
    d.shared = true;
    saveWitnessDossiers();
    renderWitnessList();
    logEvent(L(`Dossier ${d.id} partagé à Dovrenet (volontaire).`, `Case file ${d.id} shared with Dovrenet (voluntary).`), true);
    return true;
  } catch (e) {
    logEvent(L('Partage Dovrenet : ', 'Dovrenet sharing: ') + formatError(e), false, true);
    return false;
  }
}

// ---- the list -------------------------------------------------------------------------------

function smallButton(text, cls, fn) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn small ' + cls;
  b.textContent = text;
  b.addEventListener('click', fn);
  return b;
}

export function renderWitnessList() {
  const list = $('witness-list');
  if (!list) return;
  list.textContent = '';
  if (!witnessDossiers.length) {
    const p = document.createElement('p');
    p.className = 'muted empty';
    p.textContent = L('Aucun dossier témoin. Utilise « J\'ai vu quelque chose » pour créer le premier.',
      'No witness case file. Use “I saw something” to create the first one.');
    list.appendChild(p);
    return;
  }
  for (const d of witnessDossiers) {
    const card = document.createElement('article');
    card.className = 'witness-card';
    card.dataset.dossierId = String(d.id);
    const h = document.createElement('h4');
    h.textContent = `${d.id} — ${(d.data && d.data.verdict) ? formText(d.data.verdict) : L('verdict non renseigné', 'no verdict given')}`;
    const sub = document.createElement('p');
    sub.className = 'muted';
    sub.textContent = witnessSummary(d.data || {}) + (d.shared ? L(' • partagé à Dovrenet', ' • shared with Dovrenet')
      : d.ready ? L(' • prêt pour Dovrenet', ' • ready for Dovrenet') : L(' • incomplet (local)', ' • incomplete (local)'));
    const actions = document.createElement('div');
    actions.className = 'case-actions';
    actions.append(
      smallButton(L('Fiche HTML', 'HTML sheet'), 'w-html', () => exportWitnessHtml(d)),
      smallButton('JSON', 'w-json', () => exportWitnessJson(d)),
      smallButton(d.shared ? L('Partagé ✓', 'Shared ✓') : 'Dovrenet', 'w-share' + (d.ready ? ' primary' : ''), () => shareWitnessDossier(d)),
      smallButton(L('Supprimer', 'Delete'), 'w-delete', () => {
        if (!window.confirm(L(`Supprimer le dossier ${d.id} ?`, `Delete case file ${d.id}?`))) return;
        witnessDossiers = witnessDossiers.filter((x) => x.id !== d.id);
        saveWitnessDossiers();
        renderWitnessList();
      }),
    );
    card.append(h, sub, actions);
    list.appendChild(card);
  }
}

// ---- set-up ---------------------------------------------------------------------------------

async function openWitnessMethod() {
  const host = await networkHost();
  if (inShell() && host.witnessUrl) {
    try {
      await openExternal(host.witnessUrl);
      return;
    } catch (e) {
      console.warn('witness page:', e);
    }
  }
  logEvent(L('Méthode du témoin : ', 'Witness method: ') + host.witnessPage);
}

export function initWitnessUI(attach) {
  witnessDossiers = loadWitnessDossiers();
  renderWitnessList();
  attach('w-prev', () => witnessShowStep(witnessStep - 1));
  attach('w-next', () => witnessShowStep(witnessStep + 1));
  attach('w-generate', onGenerate);
  attach('w-analyze-photo', witnessAnalyzePhoto);
  attach('w-analyze-video', startVideoLink);
  attach('w-sc-checklist', () => witnessShowStep(1));
  attach('w-sc-contre', () => witnessShowStep(7));
  attach('w-sc-analyse', () => switchView('analyse'));
  attach('w-sc-verdict', () => witnessShowStep(8));
  attach('w-sc-method', () => openWitnessMethod());
  attach('btn-open-witness', () => switchView('temoin'));
  $('w-gps')?.addEventListener('change', () => $('w-gps-fields')?.classList.toggle('hidden', !ticked('w-gps')));
  document.querySelectorAll('#w-compass [data-dir]').forEach((b) => {
    b.addEventListener('click', () => {
      document.querySelectorAll('#w-compass [data-dir]').forEach((x) => x.classList.toggle('active', x === b));
    });
  });
  const poings = $('w-poings');
  poings?.addEventListener('input', () => setText('w-poings-val', poingsText(poings.value)));
  if (poings) setText('w-poings-val', poingsText(poings.value));
  document.querySelectorAll('input[name="w-verdict"], #w-suspects [data-suspect]').forEach((el) => {
    el.addEventListener('change', renderWitnessReadiness);
  });
  document.addEventListener('hc-witness-video', onVideoLinked);
  resetWitnessWizard();
}
