// Formatting shared by every view: times and dates in the page's language, durations, file
// names, sky coordinates, numbers, and HTML escaping.
import { HC_LANG } from './lang.js';

const pad2 = (n) => String(n).padStart(2, '0');

/** Local clock time "HH:MM:SS" of a millisecond timestamp (now by default). */
export function nowTime(ts = Date.now()) {
  const d = new Date(ts);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/** A local date and time to the minute in the page's language form: "16/12/2026 21:05" in
 *  French, "2026-12-16 21:05" in English (whatever the browser's own locale). */
export function fmtLocalMinute(d) {
  const date = HC_LANG === 'en'
    ? `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`
    : `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${d.getFullYear()}`;
  return `${date} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Reads "DD/MM/YYYY HH:MM" or "YYYY-MM-DD HH:MM" (also with "T") as local time; ms or NaN. */
export function parseLocalMinute(text) {
  const t = String(text || '').trim();
  let m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})[ T]+(\d{1,2})[:h](\d{2})$/.exec(t);
  let y, mo, d;
  if (m) [y, mo, d] = [+m[3], +m[2], +m[1]];
  else {
    m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T]+(\d{1,2})[:h](\d{2})$/.exec(t);
    if (!m) return NaN;
    [y, mo, d] = [+m[1], +m[2], +m[3]];
  }
  const hh = +m[4];
  const mm = +m[5];
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || hh > 23 || mm > 59) return NaN;
  const date = new Date(y, mo - 1, d, hh, mm);
  return date.getDate() === d ? date.getTime() : NaN;
}

export function basename(path) {
  if (!path) return '—';
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1];
}

export function fmtMs(ms) {
  if (ms === undefined || ms === null || !Number.isFinite(Number(ms))) return '—';
  const v = Number(ms);
  if (v >= 1000) return (v / 1000).toFixed(2) + ' s';
  return v.toFixed(1) + ' ms';
}

export function esc(v) {
  if (v === undefined || v === null) return '';
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}
