// The page's own file chooser, the form the dialog service takes in a browser over the
// loopback bridge (no native dialog there): open one file, several files or a folder, or
// "save as" (a folder and a name). It browses the user folders through list_user_dir, with
// breadcrumbs, the user folders as roots, the entries of the kind asked for (images, videos,
// element sets, every file when saving) with their size, and the keyboard:
// arrows move, Enter opens a folder or chooses a file, Backspace goes up, Space marks a file
// when several may be chosen, Esc cancels; Tab stays inside the chooser. Saving never takes a
// name the user did not type or click, and asks before it replaces a file.
import * as bridge from './bridge.js';
import { HC_LANG } from './lang.js';

const EN = HC_LANG === 'en';
const L = (fr, en) => (EN ? en : fr);

const ROOT_NAMES = {
  Desktop: ['Bureau', 'Desktop'],
  Documents: ['Documents', 'Documents'],
  Downloads: ['Téléchargements', 'Downloads'],
  Pictures: ['Images', 'Pictures'],
  Videos: ['Vidéos', 'Videos'],
};

function rootLabel(name) {
  const p = ROOT_NAMES[name];
  return p ? L(p[0], p[1]) : name;
}

export function fmtSize(bytes) {
  const b = Number(bytes) || 0;
  const comma = (v) => (EN ? v : v.replace('.', ','));
  if (b < 1024) return `${b} ${L('o', 'B')}`;
  if (b < 1024 * 1024) return comma((b / 1024).toFixed(0)) + ` ${L('Ko', 'KB')}`;
  if (b < 1024 * 1024 * 1024) return comma((b / (1024 * 1024)).toFixed(1)) + ` ${L('Mo', 'MB')}`;
  return comma((b / (1024 * 1024 * 1024)).toFixed(2)) + ` ${L('Go', 'GB')}`;
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function extOf(name) {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1).toLowerCase() : '';
}

let open = null; // one chooser at a time

// The folder of the last save, for this tab's session: the next save form opens there.
const SAVE_DIR_KEY = 'hc_save_dir';
function lastSaveDir() {
  try {
    return window.sessionStorage.getItem(SAVE_DIR_KEY) || null;
  } catch (e) {
    return null;
  }
}
function rememberSaveDir(dir) {
  try {
    window.sessionStorage.setItem(SAVE_DIR_KEY, dir);
  } catch (e) {
    // No session storage: the next save form starts at the folders.
  }
}

// What the chooser lists, from the extensions the caller's filters name: videos, element sets
// or images (the default); the save form sees every file, so that it can warn before replacing one.
const VIDEO_EXTS = new Set(['mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi']);
function kindOf(mode, exts) {
  if (mode === 'save') return 'any';
  if ([...exts].some((e) => VIDEO_EXTS.has(e))) return 'videos';
  if (exts.has('tle')) return 'elements';
  return 'images';
}

const TITLES = {
  images: { file: ['Choisir une image', 'Pick an image'], files: ['Choisir des images', 'Pick images'] },
  videos: { file: ['Choisir une vidéo', 'Pick a video'], files: ['Choisir des vidéos', 'Pick videos'] },
  elements: { file: ["Choisir un fichier d'éléments orbitaux", 'Pick an element-set file'], files: ["Choisir des fichiers d'éléments orbitaux", 'Pick element-set files'] },
};

const EMPTY = {
  images: ['Aucune image ni dossier ici.', 'No image or folder here.'],
  videos: ['Aucune vidéo ni dossier ici.', 'No video or folder here.'],
  elements: ["Aucun fichier d'éléments ni dossier ici.", 'No element-set file or folder here.'],
  any: ['Aucun fichier ni dossier ici.', 'No file or folder here.'],
};

const ICONS = { dir: '📁', image: '🖼', video: '🎬', file: '📄' };

/**
 * Shows the chooser.
 * @param {{mode: 'file'|'files'|'folder'|'save', title?: string, filters?: {name: string, extensions: string[]}[],
 *   defaultName?: string}} opts
 * @returns {Promise<string|string[]|{dir: string, name: string}|null>} the path (a list for
 *   "files", folder and name for "save"), or null when cancelled
 */
export function choose(opts) {
  if (open) open.cancel();
  return new Promise((resolve) => {
    const mode = opts.mode || 'file';
    const exts = new Set((opts.filters || []).flatMap((f) => f.extensions || []).map((e) => String(e).toLowerCase()));
    const kind = opts.kind || kindOf(mode, exts);
    const before = document.activeElement;
    const layer = el('div', 'chooser-layer');
    layer.id = 'chooser';
    const card = el('div', 'chooser-card');
    card.setAttribute('role', 'dialog');
    card.setAttribute('aria-modal', 'true');
    const pair = mode === 'folder' ? ['Choisir un dossier', 'Pick a folder']
      : mode === 'save' ? ['Enregistrer sous', 'Save as']
        : (TITLES[kind] || TITLES.images)[mode];
    const title = opts.title || L(pair[0], pair[1]);
    const h = el('h3', 'chooser-title', title);
    h.id = 'chooser-title';
    card.setAttribute('aria-labelledby', h.id);
    const crumbs = el('nav', 'chooser-crumbs');
    crumbs.setAttribute('aria-label', L('Emplacement', 'Location'));
    const body = el('div', 'chooser-body');
    const roots = el('ul', 'chooser-roots');
    const list = el('ul', 'chooser-list');
    list.id = 'chooser-list';
    list.tabIndex = 0;
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', L('Contenu du dossier', 'Folder contents'));
    if (mode === 'files') list.setAttribute('aria-multiselectable', 'true');
    body.append(roots, list);
    const nameRow = el('label', 'chooser-name-row', L('Nom du fichier', 'File name'));
    const nameInput = el('input', 'chooser-name');
    nameInput.id = 'chooser-name';
    nameInput.type = 'text';
    nameInput.spellcheck = false;
    nameInput.value = opts.defaultName || '';
    nameRow.appendChild(nameInput);
    // The question before a file is replaced: "Garder" first, so that Enter keeps the file.
    const askRow = el('div', 'chooser-ask hidden');
    askRow.id = 'chooser-ask';
    askRow.setAttribute('role', 'alertdialog');
    const askText = el('p', 'chooser-ask-text');
    askText.id = 'chooser-ask-text';
    askRow.setAttribute('aria-labelledby', askText.id);
    const keepBtn = el('button', 'btn', L('Garder le fichier', 'Keep the file'));
    keepBtn.type = 'button';
    keepBtn.id = 'chooser-keep';
    const replaceBtn = el('button', 'btn bad', L('Remplacer', 'Replace'));
    replaceBtn.type = 'button';
    replaceBtn.id = 'chooser-replace';
    askRow.append(askText, keepBtn, replaceBtn);
    const status = el('p', 'chooser-status muted');
    status.id = 'chooser-status';
    status.setAttribute('aria-live', 'polite');
    const actions = el('div', 'chooser-actions');
    const cancelBtn = el('button', 'btn', L('Annuler', 'Cancel'));
    cancelBtn.type = 'button';
    cancelBtn.id = 'chooser-cancel';
    const okBtn = el('button', 'btn primary', {
      file: L('Ouvrir', 'Open'), files: L('Ouvrir', 'Open'), folder: L('Choisir ce dossier', 'Pick this folder'), save: L('Enregistrer', 'Save'),
    }[mode]);
    okBtn.type = 'button';
    okBtn.id = 'chooser-ok';
    actions.append(cancelBtn, okBtn);
    card.append(h, crumbs, body);
    if (mode === 'save') card.append(nameRow, askRow);
    card.append(status, actions);
    layer.appendChild(card);
    document.body.appendChild(layer);

    let listing = { path: null, parent: null, roots: [], entries: [] };
    let rows = []; // {entry, li}
    let cursor = -1;
    const marked = new Set();
    let asking = null; // the answer of the open "Remplacer … ?" question
    const isFile = (e) => e && e.kind !== 'dir';

    const finish = (value) => {
      if (asking) asking(false);
      layer.remove();
      open = null;
      document.removeEventListener('keydown', onKey, true);
      if (before && typeof before.focus === 'function') before.focus();
      resolve(value);
    };
    open = { cancel: () => finish(null) };

    const currentRoot = () => {
      if (!listing.path) return null;
      let best = null;
      for (const r of listing.roots) {
        if ((listing.path === r.path || listing.path.startsWith(r.path + '/')) && (!best || r.path.length > best.path.length)) best = r;
      }
      return best;
    };

    const renderCrumbs = () => {
      crumbs.textContent = '';
      const top = el('button', 'chooser-crumb', L('Dossiers', 'Folders'));
      top.type = 'button';
      top.tabIndex = -1;
      top.addEventListener('click', () => go(null));
      crumbs.appendChild(top);
      const root = currentRoot();
      if (!root) return;
      const parts = [{ label: rootLabel(root.name), path: root.path }];
      const rest = listing.path.slice(root.path.length).split('/').filter(Boolean);
      let acc = root.path;
      for (const p of rest) {
        acc += '/' + p;
        parts.push({ label: p, path: acc });
      }
      for (const p of parts) {
        crumbs.appendChild(el('span', 'chooser-sep', '›'));
        const b = el('button', 'chooser-crumb', p.label);
        b.type = 'button';
        b.tabIndex = -1;
        b.addEventListener('click', () => go(p.path));
        crumbs.appendChild(b);
      }
    };

    const renderRoots = () => {
      roots.textContent = '';
      const root = currentRoot();
      for (const r of listing.roots) {
        const li = el('li');
        const b = el('button', 'chooser-root' + (root && root.path === r.path ? ' active' : ''), rootLabel(r.name));
        b.type = 'button';
        b.tabIndex = -1;
        b.title = r.path;
        b.addEventListener('click', () => go(r.path));
        li.appendChild(b);
        roots.appendChild(li);
      }
    };

    const setCursor = (i) => {
      if (!rows.length) {
        cursor = -1;
        list.removeAttribute('aria-activedescendant');
        return;
      }
      cursor = Math.max(0, Math.min(rows.length - 1, i));
      rows.forEach((r, k) => r.li.classList.toggle('cursor', k === cursor));
      list.setAttribute('aria-activedescendant', rows[cursor].li.id);
      rows[cursor].li.scrollIntoView({ block: 'nearest' });
    };

    const renderList = () => {
      list.textContent = '';
      rows = [];
      marked.clear();
      const entries = listing.path === null
        ? listing.roots.map((r) => ({ name: rootLabel(r.name), path: r.path, kind: 'dir' }))
        : listing.entries.filter((e) => e.kind === 'dir' || mode === 'folder' || mode === 'save' || !exts.size || exts.has(extOf(e.name)));
      // Moving the cursor never names the file to save: only typing or a click on a file does.
      entries.forEach((e, k) => {
        const li = el('li', 'chooser-entry ' + (e.kind === 'dir' ? 'is-dir' : 'is-' + e.kind));
        li.id = 'chooser-entry-' + k;
        li.setAttribute('role', 'option');
        li.dataset.path = e.path;
        li.appendChild(el('span', 'chooser-icon', ICONS[e.kind] || ICONS.file));
        li.appendChild(el('span', 'chooser-entry-name', e.name));
        li.appendChild(el('span', 'chooser-size mono', e.kind === 'dir' ? '' : fmtSize(e.size)));
        if (e.kind !== 'dir' && mode === 'folder') li.classList.add('dim');
        li.addEventListener('click', () => {
          setCursor(k);
          if (mode === 'save' && isFile(e)) nameInput.value = e.name;
        });
        li.addEventListener('dblclick', () => activate(k));
        list.appendChild(li);
        rows.push({ entry: e, li });
      });
      if (!entries.length) {
        list.appendChild(el('li', 'chooser-empty muted', mode === 'folder'
          ? L('Aucun sous-dossier ici.', 'No sub-folder here.')
          : L(...(EMPTY[kind] || EMPTY.images))));
      }
      // The listing stops at the program's cap: the last row says how many entries it left out.
      const omitted = Number(listing.omitted) || 0;
      const more = omitted > 0 ? L(`… et ${omitted} autres fichiers non listés`, `… and ${omitted} more files not listed`) : '';
      if (more) {
        const li = el('li', 'chooser-more muted', more);
        li.setAttribute('role', 'presentation');
        list.appendChild(li);
      }
      const nImages = listing.entries.filter((e) => e.kind === 'image').length;
      status.textContent = listing.path === null
        ? L('Choisis un dossier de départ : seuls ces dossiers sont accessibles.', 'Pick a starting folder: only these folders can be reached.')
        : (mode === 'folder'
          ? L(`${nImages} ${nImages <= 1 ? 'image' : 'images'} dans ce dossier.`, `${nImages} ${nImages === 1 ? 'image' : 'images'} in this folder.`)
          : L(`${rows.length} ${rows.length <= 1 ? 'élément' : 'éléments'}.`, `${rows.length} ${rows.length === 1 ? 'item' : 'items'}.`)) + (more ? ` ${more}.` : listing.truncated ? L(' Liste tronquée.', ' List truncated.') : '');
      okBtn.disabled = mode === 'folder' ? listing.path === null : false;
      setCursor(0);
    };

    const go = async (path, orTop = false) => {
      try {
        listing = await bridge.invoke('list_user_dir', path ? { path, kind } : {});
      } catch (e) {
        // A remembered folder gone since: the form starts at the folders.
        if (orTop && path) return go(null);
        status.textContent = L('Dossier illisible : ', 'Folder cannot be read: ') + String(e);
        return;
      }
      renderCrumbs();
      renderRoots();
      renderList();
      list.focus();
    };

    const up = () => {
      if (listing.path === null) return;
      go(listing.parent);
    };

    function activate(k) {
      const r = rows[k];
      if (!r) return;
      if (r.entry.kind === 'dir') {
        go(r.entry.path);
        return;
      }
      if (mode === 'file') finish(r.entry.path);
      else if (mode === 'files') finish(marked.size ? Array.from(marked) : [r.entry.path]);
      else if (mode === 'save') {
        nameInput.value = r.entry.name;
        nameInput.focus();
      }
    }

    // Asks "Remplacer « name » ?" inside the chooser; resolves true only on "Remplacer".
    const askReplace = (name) => new Promise((answer) => {
      askText.textContent = L(`Remplacer « ${name} » ? Le fichier existant sera perdu.`, `Replace “${name}”? The existing file will be lost.`);
      askRow.classList.remove('hidden');
      okBtn.disabled = true;
      keepBtn.focus();
      asking = (yes) => {
        asking = null;
        askRow.classList.add('hidden');
        okBtn.disabled = false;
        answer(yes);
      };
    });

    const save = async (name) => {
      const dir = listing.path;
      let now;
      try {
        now = await bridge.invoke('list_user_dir', { path: dir, kind: 'any' });
      } catch (e) {
        status.textContent = L('Dossier illisible : ', 'Folder cannot be read: ') + String(e);
        return;
      }
      const same = (now.entries || []).find((e) => e.name === name);
      if (same && same.kind === 'dir') {
        status.textContent = L('Un dossier porte déjà ce nom.', 'A folder already has this name.');
        nameInput.focus();
        return;
      }
      if (same || now.truncated) {
        if (!(await askReplace(name))) {
          if (layer.isConnected) {
            status.textContent = L('Rien n\'a été remplacé.', 'Nothing was replaced.');
            nameInput.focus();
          }
          return;
        }
      }
      if (!layer.isConnected) return;
      rememberSaveDir(dir);
      finish({ dir, name });
    };

    const confirm = () => {
      if (mode === 'folder') {
        if (listing.path) finish(listing.path);
        return;
      }
      if (mode === 'save') {
        const name = nameInput.value.trim();
        if (!listing.path) {
          status.textContent = L("Choisis d'abord un dossier.", 'Pick a folder first.');
          return;
        }
        if (!name) {
          status.textContent = L('Donne un nom au fichier.', 'Give the file a name.');
          nameInput.focus();
          return;
        }
        save(name);
        return;
      }
      if (mode === 'files' && marked.size) {
        finish(Array.from(marked));
        return;
      }
      const r = rows[cursor];
      if (r && isFile(r.entry)) finish(mode === 'files' ? [r.entry.path] : r.entry.path);
      else if (r) activate(cursor);
    };

    const toggleMark = () => {
      const r = rows[cursor];
      if (!r || !isFile(r.entry)) return;
      if (marked.has(r.entry.path)) marked.delete(r.entry.path);
      else marked.add(r.entry.path);
      r.li.classList.toggle('marked', marked.has(r.entry.path));
      r.li.setAttribute('aria-selected', marked.has(r.entry.path) ? 'true' : 'false');
      status.textContent = kind === 'images'
        ? L(`${marked.size} ${marked.size <= 1 ? 'image marquée' : 'images marquées'}.`, `${marked.size} ${marked.size === 1 ? 'image' : 'images'} marked.`)
        : L(`${marked.size} ${marked.size <= 1 ? 'fichier marqué' : 'fichiers marqués'}.`, `${marked.size} ${marked.size === 1 ? 'file' : 'files'} marked.`);
    };

    function onKey(e) {
      if (!layer.isConnected) return;
      if (asking) {
        // The question holds the keyboard: Esc keeps the file, Tab goes between its two buttons.
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          asking(false);
        } else if (e.key === 'Tab') {
          e.preventDefault();
          (document.activeElement === keepBtn ? replaceBtn : keepBtn).focus();
        }
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        finish(null);
        return;
      }
      if (e.key === 'Tab') {
        // Focus stays inside: list, name field (save), cancel, confirm.
        const ring = [list, ...(mode === 'save' ? [nameInput] : []), cancelBtn, okBtn].filter((x) => !x.disabled);
        const i = ring.indexOf(document.activeElement);
        const next = e.shiftKey ? (i <= 0 ? ring.length - 1 : i - 1) : (i + 1) % ring.length;
        e.preventDefault();
        ring[next].focus();
        return;
      }
      if (document.activeElement === nameInput && e.key === 'Enter') {
        e.preventDefault();
        confirm();
        return;
      }
      if (document.activeElement !== list) return;
      if (e.key === 'ArrowDown') { e.preventDefault(); setCursor(cursor + 1); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); setCursor(cursor - 1); }
      else if (e.key === 'Home') { e.preventDefault(); setCursor(0); }
      else if (e.key === 'End') { e.preventDefault(); setCursor(rows.length - 1); }
      else if (e.key === 'Enter') { e.preventDefault(); activate(cursor); }
      else if (e.key === 'Backspace' || e.key === 'ArrowLeft') { e.preventDefault(); up(); }
      else if (e.key === 'ArrowRight') {
        e.preventDefault();
        if (rows[cursor] && rows[cursor].entry.kind === 'dir') activate(cursor);
      } else if (e.key === ' ' && mode === 'files') { e.preventDefault(); toggleMark(); }
    }
    document.addEventListener('keydown', onKey, true);
    cancelBtn.addEventListener('click', () => finish(null));
    keepBtn.addEventListener('click', () => asking && asking(false));
    replaceBtn.addEventListener('click', () => asking && asking(true));
    okBtn.addEventListener('click', confirm);
    layer.addEventListener('mousedown', (e) => { if (e.target === layer) finish(null); });
    if (mode === 'save') go(lastSaveDir(), true);
    else go(null);
  });
}
