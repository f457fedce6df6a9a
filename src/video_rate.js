// The frame rate and frame count of a video file, read from its container: WebM/Matroska
// (the video track's DefaultDuration in ns, the segment's Duration in TimecodeScale units) and
// MP4/MOV (the video track's mdhd time scale and its stts sample durations, which also give the
// exact frame count). Only headers are read, through HTTP ranges of the file's asset URL; a
// container that says nothing gives null and the page measures the rate on the player instead.

const HEAD_BYTES = 256 * 1024;
const MAX_MOOV_BYTES = 64 * 1024 * 1024;

async function readRange(url, start, length) {
  const r = await fetch(url, { headers: { Range: `bytes=${start}-${start + length - 1}` } });
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  const b = new Uint8Array(await r.arrayBuffer());
  // A server that ignores the range answers the whole file: keep the asked slice.
  return r.status === 206 ? b : b.subarray(start, start + length);
}

// ---- WebM / Matroska ------------------------------------------------------------------------

// An EBML variable-length number at p: {value, length}; `keepMarker` for element ids.
function ebmlVint(d, p, keepMarker) {
  if (p >= d.length) return null;
  const first = d[p];
  let len = 1;
  let mask = 0x80;
  while (len <= 8 && !(first & mask)) {
    mask >>= 1;
    len++;
  }
  if (len > 8 || p + len > d.length) return null;
  let v = keepMarker ? first : first & (mask - 1);
  let allOnes = v === mask - 1;
  for (let i = 1; i < len; i++) {
    v = v * 256 + d[p + i];
    if (d[p + i] !== 255) allOnes = false;
  }
  return { value: v, length: len, unknown: !keepMarker && allOnes };
}

function ebmlUint(d, p, n) {
  let v = 0;
  for (let i = 0; i < n; i++) v = v * 256 + d[p + i];
  return v;
}

function ebmlFloat(d, p, n) {
  const dv = new DataView(d.buffer, d.byteOffset + p, n);
  return n === 4 ? dv.getFloat32(0) : dv.getFloat64(0);
}

const EBML = { SEGMENT: 0x18538067, INFO: 0x1549a966, TIMECODE_SCALE: 0x2ad7b1, DURATION: 0x4489, TRACKS: 0x1654ae6b,
  TRACK_ENTRY: 0xae, TRACK_TYPE: 0x83, DEFAULT_DURATION: 0x23e383, CLUSTER: 0x1f43b675 };

/** {fps, durationS} of a WebM/Matroska head, or null when its video track carries no frame duration. */
export function webmFrameRate(d) {
  let scale = 1e6;
  let durationTicks = NaN;
  let frameNs = NaN;
  const walk = (p, end) => {
    while (p < end) {
      const id = ebmlVint(d, p, true);
      if (!id) return;
      const size = ebmlVint(d, p + id.length, false);
      if (!size) return;
      const q = p + id.length + size.length;
      const stop = size.unknown ? end : Math.min(end, q + size.value);
      if (id.value === EBML.CLUSTER) return;
      if (id.value === EBML.SEGMENT || id.value === EBML.INFO || id.value === EBML.TRACKS) walk(q, stop);
      else if (id.value === EBML.TRACK_ENTRY) {
        const track = {};
        const sub = (r, e) => {
          while (r < e) {
            const i2 = ebmlVint(d, r, true);
            const s2 = i2 && ebmlVint(d, r + i2.length, false);
            if (!s2) return;
            const v = r + i2.length + s2.length;
            if (v + s2.value > d.length) return;
            if (i2.value === EBML.TRACK_TYPE) track.type = ebmlUint(d, v, s2.value);
            if (i2.value === EBML.DEFAULT_DURATION) track.ns = ebmlUint(d, v, s2.value);
            r = v + s2.value;
          }
        };
        sub(q, stop);
        if (track.type === 1 && track.ns > 0 && !(frameNs > 0)) frameNs = track.ns;
      } else if (q + size.value <= d.length) {
        if (id.value === EBML.TIMECODE_SCALE) scale = ebmlUint(d, q, size.value);
        if (id.value === EBML.DURATION && (size.value === 4 || size.value === 8)) durationTicks = ebmlFloat(d, q, size.value);
      }
      if (size.unknown) return;
      p = q + size.value;
    }
  };
  walk(0, d.length);
  if (!(frameNs > 0)) return null;
  return { fps: 1e9 / frameNs, durationS: Number.isFinite(durationTicks) ? (durationTicks * scale) / 1e9 : NaN };
}

// ---- MP4 / MOV --------------------------------------------------------------------------------

function boxes(d, start, end) {
  const out = [];
  let p = start;
  while (p + 8 <= end) {
    const dv = new DataView(d.buffer, d.byteOffset + p, 8);
    let size = dv.getUint32(0);
    const type = String.fromCharCode(d[p + 4], d[p + 5], d[p + 6], d[p + 7]);
    let head = 8;
    if (size === 1) {
      if (p + 16 > end) break;
      const big = new DataView(d.buffer, d.byteOffset + p + 8, 8);
      size = big.getUint32(0) * 4294967296 + big.getUint32(4);
      head = 16;
    } else if (size === 0) size = end - p;
    if (size < head) break;
    out.push({ type, start: p + head, end: Math.min(end, p + size) });
    p += size;
  }
  return out;
}

const child = (d, box, type) => boxes(d, box.start, box.end).find((b) => b.type === type);

/** {fps, frames, durationS} of a moov box's first video track, or null. */
export function moovFrameRate(d) {
  for (const trak of boxes(d, 0, d.length).filter((b) => b.type === 'trak')) {
    const mdia = child(d, trak, 'mdia');
    const hdlr = mdia && child(d, mdia, 'hdlr');
    if (!hdlr || hdlr.end - hdlr.start < 12) continue;
    if (String.fromCharCode(...d.subarray(hdlr.start + 8, hdlr.start + 12)) !== 'vide') continue;
    const mdhd = child(d, mdia, 'mdhd');
    const stbl = child(d, mdia, 'minf') && child(d, child(d, mdia, 'minf'), 'stbl');
    const stts = stbl && child(d, stbl, 'stts');
    if (!mdhd || !stts) continue;
    const dv = new DataView(d.buffer, d.byteOffset);
    const timescale = d[mdhd.start] === 1 ? dv.getUint32(mdhd.start + 20) : dv.getUint32(mdhd.start + 12);
    const n = dv.getUint32(stts.start + 4);
    let frames = 0;
    let ticks = 0;
    for (let i = 0; i < n && stts.start + 16 + 8 * i <= stts.end; i++) {
      const count = dv.getUint32(stts.start + 8 + 8 * i);
      frames += count;
      ticks += count * dv.getUint32(stts.start + 12 + 8 * i);
    }
    if (!(timescale > 0) || !(frames > 0) || !(ticks > 0)) continue;
    return { fps: (frames * timescale) / ticks, frames, durationS: ticks / timescale };
  }
  return null;
}

async function mp4FrameRate(url, head) {
  // Top-level boxes hop by their sizes; only the moov box is read whole.
  let p = 0;
  for (let hops = 0; hops < 64; hops++) {
    const h = p + 16 <= head.length ? head.subarray(p, p + 16) : await readRange(url, p, 16);
    if (h.length < 8) return null;
    const dv = new DataView(h.buffer, h.byteOffset, h.length);
    let size = dv.getUint32(0);
    const type = String.fromCharCode(h[4], h[5], h[6], h[7]);
    let headLen = 8;
    if (size === 1 && h.length >= 16) {
      size = dv.getUint32(8) * 4294967296 + dv.getUint32(12);
      headLen = 16;
    }
    if (type === 'moov') {
      if (size === 0 || size > MAX_MOOV_BYTES) return null;
      const body = p + size <= head.length ? head.subarray(p + headLen, p + size) : await readRange(url, p + headLen, size - headLen);
      return moovFrameRate(body);
    }
    if (size < headLen) return null;
    p += size;
  }
  return null;
}

/**
 * The frame rate of the file at `url` from its container: {fps, frames (when the container
 * counts them), durationS}, or null when the container is another or says nothing.
 */
export async function containerFrameRate(url) {
  let head;
  try {
    head = await readRange(url, 0, HEAD_BYTES);
  } catch (_) {
    return null;
  }
  try {
    if (head.length >= 4 && ebmlUint(head, 0, 4) === 0x1a45dfa3) return webmFrameRate(head);
    if (head.length >= 8 && String.fromCharCode(head[4], head[5], head[6], head[7]) === 'ftyp') return await mp4FrameRate(url, head);
  } catch (_) {
    // A damaged header: the player's own measure takes over.
  }
  return null;
}
