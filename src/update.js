// The update banner: asks check_update once at start and, only when a newer release exists,
// shows a small banner at the bottom right. Every failure is silent.
import { invoke } from './calls.js';
import { openExternal } from './dialogs.js';
import { esc } from './format.js';
import { logEvent } from './journal.js';
import { L } from './lang.js';

export async function checkUpdateBanner() {
  let info;
  try {
    info = await invoke('check_update', {});
  } catch (_) {
    return;
  }
  if (!info || info.update_available !== true) return;
  const latest = String(info.latest ?? '');
  const notes = String(info.notes ?? '');
  const current = String(info.current ?? '');
  logEvent(L(`⬆️ Mise à jour disponible : Corvada ${latest} (installée : ${current}). ${notes}`,
    `⬆️ Update available: Corvada ${latest} (installed: ${current}). ${notes}`));
  document.getElementById('update-banner')?.remove();
  const banner = document.createElement('div');
  banner.id = 'update-banner';
  banner.className = 'update-banner';
  banner.innerHTML =
    `<p class="update-title">⬆️ ${esc(L(`Corvada ${latest} disponible`, `Corvada ${latest} available`))}</p>` +
    `<p class="update-notes">${esc(notes || L('Améliorations et corrections.', 'Improvements and fixes.'))}</p>` +
    `<div class="update-actions"><button type="button" class="btn small primary update-download">${L('Télécharger', 'Download')}</button>` +
    `<button type="button" class="btn small update-later">${L('Plus tard', 'Later')}</button></div>`;
  banner.querySelector('.update-download').addEventListener('click', () => {
    // The native reply already carries the product page when the document names no address.
    const url = typeof info.url === 'string' ? info.url : '';
    if (url) openExternal(url).catch((e) => console.warn('update download:', e));
  });
  banner.querySelector('.update-later').addEventListener('click', () => banner.remove());
  document.body.appendChild(banner);
}
