// The page's one way to the native program: invoke(command, args | bytes, {headers}) and
// listen(event, handler). The same calls work in the desktop window and over the loopback
// bridge (--serve): both answer POST /ipc/<command> on the page's own origin.

const tokenMeta = document.querySelector('meta[name="hc-bridge-token"]');
const TOKEN = tokenMeta ? tokenMeta.content : '';

function isBytes(v) {
  return v instanceof Uint8Array || v instanceof ArrayBuffer || ArrayBuffer.isView(v);
}

/** Calls a native command. Resolves with the parsed reply (or a Uint8Array for a binary
 *  reply); rejects with the command's error text. */
export async function invoke(command, args = {}, options = {}) {
  const headers = { 'X-HC-Token': TOKEN };
  let body;
  if (isBytes(args)) {
    headers['Content-Type'] = 'application/octet-stream';
    for (const [k, v] of Object.entries(options.headers || {})) headers[k] = String(v);
    body = args instanceof ArrayBuffer ? new Uint8Array(args) : args;
  } else {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(args ?? {});
  }
  let res;
  try {
    res = await fetch('/ipc/' + encodeURIComponent(command), { method: 'POST', headers, body });
  } catch (e) {
    throw String(e && e.message ? e.message : e);
  }
  if (res.ok) {
    const type = res.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) return new Uint8Array(await res.arrayBuffer());
    return res.json();
  }
  throw await res.text();
}

const listeners = new Map();
let source = null;

function ensureSource() {
  if (source) return;
  source = new EventSource('/events?token=' + encodeURIComponent(TOKEN));
}

/** Listens to a native event; the handler receives { event, payload }. Returns an unlisten function. */
export function listen(event, handler) {
  ensureSource();
  const wrapped = (e) => {
    let payload = null;
    try { payload = JSON.parse(e.data); } catch (_) { payload = null; }
    handler({ event, payload });
  };
  source.addEventListener(event, wrapped);
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(wrapped);
  return () => {
    source.removeEventListener(event, wrapped);
    listeners.get(event)?.delete(wrapped);
  };
}
