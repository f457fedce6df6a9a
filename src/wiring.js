// Wiring of the page: elements by id, button handlers (counted for the self-check), busy
// buttons and the switch between views.

export function $(id) {
  return document.getElementById(id);
}

export function setText(id, value) {
  const el = $(id);
  if (el) el.textContent = value === undefined || value === null ? '' : String(value);
}

export async function runWithBusy(id, busyLabel, action) {
  const btn = $(id);
  const before = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    if (busyLabel) btn.textContent = busyLabel;
  }
  try {
    return await action();
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.textContent = before;
    }
  }
}

export const attached = new Set();
window.__HC_ATTACHED = attached;

export function attach(id, handler) {
  const el = $(id);
  if (el) el.addEventListener('click', handler);
  else console.warn('Button not found:', id);
  attached.add(id);
}

// The analysis view shows the studio when a case is open: the owner of the cases says so.
let hasOpenCase = () => false;
export function setOpenCaseProbe(fn) {
  hasOpenCase = fn;
}

export function switchView(view) {
  document.querySelectorAll('[data-view]').forEach((el) => {
    const views = (el.getAttribute('data-view') || '').split(/\s+/);
    let show = views.includes(view);
    if (show && view === 'analyse') {
      if (el.id === 'studio') show = hasOpenCase();
      else if (el.id === 'analyze-hero') show = !hasOpenCase();
    }
    el.classList.toggle('hidden', !show);
  });
  document.querySelectorAll('[data-nav]').forEach((el) => {
    el.classList.toggle('active', el.getAttribute('data-nav') === view);
  });
}

/** A new element with its class and text (none when null or undefined). */
export function el(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

/**
 * Moves the keyboard focus to new content (a heading or result box gets tabindex -1), so that
 * the next Tab goes on from there and not from the top of the page.
 */
export function focusNew(target) {
  const n = typeof target === 'string' ? $(target) : target;
  if (!n || typeof n.focus !== 'function') return;
  if (!n.matches('a[href], button, input, select, textarea, [tabindex]')) n.tabIndex = -1;
  n.focus();
}

/** Focuses the first control of a view now shown (its first button, field or list). */
export function focusView(view) {
  const parts = Array.from(document.querySelectorAll('[data-view]'))
    .filter((el) => (el.getAttribute('data-view') || '').split(/\s+/).includes(view) && !el.classList.contains('hidden'));
  for (const part of parts) {
    const first = Array.from(part.querySelectorAll('button, input, select, textarea, [tabindex="0"]'))
      .find((c) => !c.disabled && !c.closest('.hidden') && c.getClientRects().length > 0);
    if (first) {
      first.focus();
      return;
    }
  }
}
