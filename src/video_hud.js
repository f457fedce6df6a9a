// The video HUD (time, frames pushed, tracks, progress) and the overlay of the tracked blobs.
import { L } from './lang.js';
import { fmtClock, num } from './format.js';
import { $, setText } from './wiring.js';
import { videoEl, videoState } from './video_state.js';

const S = videoState;

export function updateVideoHud() {
  const v = videoEl();
  if (!v) return;
  const dur = Number.isFinite(v.duration) ? v.duration : 0;
  setText('vhud-time', `${fmtClock(v.currentTime)} / ${fmtClock(dur)}`);
  setText('vhud-blobs', `${S.videoFramesPushed} frames`);
  const n = S.videoLastTracks;
  // French counts 0 and 1 in the singular, English 1 alone.
  setText('vhud-tracks', `${n} ${L(n > 1 ? 'pistes' : 'piste', n === 1 ? 'track' : 'tracks')}`);
  const p = $('video-progress');
  if (p) p.value = dur > 0 ? v.currentTime / dur : 0;
}

export function drawVideoOverlay() {
  const v = videoEl();
  const c = $('video-overlay');
  if (!v || !c) return;
  const dw = v.clientWidth;
  const dh = v.clientHeight;
  if (c.width !== dw || c.height !== dh) {
    c.width = dw;
    c.height = dh;
  }
  const g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  if (!S.videoRunning || !S.videoLastOverlay.length || !S.videoProcW) return;
  g.strokeStyle = '#7dd3fc';
  g.lineWidth = 1.6;
  for (const b of S.videoLastOverlay) {
    if (!Array.isArray(b)) continue;
    const x = (num(b[0]) * dw) / S.videoProcW;
    const y = (num(b[1]) * dh) / S.videoProcH;
    const r = Math.min(22, 7 + 0.35 * Math.sqrt(Math.max(0, num(b[2]))));
    g.beginPath();
    g.arc(x, y, r, 0, Math.PI * 2);
    g.stroke();
  }
}
