// Benchmark of the video results with a report of 1,255 events (700 fixe, 345 satellite, 120
// avion, 60 a_revoir, 30 meteore) in headless Chromium: the time to render them grouped by
// class (goal: well under a second) and the page height, against one card per event as a flat
// list (the figure before the grouping).
//   node e2e/bench/video_cards_bench.mjs [runs]    (HC_BUILD_DIR as for the browser tests)
import { startApp, openBrowser } from '../tests/harness.mjs';

const runs = Math.max(1, Number(process.argv[2]) || 5);
const app = await startApp();
const browser = await openBrowser({ storage: { hc_welcome_v1: '1' }, intercept: false });
try {
  const { page } = browser;
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  await page.click('[data-nav="video"]');
  const out = await page.evaluate(async (runs) => {
    const m = { ...(await import('/video_cards.js')), ...(await import('/video_results.js')) };
    const spread = { a_revoir: 60, avion: 120, fixe: 700, meteore: 30, satellite: 345 };
    const events = [];
    let id = 1;
    for (const [cls, n] of Object.entries(spread)) {
      for (let i = 0; i < n; i++) {
        const t0 = (id * 97) % 60000;
        events.push({ id: id++, class: cls, label: `${cls} ${i}`, start_ms: t0, end_ms: t0 + 1200, duration_s: 1.2, deg_per_s_estimate: 0.8, straightness: 0.97, n_points: 30,
          points: Array.from({ length: 30 }, (_, k) => [t0 + 40 * k, 10 + 5 * k, 20 + 3 * k, 100 + k]), blink: { periodic: false, freq_hz: 0 },
          flux_signature: { analyzed: true, periodic: false, period_s: 0, acf_peak: 0.1, n_periods_seen: 0, class_hint: 'stable', variability_pct: 8 } });
      }
    }
    const report = { file: 'mille.webm', frames: 1500, file_frames: 1500, file_fps: 25, duration_s: 60, fps_estimate: 25, engine: 'cpu', width: 1280, height: 720,
      counts: spread, events, authenticity: { indicators: [] } };
    document.getElementById('video-results').classList.remove('hidden');
    const list = document.getElementById('video-events');
    // Time to a laid-out page: building the nodes, then the height read forces the layout.
    const timeIt = (fn) => {
      const ts = [];
      let height = 0;
      let cards = 0;
      for (let r = 0; r < runs; r++) {
        const a = performance.now();
        fn();
        height = document.documentElement.scrollHeight;
        ts.push(performance.now() - a);
        cards = list.querySelectorAll('.video-card.event').length;
      }
      ts.sort((x, y) => x - y);
      return { median: ts[Math.floor(ts.length / 2)], max: ts[ts.length - 1], height, cards };
    };
    const flat = timeIt(() => {
      list.textContent = '';
      for (const e of events) list.appendChild(m.buildVideoEventCard(e, report));
    });
    const grouped = timeIt(() => m.renderVideoResults(report));
    return { n: events.length, flat, grouped };
  }, runs);
  const row = (name, r) => `${name.padEnd(22)} ${r.median.toFixed(0).padStart(6)} ms median  ${r.max.toFixed(0).padStart(6)} ms max  ${String(r.cards).padStart(5)} cards  page ${r.height} px`;
  console.log(`video_cards_bench: ${out.n} events, ${runs} runs each`);
  console.log(row('one card per event', out.flat));
  console.log(row('grouped by class', out.grouped) + (out.grouped.max < 500 ? '' : '   (goal missed: under 0.5 s)'));
} finally {
  await browser.close();
  await app.stop();
}
