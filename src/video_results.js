// The video results: the summary line, the shadow and authenticity cards and the events grouped
// by class with their chips.
import { L, nativeText } from './lang.js';
import { fx, num } from './format.js';
import { logEvent } from './journal.js';
import { $, el, setText } from './wiring.js';
import { classMeta, className, countedClassName, VIDEO_CLASS_META } from './video_classes.js';
import { buildVideoEventCard, MAX_CLASS_CARDS, moreCardsText } from './video_cards.js';

function countsText(report) {
  const parts = [];
  for (const [k, n] of Object.entries(report.counts || {})) parts.push(countedClassName(n, k));
  return parts.length ? parts.join(' · ') : L('Aucun objet mobile.', 'No moving object.');
}

// A rate in its shortest form to three decimals: 25 → "25", 29.97 → "29.97".
const shortRate = (v) => String(Math.round(num(v) * 1000) / 1000);

/**
 * "<analysed> / <in the file> frames analysées (<s> s à <rate> img/s)" where the page stepped
 * through a file of known rate; a report without it keeps the engine's measured rate.
 */
export function framesText(report, at, unit, analysed) {
  const total = num(report.file_frames);
  const fps = num(report.file_fps);
  if (total > 0 && fps > 0) {
    return `${num(report.frames)} / ${total} frames ${analysed} (${fx(total / fps, 1)} s ${at} ${shortRate(fps)} ${unit})`;
  }
  return `${num(report.frames)} frames (${fx(report.duration_s, 1)} s ${at} ~${fx(report.fps_estimate, 0)} ${unit})`;
}

export function renderVideoResults(report) {
  $('video-results')?.classList.remove('hidden');
  setText('video-summary', L(
    `${report.file} — ${framesText(report, 'à', 'img/s', 'analysées')}, moteur ${report.engine}. ${countsText(report)}`,
    `${report.file} — ${framesText(report, 'at', 'fps', 'analysed')}, engine ${report.engine}. ${countsText(report)}`));
  const list = $('video-events');
  if (!list) return;
  list.textContent = '';
  const shadow = report.shadow;
  if (shadow && shadow.shadow === true) {
    const card = el('div', 'video-card warn');
    card.appendChild(el('div', 'video-card-head', L('🕳️ OMBRE MOBILE candidate — un objet sombre a masqué des étoiles',
      '🕳️ Candidate MOVING SHADOW — a dark object occulted stars')));
    const fov = num(report.fov_deg);
    const width = num(report.width);
    const rate = fov && width ? ` ≈ ${fx((num(shadow.speed_px_s) * fov) / width, 2)}°/s` : '';
    const measures = `${num(shadow.n_stars_occulted)} ${L('étoiles éteintes séquentiellement le long d\'un front linéaire', 'stars went dark sequentially along a linear front')} (±${fx(shadow.front_resid_px, 1)} px) · ${L('vitesse', 'speed')} ${fx(shadow.speed_px_s, 0)} px/s${rate} · ${L('largeur', 'width')} ~${fx(shadow.width_px_estimate, 0)} px · occultations ~${fx(shadow.occultation_s_median, 2)} s. `;
    card.appendChild(el('p', '', measures + nativeText(shadow.note)));
    list.appendChild(card);
    logEvent(L('🕳️ Ombre mobile candidate détectée — des étoiles se sont éteintes en séquence.',
      '🕳️ Candidate moving shadow detected — stars went dark in sequence.'), true);
  }
  renderAuthenticityCard(report);
  const events = Array.isArray(report.events) ? report.events : [];
  if (!events.length) {
    list.appendChild(el('p', 'muted video-empty', L('Aucun objet mobile détecté au-dessus du bruit. Ciel calme, ou mouvement trop faible pour cette résolution.',
      'No moving object detected above the noise. Calm sky, or motion too faint for this resolution.')));
    return;
  }
  renderEventGroups(list, events, report);
}

// One folding group per class in report order, with its count, its first cards and the line
// for the others; `fixe` sources start folded and their cards are built when it opens. Chips
// above show one class at a time, or all.
function renderEventGroups(list, events, report) {
  const groups = new Map();
  for (const e of events) {
    const k = VIDEO_CLASS_META[e.class] ? e.class : 'a_revoir';
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(e);
  }
  const chips = el('div', 'video-filters');
  list.appendChild(chips);
  const sections = [];
  const addChip = (k, text, color) => {
    const b = el('button', 'video-filter', text);
    b.type = 'button';
    b.setAttribute('data-class', k);
    b.setAttribute('aria-pressed', k === '' ? 'true' : 'false');
    if (color) b.style.color = color;
    b.addEventListener('click', () => {
      for (const c of chips.children) c.setAttribute('aria-pressed', c === b ? 'true' : 'false');
      for (const [g, build] of sections) {
        g.hidden = k !== '' && g.getAttribute('data-class') !== k;
        // Built now, not on the toggle event that follows later: the chip shows its cards at once.
        if (k !== '' && !g.hidden) {
          g.open = true;
          build();
        }
      }
    });
    chips.appendChild(b);
  };
  addChip('', `${L('Tous', 'All')} · ${events.length}`, '');
  for (const [k, evs] of groups) {
    const meta = classMeta(k);
    addChip(k, `${className(k)} · ${evs.length}`, meta.color);
    const g = el('details', 'video-group');
    g.setAttribute('data-class', k);
    const head = el('summary', 'video-group-head', `${className(k)} (${evs.length})`);
    head.style.color = meta.color;
    g.appendChild(head);
    let built = false;
    const build = () => {
      if (built) return;
      built = true;
      for (const e of evs.slice(0, MAX_CLASS_CARDS)) {
        try {
          g.appendChild(buildVideoEventCard(e, report));
        } catch (err) {
          console.error(err);
        }
      }
      if (evs.length > MAX_CLASS_CARDS) g.appendChild(el('p', 'muted video-more', moreCardsText(evs.length - MAX_CLASS_CARDS)));
    };
    g.addEventListener('toggle', () => { if (g.open) build(); });
    if (k !== 'fixe') {
      g.open = true;
      build();
    }
    sections.push([g, build]);
    list.appendChild(g);
  }
}

function renderAuthenticityCard(report) {
  const slot = $('video-auth-slot');
  if (!slot) return;
  slot.textContent = '';
  const a = report.authenticity;
  const ind = a && Array.isArray(a.indicators) ? a.indicators : [];
  if (!ind.length) return;
  const atyp = num(a.atypical);
  // Indicators that are listed but could not measure vouch for nothing.
  const none = num(a.measurable) === 0;
  const card = el('div', 'video-card auth ' + (atyp >= 2 ? 'bad' : atyp === 1 ? 'warn' : none ? 'neutral' : 'good'));
  card.id = 'video-auth-card';
  card.appendChild(el('div', 'video-card-head',
    atyp >= 2 ? L('⚠ Authenticité : profil atypique', '⚠ Authenticity: atypical profile') : atyp === 1 ? L('Authenticité : un indice à recouper', 'Authenticity: one indicator to cross-check')
      : none ? L('○ Authenticité : non mesurable', '○ Authenticity: not measurable')
        : L('✓ Authenticité : profil caméra réelle', '✓ Authenticity: real camera profile')));
  card.appendChild(el('p', '', nativeText(a.summary)));
  for (const i of ind) {
    const icon = i.status === 'coherent' ? '✓' : i.status === 'atypique' ? '✗' : '○';
    card.appendChild(el('div', 'auth-row ' + String(i.status ?? ''), `${icon} ${nativeText(i.label)} — ${nativeText(i.detail)}`));
  }
  if (a.note) card.appendChild(el('p', 'muted small', nativeText(a.note)));
  slot.appendChild(card);
}
