// The video events: their classes' colour and names (singular, plural, French, English), and
// the track points an event carries.
import { L } from './lang.js';

export const VIDEO_CLASS_META = {
  avion: { color: '#fcd34d', fr: 'Avion probable', en: 'Probable aircraft', frPl: 'Avions probables', enPl: 'Probable aircraft' },
  satellite: { color: '#7dd3fc', fr: 'Satellite probable', en: 'Probable satellite', frPl: 'Satellites probables', enPl: 'Probable satellites' },
  meteore: { color: '#c4b5fd', fr: 'Météore probable', en: 'Probable meteor', frPl: 'Météores probables', enPl: 'Probable meteors' },
  proche: { color: '#94a3b8', fr: 'Objet proche probable', en: 'Probable nearby object', frPl: 'Objets proches probables', enPl: 'Probable nearby objects' },
  fixe: { color: '#6b7690', fr: 'Source fixe', en: 'Fixed source', frPl: 'Sources fixes', enPl: 'Fixed sources' },
  a_revoir: { color: '#ff5d7d', fr: 'Signal à revoir', en: 'Signal to re-examine', frPl: 'Signaux à revoir', enPl: 'Signals to re-examine' },
};

export function classMeta(cls) {
  return VIDEO_CLASS_META[cls] || VIDEO_CLASS_META.a_revoir;
}

export function className(cls) {
  const m = classMeta(cls);
  return L(m.fr, m.en);
}

/** "<n> <class name>" in lower case, singular for 0 and 1 in French and for 1 in English; an unknown class keeps its key. */
export function countedClassName(n, cls) {
  const m = VIDEO_CLASS_META[cls];
  if (!m) return `${n} ${cls}`;
  const k = Number(n);
  const name = L(k >= 2 ? m.frPl : m.fr, k === 1 ? m.en : m.enPl);
  return `${n} ${name.toLowerCase()}`;
}

// The points of an event that carry at least a time and a position ([t_ms, x, y, ...]).
export function eventPoints(e) {
  return (Array.isArray(e.points) ? e.points : []).filter((p) => Array.isArray(p) && p.length >= 3);
}
