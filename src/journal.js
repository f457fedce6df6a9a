// The journal: entries newest first with their time and, for a plain sentence, the native text
// behind it; a failure reported once per outside service until it changes or the service answers.
import { L } from './lang.js';
import { formatError, userError } from './errors.js';
import { $ } from './wiring.js';
import { nowTime } from './format.js';

const MAX_LOG = 120;

/**
 * Reports a failure: the journal gets the prefix and the user's sentence, with the native text
 * behind it, when it differs, as the entry's detail (on hover, for the record); answers the
 * user's sentence (for an alert or a row).
 */
export function reportError(prefix, e, { alert = false } = {}) {
  const native = formatError(e);
  const shown = userError(e);
  logEvent(prefix + shown, false, true, shown !== native ? native : '');
  if (alert) window.alert(prefix.trim().replace(/\s*:$/, ' :').replace(/ :$/, L(' :', ':')) + '\n' + shown);
  return shown;
}

/** Prepends a journal entry; error wins over highlight; keeps the newest 120. */
export function logEvent(text, highlight = false, error = false, detail = '') {
  const list = $('event-log');
  if (!list) return;
  const li = document.createElement('li');
  li.className = 'log-entry' + (error ? ' error' : highlight ? ' anomaly' : '');
  // The native text behind a plain sentence, shown on hover and kept for a bug report.
  if (detail) {
    li.title = String(detail);
    li.dataset.detail = String(detail);
  }
  const t = document.createElement('span');
  t.className = 'log-time';
  t.textContent = nowTime();
  li.appendChild(t);
  li.appendChild(document.createTextNode(' ' + String(text)));
  list.insertBefore(li, list.firstChild);
  while (list.children.length > MAX_LOG) list.removeChild(list.lastChild);
}

/** The journal's entries, newest first: {time, text, cls, detail}. */
export function journalEntries() {
  const list = $('event-log');
  if (!list) return [];
  return Array.from(list.children).map((li) => {
    const t = li.querySelector('.log-time');
    const time = t ? t.textContent : '';
    const text = li.textContent.slice(time.length).replace(/^ /, '');
    return { time, text, cls: li.className, detail: li.dataset.detail || '' };
  });
}

/** Puts entries (newest first) back below the current ones, as older, within the journal's limit. */
export function appendJournalEntries(entries) {
  const list = $('event-log');
  if (!list || !Array.isArray(entries)) return;
  for (const e of entries) {
    if (list.children.length >= MAX_LOG) break;
    const li = document.createElement('li');
    li.className = /^log-entry( (error|anomaly))?$/.test(String(e.cls)) ? e.cls : 'log-entry';
    if (e.detail) {
      li.title = String(e.detail);
      li.dataset.detail = String(e.detail);
    }
    const t = document.createElement('span');
    t.className = 'log-time';
    t.textContent = String(e.time ?? '');
    li.appendChild(t);
    li.appendChild(document.createTextNode(' ' + String(e.text ?? '')));
    list.appendChild(li);
  }
}

// The last failure text of each outside service, so that a failure that repeats (a poll every
// 5 minutes) is logged once until it changes or the service answers again.
const serviceFailures = new Map();

/** True for a text that says the request never got an answer (no network, refused, timed out). */
export function isTransportFailure(text) {
  return /error sending request|réseau|timed out|timeout|connection|connexion|dns|resolve|unreachable|injoignable/i.test(String(text));
}

/**
 * One sentence in the page's language for a service that cannot be reached, with the native
 * text as the journal entry's detail; the same failure again logs nothing.
 */
export function logServiceFailure(key, sentence, e) {
  const detail = formatError(e);
  if (serviceFailures.get(key) === detail) return false;
  serviceFailures.set(key, detail);
  logEvent(sentence, false, true, transportDetail(detail));
  return true;
}

// The native side's transport words before the library's own text, in the page's language.
const TRANSPORT_WORDS = [
  [/^réseau : /, 'réseau : ', 'network: '],
  [/^client http : /, 'client http : ', 'HTTP client: '],
  [/^réponse : /, 'réponse : ', 'reply: '],
  [/^délai dépassé/, 'délai dépassé', 'timed out'],
];

/** A transport failure's text as the entry's tooltip: its native words in the page's language. */
export function transportDetail(text) {
  const t = String(text ?? '');
  for (const [re, fr, en] of TRANSPORT_WORDS) if (re.test(t)) return t.replace(re, L(fr, en));
  return t;
}

/** The service answered: its next failure is logged again. */
export function serviceAnswered(key) {
  serviceFailures.delete(key);
}

export function clearEventLog() {
  const list = $('event-log');
  if (list) list.textContent = '';
}
