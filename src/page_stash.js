// What the page holds beside its cases when it reloads to change language: the journal, the
// fields as the user left them, the witness wizard in progress, the loaded video with its
// results, the lab's scene and the view shown. Kept in the session's IndexedDB for that one
// reload, read back at boot and dropped at once; nothing of it is meant to outlive the switch.
import { appendJournalEntries, journalEntries } from './journal.js';
import { switchView } from './wiring.js';
import { stashPut, stashTake } from './state.js';
import { witnessSnapshot, restoreWitness } from './witness.js';
import { restoreVideo, videoSnapshot } from './video.js';
import { labSnapshot, restoreLab } from './lab.js';

const KEY = 'page';
const SKIPPED_TYPES = new Set(['file', 'password', 'hidden', 'button', 'submit', 'reset']);

// A field's key: its id, or for a box or radio without one its group name and value.
function fieldKey(el) {
  if (el.id) return '#' + el.id;
  if ((el.type === 'checkbox' || el.type === 'radio') && el.name) return `${el.name}=${el.value}`;
  return null;
}

function fields() {
  return Array.from(document.querySelectorAll('input, select, textarea'))
    .filter((el) => !SKIPPED_TYPES.has(el.type) && !el.closest('#chooser'));
}

function fieldValues() {
  const out = {};
  for (const el of fields()) {
    const k = fieldKey(el);
    if (!k) continue;
    out[k] = el.type === 'checkbox' || el.type === 'radio' ? { checked: el.checked } : { value: el.value };
  }
  return out;
}

function restoreFields(values) {
  if (!values || typeof values !== 'object') return;
  for (const el of fields()) {
    const v = values[fieldKey(el)];
    if (!v) continue;
    if ('checked' in v) el.checked = !!v.checked;
    else if (el.tagName === 'SELECT') {
      if (Array.from(el.options).some((o) => o.value === v.value)) el.value = v.value;
    } else el.value = String(v.value ?? '');
    // Sliders show their value beside them: they hear the change as from the user.
    if (el.type === 'range') el.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

function currentView() {
  const tab = document.querySelector('[data-nav].active');
  return tab ? tab.getAttribute('data-nav') : null;
}

/** Keeps the page's state for the reload that follows. */
export async function stashPage() {
  await stashPut(KEY, {
    view: currentView(),
    journal: journalEntries(),
    fields: fieldValues(),
    witness: witnessSnapshot(),
    video: videoSnapshot(),
    lab: labSnapshot(),
  });
}

/** Brings the page back to what `stashPage` kept before the reload; false when nothing was kept. */
export async function restorePage() {
  const s = await stashTake(KEY);
  if (!s || typeof s !== 'object') return false;
  appendJournalEntries(s.journal);
  if (s.video) restoreVideo(s.video);
  restoreFields(s.fields);
  restoreWitness(s.witness);
  if (s.lab) await restoreLab(s.lab);
  if (s.view && document.querySelector(`[data-nav="${s.view}"]`)) switchView(s.view);
  return true;
}
