// Runs the browser tests side by side, `E2E_JOBS` jobs at a time. A job is one test file, or
// a share of a long file's tests picked by name (node's own name filter), so that one long
// file does not end long after the others: every test still runs once, in a node process of
// its own file, with its own program, HOME, browser context and ports. The jobs start the
// longest first, by the times of the last run on this machine (artifacts/durations.json),
// else by the times kept in the project (test-times.json), else by the size of the file.
//
// Each job's report is printed whole when the job ends (a line says when it starts), then one
// summary. A test that failed,
// or a test found in a file and reported by no job, ends the run with code 1.
// `node run.mjs tests/<file>.test.mjs ...` runs only those files (their times are kept too).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Readable } from 'node:stream';
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = path.join(here, 'tests');
const timesFile = path.join(here, 'artifacts', 'durations.json');
const keptFile = path.join(here, 'test-times.json');
const jobs = Math.max(1, parseInt(process.env.E2E_JOBS, 10) || 1);
const NO_MATCH = 'test name does not match pattern';

const readJson = (f) => {
  try {
    return JSON.parse(fs.readFileSync(f, 'utf8'));
  } catch (_) {
    return {};
  }
};
// Times in ms by file, then by test name. An older record kept one figure per file.
const asTimes = (t) => Object.fromEntries(Object.entries(t).filter(([, v]) => v && typeof v === 'object'));
const lastTimes = asTimes(readJson(timesFile));
const keptTimes = asTimes(readJson(keptFile));

const chosen = process.argv.slice(2).map((f) => path.resolve(f));
const files = chosen.length ? chosen
  : fs.readdirSync(dir).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(dir, f));

// The names of a file's tests, in the file's order: the file loaded under a name filter that
// matches nothing, so that no test runs (no test file starts anything when it is loaded).
async function testNames(file) {
  const names = [];
  let failed = null;
  for await (const ev of run({ files: [file], testNamePatterns: [/^(?!)/] })) {
    if (ev.type === 'test:pass' && ev.data.nesting === 0 && ev.data.skip === NO_MATCH) names.push(ev.data.name);
    if (ev.type === 'test:fail') failed = ev.data;
  }
  return { names, failed };
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Node's report of one job without the tests its name filter left out, and without the run's
// own count lines (one summary follows all the jobs).
async function* ownReport(stream, counts) {
  const left = new Set();
  for await (const ev of stream) {
    const d = ev.data || {};
    if (d.nesting === 0 && d.skip === NO_MATCH) {
      left.add(d.name);
      continue;
    }
    if (ev.type === 'test:start' && d.nesting === 0 && left.has(d.name)) continue;
    if (ev.type === 'test:diagnostic' && d.nesting === 0 && !d.file && /^(tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) /.test(d.message)) continue;
    if ((ev.type === 'test:pass' || ev.type === 'test:fail') && d.nesting === 0 && d.file) counts(ev.type, d);
    yield ev;
  }
}

async function main() {
  const started = Date.now();
  // The clips the tests encode, kept for the run's other jobs (tests/clips.mjs).
  const clips = fs.mkdtempSync(path.join(os.tmpdir(), 'hc-e2e-clips-'));
  process.env.HC_E2E_CLIPS = clips;
  process.once('exit', () => fs.rmSync(clips, { recursive: true, force: true }));
  // The files are read a few at a time: each costs a node process and the test's imports.
  const listed = new Array(files.length);
  let read = 0;
  const reader = async () => {
    while (read < files.length) {
      const k = read++;
      listed[k] = await testNames(files[k]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(files.length, Math.max(2, jobs)) }, reader));
  const weightOf = (file, name, n) => {
    const base = path.basename(file);
    const t = lastTimes[base]?.[name] ?? keptTimes[base]?.[name];
    // Unknown: the file's size shared among its tests (about 1 ms a byte, the order of a test's time).
    return t ?? fs.statSync(file).size / Math.max(1, n);
  };
  const all = files.map((file, k) => ({
    file,
    tests: listed[k].names.map((name, _, a) => ({ name, ms: weightOf(file, name, a.length) })),
  }));
  const total = all.reduce((s, f) => s + f.tests.reduce((a, t) => a + t.ms, 0), 0);
  const longest = Math.max(0, ...all.flatMap((f) => f.tests.map((t) => t.ms)));
  // A file longer than a share of the whole (and than half a minute: a job costs a node start)
  // is cut into shares of its tests, in its order.
  const share = Math.max(longest, total / (3 * jobs), 30000);
  const plan = [];
  for (const f of all) {
    const ms = f.tests.reduce((a, t) => a + t.ms, 0);
    if (ms <= share || f.tests.length < 2) {
      plan.push({ file: f.file, names: null, ms, count: f.tests.length });
      continue;
    }
    let cur = null;
    for (const t of f.tests) {
      if (!cur || (cur.ms + t.ms > share && cur.names.length)) plan.push(cur = { file: f.file, names: [], ms: 0 });
      cur.names.push(t.name);
      cur.ms += t.ms;
    }
  }
  plan.sort((a, b) => b.ms - a.ms);

  const times = {};
  const seen = new Map(files.map((f) => [f, new Set()]));
  let failed = listed.some((l) => l.failed);
  let passed = 0;
  let failures = 0;
  let next = 0;
  const ends = [];
  const runOne = async (job) => {
    const base = path.basename(job.file);
    const opts = { files: [job.file], concurrency: 1 };
    if (job.names) opts.testNamePatterns = [new RegExp(`^(?:${job.names.map(escapeRe).join('|')})$`)];
    const t0 = Date.now();
    const what = job.names ? `${job.names.length} of its tests` : 'whole';
    // Its report comes when it ends; this line says which jobs are under way meanwhile.
    process.stdout.write(`▷ ${base} (${what}) started\n`);
    const out = [];
    const counts = (type, d) => {
      seen.get(job.file).add(d.name);
      if (type === 'test:fail') {
        failed = true;
        failures++;
      } else {
        passed++;
        (times[base] ??= {})[d.name] = Math.round(d.details?.duration_ms || 0);
      }
    };
    const report = Readable.from(ownReport(run(opts), counts)).compose(spec);
    for await (const chunk of report) out.push(chunk);
    const secs = ((Date.now() - t0) / 1000).toFixed(1);
    process.stdout.write(`▶ ${base} (${what}, ${secs} s)\n${out.join('')}\n`);
    ends.push(Date.now() - started);
  };
  const worker = async () => {
    while (next < plan.length) await runOne(plan[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(jobs, plan.length) }, worker));

  // Every test found in a file was reported by a job (a name filter that missed one fails).
  const missing = [];
  files.forEach((f, k) => {
    for (const n of listed[k].names) if (!seen.get(f).has(n)) missing.push(`${path.basename(f)}: ${n}`);
    if (listed[k].failed) missing.push(`${path.basename(f)}: could not be loaded`);
  });
  for (const m of missing) process.stdout.write(`✖ not run: ${m}\n`);
  if (missing.length) failed = true;

  fs.mkdirSync(path.dirname(timesFile), { recursive: true });
  const merged = { ...lastTimes };
  for (const [f, t] of Object.entries(times)) merged[f] = { ...(merged[f] || {}), ...t };
  fs.writeFileSync(timesFile, JSON.stringify(merged, null, 1) + '\n');
  const wall = (Date.now() - started) / 1000;
  process.stdout.write(`ℹ ${plan.length} jobs from ${files.length} files, ${jobs} at a time: ${passed} passed, ${failures} failed, ${missing.length} not run, ${wall.toFixed(1)} s\n`);
  process.exitCode = failed ? 1 : 0;
}

await main();
