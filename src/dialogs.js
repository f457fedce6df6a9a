// File dialogs: the shell's own, or the page's chooser over the loopback bridge; the URL opener
// and the save of a text file.
import * as bridge from './bridge.js';
import { inShell, shellCapabilities } from './calls.js';
import { choose } from './chooser.js';
import { L } from './lang.js';

/** True when the page can ask for a file: the shell's dialogs, or the page's own chooser over the bridge. */
export async function hasDialogs() {
  if (!inShell()) return false;
  return true;
}

// The window and a test run answer with the shell's dialogs; a browser over the loopback
// bridge has none, and the page's own chooser answers instead.
async function nativeDialogs() {
  if (bridge.inWindow()) return true;
  const caps = await shellCapabilities();
  return !!(caps && caps.dialogs);
}

/** The open dialog (one file, several files with multiple, a folder with directory). */
export async function openDialog(options = {}) {
  if (await nativeDialogs()) return bridge.openDialog(options);
  if (!inShell()) throw 'API dialog indisponible';
  return choose({ mode: options.directory ? 'folder' : options.multiple ? 'files' : 'file', title: options.title, filters: options.filters });
}

/** Opens an http(s) address through the shell's URL opener; other schemes are refused. */
export async function openExternal(url) {
  let u;
  try {
    u = new URL(String(url));
  } catch (_) {
    throw L('adresse invalide', 'invalid address');
  }
  if (u.protocol !== 'https:' && u.protocol !== 'http:') throw L('adresse refusée : ', 'address refused: ') + u.protocol;
  await bridge.openUrl(u.href);
}

export async function saveTextWithDialog(defaultName, text, filterName, ext) {
  if (inShell() && (await nativeDialogs())) {
    const path = await bridge.saveDialog({ defaultPath: defaultName, filters: [{ name: filterName, extensions: [ext] }] });
    if (!path) return null;
    await bridge.writeTextFile(path, text);
    return path;
  }
  if (inShell()) {
    // The page's own save form: a user folder and a file name, written by save_report_file.
    const target = await choose({ mode: 'save', defaultName, filters: [{ name: filterName, extensions: [ext] }] });
    if (!target) return null;
    return bridge.invoke('save_report_file', { dir: target.dir, name: target.name, contents: String(text) });
  }
  const blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = defaultName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  return defaultName;
}
