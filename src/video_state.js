// The video runner's page state, shared with the night watch and the witness wizard: the loaded
// file, the run, the kept frames and the report, the watch's and the witness's flags.
import { L } from './lang.js';
import { enCount, frCount } from './format.js';
import { $ } from './wiring.js';

/** The runner's state; the witness wizard and the night watch read and set their own flags here. */
export const videoState = {
  videoPath: null,
  videoRunning: false,
  videoPushPending: false,
  videoProcW: 0,
  videoProcH: 0,
  videoSampleCanvas: null,
  videoLastOverlay: [],
  videoLastTracks: 0,
  videoFramesPushed: 0,
  videoReport: null,
  videoFirstFrame: null,
  videoLastFrame: null,
  videoLastKeepAt: 0,
  videoCorsRetried: false,
  /** The file's frame rate and frame count, as the pump steps through it. */
  videoFileFps: 0,
  videoFileFrames: 0,
  videoVerifyCtx: null,
  /** Set by the witness wizard before it switches here: the next finished analysis is linked. */
  witnessVideoLink: false,
  /** Written at the end of a linked analysis: {file, events, topLabel}. */
  witnessVideoSummary: null,
  /** Set by the night watch while it runs: the file analysis refuses to start meanwhile. */
  nightWatchRunning: false,
};
const S = videoState;

// Counts the clips loaded: a callback or an anchoring of an earlier clip sees that it is stale.
export let loadGeneration = 0;

/** A new clip is being loaded: its number among the loads. */
export function nextLoadGeneration() {
  return ++loadGeneration;
}

export function setNightWatchRunning(on) {
  S.nightWatchRunning = !!on;
}

export function isVideoAnalysisRunning() {
  return S.videoRunning;
}

export function setWitnessVideoLink(on) {
  S.witnessVideoLink = !!on;
}

export function videoEl() {
  return $('video-el');
}

/** The witness wizard's line for a linked video of n events whose first is `top`. */
export function witnessVideoStatusText(n, top) {
  return n > 0
    ? L(`Vidéo analysée : ${frCount(n, 'événement', 'événements')}. Principal : ${top} Liée au dossier.`, `Video analyzed: ${enCount(n, 'event', 'events')}. Main: ${top} Linked to the case file.`)
    : L(`Vidéo analysée : ${frCount(n, 'événement', 'événements')}. Aucun objet mobile détecté. Liée au dossier.`, `Video analyzed: ${enCount(n, 'event', 'events')}. No moving object detected. Linked to the case file.`);
}
