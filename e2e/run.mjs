// Runs the browser test files side by side, `E2E_JOBS` at a time, the longest first so that the
// last one to start does not end long after the others: the longest by the times of the last
// run on this machine (artifacts/durations.json), else by the size of the file. Prints what
// node's own runner prints and ends with code 1 when a test failed.
import fs from 'node:fs';
import path from 'node:path';
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = path.join(here, 'tests');
const timesFile = path.join(here, 'artifacts', 'durations.json');
const jobs = Math.max(1, parseInt(process.env.E2E_JOBS, 10) || 1);

let lastTimes = {};
try {
  lastTimes = JSON.parse(fs.readFileSync(timesFile, 'utf8'));
} catch (_) {
  // No earlier run here: the sizes decide.
}
const files = fs.readdirSync(dir).filter((f) => f.endsWith('.test.mjs')).map((f) => path.join(dir, f));
const weight = (f) => lastTimes[path.basename(f)] ?? fs.statSync(f).size;
files.sort((a, b) => weight(b) - weight(a));

const times = {};
let failed = false;
const stream = run({ files, concurrency: jobs });
stream.on('test:fail', () => { failed = true; });
stream.on('test:pass', (t) => {
  // A file's own entry (nesting 0 without a name of its own) carries the file's duration.
  if (t.nesting === 0 && t.file) times[path.basename(t.file)] = (times[path.basename(t.file)] || 0) + (t.details?.duration_ms || 0);
});
stream.on('end', () => {
  fs.mkdirSync(path.dirname(timesFile), { recursive: true });
  fs.writeFileSync(timesFile, JSON.stringify({ ...lastTimes, ...times }, null, 1) + '\n');
  process.exitCode = failed ? 1 : 0;
});
stream.compose(spec).pipe(process.stdout);
