// Benchmark of the simulation lab, run by hand (node e2e/bench/cosmos_bench.mjs, after a build):
//  1. cosmos_frame round trips per second through the loopback bridge at 300 000 particles,
//     nothing rendered (aim: 40/s and more, 2.4 MB a frame), and the bare transport (steps 0),
//     each frame read into the buffer of the one before (as the lab does) and into a new one;
//  2. setFrame of a 1 000 000-particle frame (aim: 10 ms at most: views and one upload);
//  3. the render time of one frame in software WebGL2 (SwiftShader) at 300 000 particles, for
//     the record.
// The program runs with --serve in a temporary home; Chromium is Debian's, headless, without
// the tests' request interception (which would carry every reply through the driver): the
// page's security policy keeps its requests on 127.0.0.1.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startApp } from '../tests/harness.mjs';

const N_BRIDGE = Number(process.env.HC_BENCH_N || 300000);
const SECONDS = Number(process.env.HC_BENCH_SECONDS || 10);

const app = await startApp();
const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'hc-bench-chromium-'));
const context = await chromium.launchPersistentContext(userData, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  viewport: { width: 1280, height: 800 },
});
try {
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  const bridge = await page.evaluate(async ({ n, seconds }) => {
    const b = await import('/bridge.js');
    const info = await b.invoke('cosmos_init', { preset: 'spiral', nParticles: n });
    // reuse: each frame read into the buffer of the one before, as the lab does.
    const run = async (steps, reuse) => {
      let count = 0;
      let bytes = 0;
      let kernel = 0;
      const holder = {};
      const t0 = performance.now();
      while (performance.now() - t0 < seconds * 1000) {
        const f = await b.invoke('cosmos_frame', { steps, dt: info.dt_default }, reuse ? { reuse: holder } : {});
        bytes = f.byteLength;
        kernel += new DataView(f.buffer, f.byteOffset, f.byteLength).getFloat32(12, true);
        count += 1;
      }
      const ms = performance.now() - t0;
      return { perSecond: (count * 1000) / ms, bytes, kernelMs: kernel / count, roundTripMs: ms / count };
    };
    return {
      gpu: info.gpu, n: info.n, steps: info.steps_default,
      stepped: await run(info.steps_default, true), transport: await run(0, true),
      steppedFresh: await run(info.steps_default, false), transportFresh: await run(0, false),
    };
  }, { n: N_BRIDGE, seconds: SECONDS });

  const upload = await page.evaluate(async () => {
    const { createCosmosRenderer } = await import('/cosmos.js');
    const canvas = document.createElement('canvas');
    canvas.style.cssText = 'position:fixed;left:0;top:0;width:1200px;height:490px';
    document.body.appendChild(canvas);
    const r = createCosmosRenderer(canvas);
    const n = 1000000;
    const frame = new Uint8Array(344 + 8 * n);
    const dv = new DataView(frame.buffer);
    dv.setUint32(0, 0x4d534f43, true);
    dv.setUint32(4, n, true);
    dv.setFloat32(16, 60, true);
    dv.setInt32(340, 5, true);
    for (let i = 0; i < n; i++) {
      const o = 344 + 8 * i;
      dv.setInt16(o, (Math.random() - 0.5) * 20000, true);
      dv.setInt16(o + 2, (Math.random() - 0.5) * 2000, true);
      dv.setInt16(o + 4, (Math.random() - 0.5) * 20000, true);
      frame[o + 6] = i & 255;
      frame[o + 7] = i % 3;
    }
    const gl = r.gl;
    const px = new Uint8Array(4);
    const sync = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
    r.setFrame(frame);
    sync();
    const call = [];
    const synced = [];
    for (let k = 0; k < 20; k++) {
      let t0 = performance.now();
      r.setFrame(frame);
      call.push(performance.now() - t0);
      sync();
      t0 = performance.now();
      r.setFrame(frame);
      sync();
      synced.push(performance.now() - t0);
    }
    canvas.remove();
    return { n, setFrameMs: median(call), setFrameSyncedMs: median(synced) };
  });

  const render = await page.evaluate(async (n) => {
    const b = await import('/bridge.js');
    const { createCosmosRenderer } = await import('/cosmos.js');
    await b.invoke('cosmos_init', { preset: 'spiral', nParticles: n });
    const canvas = document.createElement('canvas');
    canvas.style.cssText = 'position:fixed;left:0;top:0;width:1200px;height:490px';
    document.body.appendChild(canvas);
    const r = createCosmosRenderer(canvas);
    r.setFrame(await b.invoke('cosmos_frame', { steps: 4, dt: 1 }));
    const gl = r.gl;
    const px = new Uint8Array(4);
    r.render();
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const times = [];
    for (let k = 0; k < 10; k++) {
      const t0 = performance.now();
      r.render();
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      times.push(performance.now() - t0);
    }
    times.sort((x, y) => x - y);
    return { n: r.state.n, size: `${canvas.width}×${canvas.height}`, renderMs: times[5], renderer: gl.getParameter(gl.RENDERER) };
  }, N_BRIDGE);

  const f1 = (v) => v.toFixed(1);
  console.log(`cores: ${os.cpus().length}, device: ${bridge.gpu}`);
  console.log(`cosmos_frame, ${bridge.n} particles, ${bridge.stepped.bytes} bytes a frame, through the loopback bridge, nothing rendered:`);
  const line = (label, r, what) =>
    console.log(`  ${label}: ${f1(r.perSecond)} frames/s (${f1(r.roundTripMs)} ms a round trip, ${f1(r.kernelMs)} ms of ${what})`);
  line(`steps ${bridge.steps}, read into the kept buffer (the lab)`, bridge.stepped, 'stepping');
  line('steps 0, read into the kept buffer', bridge.transport, 'packing');
  line(`steps ${bridge.steps}, a new buffer each frame`, bridge.steppedFresh, 'stepping');
  line('steps 0, a new buffer each frame', bridge.transportFresh, 'packing');
  console.log(`setFrame, ${upload.n} particles: ${upload.setFrameMs.toFixed(2)} ms the call, ${upload.setFrameSyncedMs.toFixed(2)} ms until the upload is done`);
  console.log(`render, ${render.n} particles at ${render.size} (${render.renderer}): ${f1(render.renderMs)} ms a frame`);
} finally {
  await context.close();
  fs.rmSync(userData, { recursive: true, force: true });
  await app.stop();
}
