// The probes the browser tests and benchmarks read beyond what the page itself uses: each lives
// with the state it reads and is named here, so that a test imports every probe from this one
// module (the page never imports it).
export { labProbe } from './lab.js';
export { marathonProbe } from './marathon.js';
export { viewState, zoomToPhoto } from './viewer.js';
export { pumpMode, pumpReport } from './video_pump.js';
