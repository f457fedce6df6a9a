// Formatting shared by every view: times and dates in the page's language, durations, file
// names, sky coordinates, numbers, and HTML escaping.
import { HC_LANG } from './lang.js';

export const pad2 = (n) => String(n).padStart(2, '0');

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

/** A number to `d` decimals, or "—" when it is not one. */
export const fx = (v, d) => (Number.isFinite(Number(v)) ? Number(v).toFixed(d) : '—');

/** A finite number, or `dflt`. */
export const num = (v, dflt = 0) => (Number.isFinite(Number(v)) ? Number(v) : dflt);

/** "m:ss" of seconds: whole minutes (unbounded), two-digit whole seconds. */
export function fmtClock(seconds) {
  const s = Math.max(0, Math.floor(num(seconds)));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const CARDINALS = ['N', 'NE', 'E', 'SE', 'S', 'SO', 'O', 'NO'];

export function cardinal8(az) {
  return CARDINALS[Math.round((((num(az) % 360) + 360) % 360) / 45) % 8];
}

/** A datetime-local value (to the second) of a Unix time in ms, in local time. */
export function toLocalInput(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/** Unix ms of a datetime-local value (local time), or NaN. */
export function fromLocalInput(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?$/.exec(String(text || '').trim());
  if (!m) return NaN;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)).getTime();
}

/** Right ascension as "5h35m". */
export function fmtRa(raDeg) {
  let mins = Math.round((((Number(raDeg) % 360) + 360) % 360) / 15 * 60);
  mins %= 24 * 60;
  return `${Math.floor(mins / 60)}h${pad2(mins % 60)}m`;
}

/** Declination as "+22°01′" (a true minus sign). */
export function fmtDec(decDeg) {
  const d = Number(decDeg);
  const sign = d >= 0 ? '+' : '−';
  const mins = Math.round(Math.abs(d) * 60);
  return `${sign}${Math.floor(mins / 60)}°${pad2(mins % 60)}′`;
}

/** A position as "44.0300° N, 3.3612° O" (French letters for the cardinal points). */
export function fmtLatLon(lat, lon) {
  return `${Math.abs(lat).toFixed(4)}° ${lat >= 0 ? 'N' : 'S'}, ${Math.abs(lon).toFixed(4)}° ${lon >= 0 ? 'E' : 'O'}`;
}

/** Local clock time "HH:MM" of a millisecond timestamp. */
export function fmtHM(t) {
  const d = new Date(t);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** An integer with the page language's thousands separator. */
export function fmtInt(n) {
  return Number(n || 0).toLocaleString(HC_LANG === 'en' ? 'en-GB' : 'fr-FR');
}

/**
 * A file name a person can read: "<prefix>-<name of the source, cleaned>-<local date and
 * time, YYYY-MM-DD-HHMM>.<ext>", only ASCII letters, digits, "-" and "_" in the middle part.
 */
export function exportFileName(prefix, source, ext, t = Date.now()) {
  const stem = basename(String(source ?? '')).replace(/\.[^.]*$/, '').normalize('NFD').replace(/[\u0300-\u036f]/g, '')
    .replace(/[^A-Za-z0-9_-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40);
  const d = new Date(t);
  const p2 = (n) => String(n).padStart(2, '0');
  const when = `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}-${p2(d.getHours())}${p2(d.getMinutes())}`;
  return `${prefix}${stem ? '-' + stem : ''}-${when}.${ext}`;
}

/** "<n> <word>" in French: 0 and 1 take the singular. */
export const frCount = (n, one, many) => `${n} ${Number(n) <= 1 ? one : many}`;
/** "<n> <word>" in English: 1 alone takes the singular. */
export const enCount = (n, one, many) => `${n} ${Number(n) === 1 ? one : many}`;
