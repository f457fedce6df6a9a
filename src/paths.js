// Paths as people paste them: blanks around, quotes, "~/…", "file:///…" (percent-decoded).
// The typed path is read and checked against the user folders before any analysis runs, and
// what is wrong is said in the page's language. The program's own guards still decide.
import { invoke } from './calls.js';
import { L } from './lang.js';
import { IMAGE_EXTENSIONS } from './state.js';

export const FOLDERS_TEXT_FR = 'Bureau, Documents, Téléchargements, Images ou Vidéos';
export const FOLDERS_TEXT_EN = 'Desktop, Documents, Downloads, Pictures or Videos';
const STANDARD = ['Desktop', 'Documents', 'Downloads', 'Pictures', 'Videos'];

let roots = null; // [{name, path}] of the user folders, once asked
let homeText = null; // the home folder as the environment names it

/** Asks the program once for the user folders (the chooser's listing without a path). */
export async function loadUserRoots() {
  if (roots) return roots;
  try {
    const r = await invoke('list_user_dir', {});
    roots = Array.isArray(r && r.roots) ? r.roots : [];
    homeText = r && typeof r.home === 'string' ? r.home.replace(/\/+$/, '') : null;
  } catch (_) {
    roots = null;
  }
  return roots;
}

function homeOf(list) {
  if (list === roots && homeText) return homeText;
  for (const r of list || []) {
    if (STANDARD.includes(r.name)) return r.path.slice(0, r.path.length - r.name.length - 1);
  }
  return null;
}

// "." and ".." resolved in the text (links are the program's business).
function lexical(path) {
  const out = [];
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') out.pop();
    else out.push(part);
  }
  return '/' + out.join('/');
}

const QUOTES = [['"', '"'], ["'", "'"], ['«', '»'], ['“', '”'], ['‘', '’']];

/**
 * Reads a pasted path. `userRoots` (default: the folders asked at boot) decides the folder
 * check; without them the check is left to the program.
 * @returns {{path: string, error?: string}}
 */
export function normalizePastedPath(raw, userRoots = roots) {
  let p = String(raw ?? '').trim();
  for (const [a, b] of QUOTES) {
    if (p.length >= 2 && p.startsWith(a) && p.endsWith(b)) {
      p = p.slice(a.length, p.length - b.length).trim();
      break;
    }
  }
  if (!p) return { path: '', error: L("Colle d'abord le chemin d'une image.", 'Paste the path of an image first.') };
  if (/^file:/i.test(p)) {
    let u;
    try {
      u = new URL(p);
    } catch (_) {
      return { path: p, error: L('Cette adresse file:// est mal formée.', 'This file:// address is malformed.') };
    }
    if (u.host && u.host !== 'localhost') {
      return { path: p, error: L("Cette adresse désigne un autre ordinateur : seuls les fichiers de ce PC s'ouvrent.", 'This address names another computer: only files of this PC can be opened.') };
    }
    try {
      p = decodeURIComponent(u.pathname);
    } catch (_) {
      return { path: p, error: L('Cette adresse file:// est mal encodée.', 'This file:// address is badly encoded.') };
    }
  }
  if (p === '~' || p.startsWith('~/')) {
    const home = homeOf(userRoots);
    if (home) p = home + p.slice(1);
    else return { path: p, error: L('Le dossier personnel est inconnu : colle le chemin complet.', 'The home folder is unknown: paste the full path.') };
  }
  if (!p.startsWith('/')) {
    return { path: p, error: L('Colle un chemin complet, qui commence par « / » ou « ~/ ».', 'Paste a full path, starting with "/" or "~/".') };
  }
  const name = p.split('/').pop();
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (!ext) {
    return { path: p, error: L("Ce chemin ne désigne pas une image : son nom n'a pas d'extension (PNG, JPG, TIFF, BMP, WEBP, FITS).", 'This path names no image: its name has no extension (PNG, JPG, TIFF, BMP, WEBP, FITS).') };
  }
  if (!IMAGE_EXTENSIONS.includes(ext)) {
    return { path: p, error: L(`Le format « .${ext} » n'est pas une image prise en charge (PNG, JPG, TIFF, BMP, WEBP, FITS).`, `The ".${ext}" format is not a supported image (PNG, JPG, TIFF, BMP, WEBP, FITS).`) };
  }
  if (Array.isArray(userRoots) && userRoots.length) {
    const clean = lexical(p);
    const home = homeOf(userRoots);
    // Each folder as resolved by the program, and as named under the home folder's own text.
    const bases = userRoots.flatMap((r) => (home ? [r.path, home + '/' + r.name] : [r.path]));
    const inside = bases.some((b) => clean === b || clean.startsWith(b + '/'));
    if (!inside) {
      return { path: p, error: L(`Ce fichier n'est pas dans ${FOLDERS_TEXT_FR}.`, `This file is not in ${FOLDERS_TEXT_EN}.`) };
    }
  }
  return { path: p };
}
