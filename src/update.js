// The update banner: asks check_update once at start and, only when a newer release exists,
// shows a small banner at the bottom right. Every failure is silent.
import { invoke } from './calls.js';
import { openExternal } from './dialogs.js';
import { esc } from './format.js';
import { logEvent } from './journal.js';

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
  logEvent(`⬆️ Mise à jour disponible : Corvada ${latest} (installée : ${String(info.current ?? '')}). ${notes}`);
  document.getElementById('update-banner')?.remove();
  const banner = document.createElement('div');
  banner.id = 'update-banner';
  banner.className = 'update-banner';
  banner.innerHTML =
    `<p class="update-title">⬆️ Corvada ${esc(latest)} disponible</p>` +
    `<p class="update-notes">${esc(notes || 'Améliorations et corrections.')}</p>` +
    '<div class="update-actions"><button type="button" class="btn small primary update-download">Télécharger</button>' +
    '<button type="button" class="btn small update-later">Plus tard</button></div>';
  banner.querySelector('.update-download').addEventListener('click', () => {
    // The native reply already carries the product page when the document names no address.
    const url = typeof info.url === 'string' ? info.url : '';
    if (url) openExternal(url).catch((e) => console.warn('update download:', e));
  });
  banner.querySelector('.update-later').addEventListener('click', () => banner.remove());
  document.body.appendChild(banner);
}
