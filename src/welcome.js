// The welcome gate of a first launch: three doors into the views, modal until one is taken.
import { $, focusView, switchView } from './wiring.js';
import { storageSet } from './storage.js';

export function dismissWelcome(view) {
  storageSet('hc_welcome_v1', '1');
  $('welcome-gate')?.classList.add('hidden');
  document.querySelectorAll('.nav-advanced').forEach((el) => el.classList.remove('hidden-until-welcome'));
  // The keyboard goes on from the view just opened, not from the top of the page.
  if (view) {
    switchView(view);
    focusView(view);
  } else {
    document.querySelector('[data-nav].active, [data-nav]')?.focus();
  }
}

export function initWelcome() {
  let seen;
  try {
    seen = window.localStorage.getItem('hc_welcome_v1') === '1';
  } catch (_) {
    seen = true; // without storage the gate counts as dismissed
  }
  const gate = $('welcome-gate');
  if (seen) {
    gate?.classList.add('hidden');
    return;
  }
  document.querySelectorAll('.nav-advanced').forEach((el) => el.classList.add('hidden-until-welcome'));
  gate?.classList.remove('hidden');
  const doors = { 'welcome-photo': 'analyse', 'welcome-video': 'video', 'welcome-temoin': 'temoin', 'welcome-all': null };
  for (const [id, view] of Object.entries(doors)) {
    $(id)?.addEventListener('click', () => dismissWelcome(view));
  }
  // The gate is modal: Tab cycles through its own buttons (the language button among them).
  gate?.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab') return;
    const ring = Array.from(gate.querySelectorAll('button')).filter((b) => !b.disabled);
    if (!ring.length) return;
    const i = ring.indexOf(document.activeElement);
    const next = e.shiftKey ? (i <= 0 ? ring.length - 1 : i - 1) : (i + 1) % ring.length;
    e.preventDefault();
    ring[next].focus();
  });
  $('welcome-photo')?.focus();
}
