// The page's one way to the native program and to the desktop shell's services. The same
// functions work in the desktop window (page served from the corvada: scheme) and over the
// loopback bridge (--serve, page served from http://127.0.0.1:PORT with a launch token): both
// answer on the page's own origin, POST /ipc/<command> for commands and POST /shell/<service>
// for the shell services. Local files are shown through GET /asset?path=... (in the window
// from the asset server on 127.0.0.1, whose address the page carries).

const WINDOW_SCHEME = 'corvada:';
const tokenMeta = typeof document !== 'undefined' ? document.querySelector('meta[name="hc-bridge-token"]') : null;
const TOKEN = tokenMeta ? tokenMeta.content : '';
const IN_WINDOW = typeof location !== 'undefined' && location.protocol === WINDOW_SCHEME;
// Over the loopback bridge the launch token leaves the address bar and the history once read;
// the page keeps it in memory, and in this tab's session storage so that a reload can find it
// again (the server's refusal page puts it back into the address for that one request).
if (!IN_WINDOW && TOKEN && typeof history !== 'undefined' && history.replaceState) {
  try { sessionStorage.setItem('hc_bridge_token', TOKEN); } catch (_) { /* storage off: a reload asks for the address */ }
  const shown = new URL(location.href);
  if (shown.searchParams.has('token')) {
    shown.searchParams.delete('token');
    history.replaceState(history.state, '', shown.pathname + shown.search + shown.hash);
  }
}
// In the window, local files come from the asset server on 127.0.0.1 (its address and token).
const assetMeta = typeof document !== 'undefined' ? document.querySelector('meta[name="hc-asset-base"]') : null;
const ASSET_BASE = assetMeta ? assetMeta.content : '';

/** Text of the rejection of every call when the page is not served by the program. */
export const OUTSIDE_TEXT = "la page s'exécute hors de l'application Halvorn Corvada";

/** True when the page is served by the program (desktop window or loopback bridge). */
export function inShell() {
  return IN_WINDOW || TOKEN !== '';
}

/** True in the desktop window, false over the loopback bridge or outside the program. */
export function inWindow() {
  return IN_WINDOW;
}

function isBytes(v) {
  return v instanceof Uint8Array || v instanceof ArrayBuffer || ArrayBuffer.isView(v);
}

function baseHeaders() {
  return IN_WINDOW ? {} : { 'X-HC-Token': TOKEN };
}

// A binary reply read straight into `reuse.buffer` (made or grown to the reply's length when
// needed, and kept there for the next call), instead of a new buffer grown piece by piece:
// at a few megabytes a reply the reading is most of a round trip. The bytes returned stay
// valid until the next call with the same holder. Null where the body is not a byte stream.
async function readBytesInto(res, reuse) {
  const length = Number(res.headers.get('Content-Length'));
  if (!res.body || !Number.isSafeInteger(length) || length < 0) return null;
  let reader;
  try {
    reader = res.body.getReader({ mode: 'byob' });
  } catch (_) {
    return null;
  }
  // One byte more than the reply: the last read finds the end instead of a full buffer.
  let buf = reuse.buffer instanceof ArrayBuffer && reuse.buffer.byteLength > length ? reuse.buffer : new ArrayBuffer(length + 1);
  reuse.buffer = null; // detached by the reads below until the end
  let got = 0;
  for (;;) {
    const { done, value } = await reader.read(new Uint8Array(buf, got, buf.byteLength - got));
    if (value) buf = value.buffer;
    if (done) break;
    got += value.byteLength;
    if (got === buf.byteLength) throw 'réponse plus longue que annoncée';
  }
  reuse.buffer = buf;
  if (got !== length) throw 'réponse tronquée';
  return new Uint8Array(buf, 0, got);
}

async function post(url, headers, body, onPhase, reuse) {
  if (!inShell()) throw OUTSIDE_TEXT;
  let res;
  try {
    if (onPhase) onPhase('sent');
    res = await fetch(url, { method: 'POST', headers, body });
  } catch (e) {
    throw String(e && e.message ? e.message : e);
  }
  if (onPhase) onPhase('received');
  if (res.ok) {
    const type = res.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) {
      let into = null;
      try {
        if (reuse) into = await readBytesInto(res, reuse);
      } catch (e) {
        throw String(e && e.message ? e.message : e);
      }
      return into || new Uint8Array(await res.arrayBuffer());
    }
    return res.json();
  }
  throw await res.text();
}

/**
 * Calls a native command.
 * @param {string} command the command name, e.g. "radiant_status"
 * @param {object|Uint8Array|ArrayBuffer} [args] the JSON argument object, or a raw byte body
 * @param {{headers?: Object<string, string|number>, onPhase?: (phase: string) => void, reuse?: object}} [options]
 *   request headers of a raw body (e.g. { headers: { 't-ms': 1234 } }); their names reach the
 *   command in lower case. onPhase hears "sent" when the request leaves and "received" when
 *   the reply's head arrives. reuse: a holder object ({}) whose buffer a binary reply is read
 *   into and kept in for the next call with it (the previous reply's bytes are then gone).
 * @returns {Promise<any>} the reply: a JSON value, or a Uint8Array for a binary reply.
 *   Rejects with the command's error text (a string).
 */
export async function invoke(command, args = {}, options = {}) {
  const headers = baseHeaders();
  let body;
  if (isBytes(args)) {
    headers['Content-Type'] = 'application/octet-stream';
    for (const [k, v] of Object.entries(options.headers || {})) headers[k] = String(v);
    // Over the loopback bridge the bytes go as a Blob: Chromium uploads a Blob body several times
    // faster than a typed array's (a 640×480 video frame: about 15 ms against 45 ms). The
    // window's scheme handler takes the typed array (WebKitGTK fails on a Blob body there).
    const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : args;
    body = !IN_WINDOW && typeof Blob === 'function' ? new Blob([bytes], { type: 'application/octet-stream' }) : bytes;
  } else {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(args ?? {});
  }
  return post('/ipc/' + encodeURIComponent(command), headers, body, options.onPhase, options.reuse);
}

async function shell(service, args) {
  const headers = baseHeaders();
  headers['Content-Type'] = 'application/json';
  return post('/shell/' + service, headers, JSON.stringify(args ?? {}));
}

// --- events -------------------------------------------------------------------------------

const handlers = new Map(); // event name -> Set of handlers
let source = null;

function deliver(event, payload) {
  for (const h of Array.from(handlers.get(event) || [])) {
    try {
      h({ event, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

// The desktop window calls this global with the event name and its JSON payload text.
if (IN_WINDOW && typeof window !== 'undefined') {
  window.__HC_EMIT__ = (event, payloadText) => {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (_) { payload = null; }
    deliver(event, payload);
  };
}

function ensureSource(event) {
  if (IN_WINDOW || !TOKEN) return;
  if (!source) source = new EventSource('/events?token=' + encodeURIComponent(TOKEN));
  if (handlers.has(event)) return;
  source.addEventListener(event, (e) => {
    let payload = null;
    try { payload = JSON.parse(e.data); } catch (_) { payload = null; }
    deliver(event, payload);
  });
}

/**
 * Listens to a native event (the tray's "start-monitor").
 * @param {string} event the event name
 * @param {(e: {event: string, payload: any}) => void} handler called once per event sent
 * @returns {() => void} a function that removes this handler
 */
export function listen(event, handler) {
  ensureSource(event);
  if (!handlers.has(event)) handlers.set(event, new Set());
  handlers.get(event).add(handler);
  return () => { handlers.get(event)?.delete(handler); };
}

// --- shell services -----------------------------------------------------------------------

/**
 * What the shell offers here. Over the loopback bridge the dialogs exist only in test mode.
 * @returns {Promise<{window: boolean, dialogs: boolean, version: string}>} all false and ""
 *   outside the program
 */
export async function capabilities() {
  if (!inShell()) return { window: false, dialogs: false, version: '' };
  return shell('info', {});
}

/**
 * @typedef {{name: string, extensions: string[]}} DialogFilter  extensions without the dot
 */

/**
 * Opens the open dialog.
 * @param {{multiple?: boolean, directory?: boolean, title?: string, filters?: DialogFilter[]}} [options]
 *   a single file by default; several files with multiple; a folder with directory
 * @returns {Promise<string|string[]|null>} the path (a list of paths with multiple), or null
 *   when cancelled. Rejects when the shell has no dialogs.
 */
export async function openDialog(options = {}) {
  return shell('open_dialog', {
    multiple: !!options.multiple,
    directory: !!options.directory,
    title: options.title ?? '',
    filters: options.filters ?? [],
  });
}

/**
 * Opens the save dialog. The chosen path may then be written once with writeTextFile.
 * @param {{defaultPath?: string, title?: string, filters?: DialogFilter[]}} [options]
 *   defaultPath is the proposed file name
 * @returns {Promise<string|null>} the chosen path, or null when cancelled
 */
export async function saveDialog(options = {}) {
  return shell('save_dialog', {
    defaultPath: options.defaultPath ?? '',
    title: options.title ?? '',
    filters: options.filters ?? [],
  });
}

/**
 * Writes a text file whole (UTF-8). Allowed for the path that the save dialog has just
 * returned, or under the application's data folder.
 * @param {string} path absolute path
 * @param {string} text contents
 * @returns {Promise<void>} rejects with the refusal or the writing error text
 */
export async function writeTextFile(path, text) {
  await shell('write_text_file', { path, contents: String(text) });
}

/**
 * The URL through which <img> and <video> show a local file (byte ranges, so video seeks).
 * Only images and videos under the user's Desktop, Documents, Downloads, Pictures and Videos
 * folders are served. In the window the URL is on another origin (http://127.0.0.1:PORT) that
 * allows the page through CORS: set crossOrigin = 'anonymous' on a <video> whose frames are
 * drawn to a canvas and read back.
 * @param {string} path absolute path of a local file
 * @returns {string}
 */
export function assetUrl(path) {
  const q = 'path=' + encodeURIComponent(path);
  if (IN_WINDOW) return ASSET_BASE + '&' + q;
  return '/asset?' + q + '&token=' + encodeURIComponent(TOKEN);
}

/**
 * Opens an http: or https: address in the user's default browser.
 * @param {string} url
 * @returns {Promise<void>} rejects for any other scheme
 */
export async function openUrl(url) {
  const r = await shell('open_url', { url: String(url) });
  // Over the loopback bridge without test mode the page's browser is the user's browser.
  if (r && r.open_in_page && typeof window !== 'undefined') window.open(String(url), '_blank', 'noopener');
}

/**
 * The application's version text ("0.45.0"); "" outside the program.
 * @returns {Promise<string>}
 */
export async function getVersion() {
  if (!inShell()) return '';
  return shell('version', {});
}
