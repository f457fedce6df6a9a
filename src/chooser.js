// The page's own file chooser, the form the dialog service takes in a browser over the
// loopback bridge (no native dialog there): open one file, several files or a folder, or
// "save as" (a folder and a name). It browses the user folders through list_user_dir, with
// breadcrumbs, the user folders as roots, image entries with their size, and the keyboard:
// arrows move, Enter opens a folder or chooses a file, Backspace goes up, Space marks a file
// when several may be chosen, Esc cancels; Tab stays inside the chooser.
import * as bridge from './bridge.js';

const EN = window.HC_LANG === 'en';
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
    const before = document.activeElement;
    const layer = el('div', 'chooser-layer');
    layer.id = 'chooser';
    const card = el('div', 'chooser-card');
    card.setAttribute('role', 'dialog');
    card.setAttribute('aria-modal', 'true');
    const title = opts.title || {
      file: L('Choisir une image', 'Pick an image'),
      files: L('Choisir des images', 'Pick images'),
      folder: L('Choisir un dossier', 'Pick a folder'),
      save: L('Enregistrer sous', 'Save as'),
    }[mode];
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
    if (mode === 'save') card.appendChild(nameRow);
    card.append(status, actions);
    layer.appendChild(card);
    document.body.appendChild(layer);

    let listing = { path: null, parent: null, roots: [], entries: [] };
    let rows = []; // {entry, li}
    let cursor = -1;
    const marked = new Set();

    const finish = (value) => {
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
      if (mode === 'save' && rows[cursor].entry.kind === 'image') nameInput.value = rows[cursor].entry.name;
    };

    const renderList = () => {
      list.textContent = '';
      rows = [];
      marked.clear();
      const entries = listing.path === null
        ? listing.roots.map((r) => ({ name: rootLabel(r.name), path: r.path, kind: 'dir' }))
        : listing.entries.filter((e) => e.kind === 'dir' || mode === 'folder' || mode === 'save' || !exts.size || exts.has(extOf(e.name)));
      entries.forEach((e, k) => {
        const li = el('li', 'chooser-entry ' + (e.kind === 'dir' ? 'is-dir' : 'is-image'));
        li.id = 'chooser-entry-' + k;
        li.setAttribute('role', 'option');
        li.dataset.path = e.path;
        li.appendChild(el('span', 'chooser-icon', e.kind === 'dir' ? '📁' : '🖼'));
        li.appendChild(el('span', 'chooser-entry-name', e.name));
        li.appendChild(el('span', 'chooser-size mono', e.kind === 'dir' ? '' : fmtSize(e.size)));
        if (e.kind !== 'dir' && mode === 'folder') li.classList.add('dim');
        li.addEventListener('click', () => setCursor(k));
        li.addEventListener('dblclick', () => activate(k));
        list.appendChild(li);
        rows.push({ entry: e, li });
      });
      if (!entries.length) {
        list.appendChild(el('li', 'chooser-empty muted', mode === 'folder'
          ? L('Aucun sous-dossier ici.', 'No sub-folder here.')
          : L('Aucune image ni dossier ici.', 'No image or folder here.')));
      }
      const nImages = listing.entries.filter((e) => e.kind === 'image').length;
      status.textContent = listing.path === null
        ? L('Choisis un dossier de départ : seuls ces dossiers sont accessibles.', 'Pick a starting folder: only these folders can be reached.')
        : (mode === 'folder'
          ? L(`${nImages} image(s) dans ce dossier.`, `${nImages} image(s) in this folder.`)
          : L(`${rows.length} élément(s).`, `${rows.length} item(s).`)) + (listing.truncated ? L(' Liste tronquée.', ' List truncated.') : '');
      okBtn.disabled = mode === 'folder' ? listing.path === null : false;
      setCursor(0);
    };

    const go = async (path) => {
      try {
        listing = await bridge.invoke('list_user_dir', path ? { path } : {});
      } catch (e) {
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
        finish({ dir: listing.path, name });
        return;
      }
      if (mode === 'files' && marked.size) {
        finish(Array.from(marked));
        return;
      }
      const r = rows[cursor];
      if (r && r.entry.kind === 'image') finish(mode === 'files' ? [r.entry.path] : r.entry.path);
      else if (r) activate(cursor);
    };

    const toggleMark = () => {
      const r = rows[cursor];
      if (!r || r.entry.kind !== 'image') return;
      if (marked.has(r.entry.path)) marked.delete(r.entry.path);
      else marked.add(r.entry.path);
      r.li.classList.toggle('marked', marked.has(r.entry.path));
      r.li.setAttribute('aria-selected', marked.has(r.entry.path) ? 'true' : 'false');
      status.textContent = L(`${marked.size} image(s) marquée(s).`, `${marked.size} image(s) marked.`);
    };

    function onKey(e) {
      if (!layer.isConnected) return;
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
    okBtn.addEventListener('click', confirm);
    layer.addEventListener('mousedown', (e) => { if (e.target === layer) finish(null); });
    go(null);
  });
}
