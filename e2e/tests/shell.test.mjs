// The page shell: first launch, journal, engine badge, language switch, update banner and
// the security policy in force.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { session, journal, screenshot, versionService, closedPortOrigin, fakeService, until } from './harness.mjs';

test('first launch shows the welcome gate until "Voir tous les outils", then never again', async (t) => {
  const { page, app } = await session(t);
  await page.goto(app.address);
  await page.waitForSelector('#welcome-gate:not(.hidden)');
  const hiddenTabs = await page.$$eval('.nav-advanced', (els) => els.map((e) => e.classList.contains('hidden-until-welcome')));
  assert.deepEqual(hiddenTabs, [true, true, true, true]);
  assert.equal(await page.isVisible('[data-nav="navigation"]'), false);
  assert.equal(await page.textContent('#welcome-gate h2'), "Qu'as-tu sous la main ?");
  await screenshot(page, 'first-screen.png');
  await page.click('#welcome-all');
  assert.equal(await page.isVisible('#welcome-gate'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('hc_welcome_v1')), '1');
  assert.equal(await page.isVisible('[data-nav="lab"]'), true);
  assert.equal(await page.getAttribute('[data-nav="analyse"]', 'class'), 'tab active');
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  assert.equal(await page.isVisible('#welcome-gate'), false);
  assert.equal(await page.isVisible('[data-nav="dossiers"]'), true);
});

test('the launch token leaves the address bar and the history; a reload still opens the station', async (t) => {
  const { page, app } = await session(t, { storage: { hc_welcome_v1: '1' } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  assert.equal(new URL(page.url()).searchParams.has('token'), false, page.url());
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  assert.equal(new URL(page.url()).searchParams.has('token'), false, page.url());
  // Commands still work: the page holds the token in memory.
  const day = await page.evaluate(async () => (await import('/bridge.js')).invoke('radiant_status', { unixMs: 1723420800000, lat: 45, lon: 5 }));
  assert.equal(day.day_of_year, 225);
  // A tab that never had the token gets the page that says where the address is.
  const other = await page.context().newPage();
  const res = await other.goto(app.origin + '/');
  assert.equal(res.status(), 403);
  assert.match(await other.textContent('body'), /Ouvre l'adresse complète que le programme a affichée/);
  assert.equal((await other.content()).includes(app.token), false);
  await other.close();
});

test('a welcome door dismisses the gate towards its view', async (t) => {
  const { page, app } = await session(t);
  await page.goto(app.address);
  await page.click('#welcome-video');
  assert.equal(await page.isVisible('#video-panel'), true);
  assert.equal(await page.isVisible('#analyze-hero'), false);
  assert.match(await page.getAttribute('[data-nav="video"]', 'class'), /active/);
});

test('boot journal lines, the wiring self-check and the 120-entry cap', async (t) => {
  const { page, app, errors } = await session(t, { storage: { hc_welcome_v1: '1' } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  const lines = (await journal(page)).map((e) => e.text);
  assert.equal(lines[0], 'Lumivard : fond σ-clippé, filtrage adapté PSF, extraction kσ, classification prudente.');
  assert.equal(lines[1], 'Station prête. Charge une vraie image du ciel pour créer un dossier.');
  assert.match(lines[2], /^Auto-diagnostic : \d+ boutons câblés, 0 orphelin\. Interface saine\.$/);
  assert.match(await page.textContent('#event-log .log-entry .log-time'), /^\d\d:\d\d:\d\d$/);

  // Enter in the empty path field logs an error entry each time.
  for (let i = 0; i < 125; i++) await page.press('#input-image-path', 'Enter');
  const after = await journal(page);
  assert.equal(after.length, 120);
  assert.equal(after[0].text, "Aucun chemin d'image fourni.");
  assert.match(after[0].cls, /\berror\b/);
  assert.ok(!after.some((e) => e.text.startsWith('Lumivard')), 'the oldest entries are gone');
  await page.click('#btn-clear-log');
  assert.equal((await journal(page)).length, 0);
  assert.deepEqual(errors, []);
});

test('engine badge on a machine without a GPU', async (t) => {
  const { page, app } = await session(t, { storage: { hc_welcome_v1: '1' } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.getElementById('engine-badge').textContent !== 'Moteur : vérification…');
  const text = await page.textContent('#engine-badge');
  // get_cuda_status answers without "CUDA visible" here, or is not there yet.
  assert.ok(['CPU multi-thread (pas de GPU CUDA)', 'Moteur : statut indisponible'].includes(text), text);
  assert.match(await page.getAttribute('#engine-badge', 'class'), /\bcpu\b/);
});

test('language switch to English and back', async (t) => {
  const { page, app } = await session(t, { storage: { hc_welcome_v1: '1' } });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  assert.equal(await page.textContent('#btn-lang'), '🇬🇧 EN');
  await Promise.all([page.waitForNavigation(), page.click('#btn-lang')]);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  assert.equal(await page.evaluate(() => localStorage.getItem('hc_lang')), 'en');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.textContent('#btn-lang'), '🇫🇷 FR');
  assert.equal((await page.textContent('#btn-pick-image')).trim(), 'Analyze a sky image');
  assert.equal((await page.textContent('[data-nav="analyse"]')).trim(), 'Analysis');
  assert.equal(await page.getAttribute('#input-image-path', 'placeholder'),
    '…or paste a local path (PNG, JPG, TIFF, FITS — Desktop, Documents, Downloads, Pictures)');
  assert.equal(await page.title(), 'Halvorn Corvada • Lumivard');
  // Texts built by the script in both languages follow the choice.
  await page.waitForFunction(() => document.getElementById('engine-badge').textContent !== 'Engine: checking…');
  assert.equal(await page.textContent('#engine-badge'), 'Multi-threaded CPU (no CUDA GPU)');
  assert.equal(await page.textContent('#case-count'), '0 case file');
  // Values sent to commands stay French.
  assert.deepEqual(await page.$$eval('input[name="demo-variant"]', (els) => els.map((e) => e.value)), ['satellite', 'calme', 'candidat']);
  assert.equal((await journal(page))[1].text, 'Station ready. Load a real sky image to create a case file.');
  await Promise.all([page.waitForNavigation(), page.click('#btn-lang')]);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
  assert.equal(await page.evaluate(() => localStorage.getItem('hc_lang')), 'fr');
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  assert.equal((await page.textContent('#btn-pick-image')).trim(), 'Analyser une image du ciel');
});

test('update banner for 0.46.0 opens the download address through the URL opener', async (t) => {
  const svc = await versionService({ version: '0.46.0', url: 'https://example.test/corvada/0.46.0', notes: 'Plus <b>rapide</b> & sûr.' });
  t.after(svc.close);
  const { page, app } = await session(t, { services: { web: svc.origin }, storage: { hc_welcome_v1: '1' } });
  await page.goto(app.address);
  await page.waitForSelector('#update-banner');
  assert.equal(await page.textContent('#update-banner .update-title'), '⬆️ Corvada 0.46.0 disponible');
  assert.equal(await page.textContent('#update-banner .update-notes'), 'Plus <b>rapide</b> & sûr.');
  assert.equal(await page.$$eval('#update-banner b', (els) => els.length), 0);
  const line = (await journal(page)).find((e) => e.text.startsWith('⬆️'));
  assert.equal(line.text, '⬆️ Mise à jour disponible : Corvada 0.46.0 (installée : 0.45.0). Plus <b>rapide</b> & sûr.');
  await page.click('#update-banner .update-download');
  let log;
  await until(async () => (log = await app.shellLog()).opened_urls.length);
  assert.deepEqual(log.opened_urls, ['https://example.test/corvada/0.46.0']);
  await page.click('#update-banner .update-later');
  assert.equal(await page.$('#update-banner'), null);
  assert.equal(svc.requests.filter((r) => r.url === '/telechargements/version.json').length, 1);
});

test('a download address that is not http(s) is not opened', async (t) => {
  const svc = await versionService({ version: '0.46.0', url: 'file:///etc/passwd' });
  t.after(svc.close);
  const { page, app } = await session(t, { services: { web: svc.origin }, storage: { hc_welcome_v1: '1' } });
  await page.goto(app.address);
  await page.waitForSelector('#update-banner');
  assert.equal(await page.textContent('#update-banner .update-notes'), 'Améliorations et corrections.');
  await page.click('#update-banner .update-download');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual((await app.shellLog()).opened_urls, []);
});

for (const [label, make] of [
  ['the same version 0.45.0', async () => versionService({ version: '0.45.0' })],
  ['an unreachable service', async () => ({ origin: await closedPortOrigin(), close: async () => {} })],
  ['a failing service', async () => versionService({}, 500)],
]) {
  test(`no banner and no journal line for ${label}`, async (t) => {
    const svc = await make();
    t.after(svc.close);
    const { page, app } = await session(t, { services: { web: svc.origin }, storage: { hc_welcome_v1: '1' } });
    await page.goto(app.address);
    await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
    // The check is one async command with an 8 s time-out at most; a closed port fails at once.
    await page.evaluate(() => window.HALVORN_CORVADA.invoke('check_update', {}).catch(() => null));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.$('#update-banner'), null);
    assert.ok(!(await journal(page)).some((e) => e.text.startsWith('⬆️')));
  });
}

test('the security policy refuses requests to any origin but its own and the web service', async (t) => {
  const web = await fakeService((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end('{}');
  });
  const other = await fakeService((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end('{}');
  });
  t.after(web.close);
  t.after(other.close);
  const { page, app } = await session(t, { services: { web: web.origin }, storage: { hc_welcome_v1: '1' } });
  await page.goto(app.address);
  // The address bar no longer shows the token: the page is fetched with it.
  const csp = await page.evaluate(async (token) => (await fetch('/?token=' + encodeURIComponent(token))).headers.get('Content-Security-Policy'), app.token);
  assert.ok(csp.includes(`connect-src 'self' ipc: ${app.origin} ${web.origin}`), csp);
  const result = await page.evaluate(async ([a, b]) => {
    const probe = async (u) => {
      try {
        await fetch(u);
        return 'ok';
      } catch (e) {
        return 'refused';
      }
    };
    return [await probe(a + '/telechargements/version.json'), await probe(b + '/x')];
  }, [web.origin, other.origin]);
  assert.deepEqual(result, ['ok', 'refused']);
  assert.equal(other.requests.length, 0);
  // A remote image is refused too; a data: image is shown.
  const img = await page.evaluate(async (u) => new Promise((resolve) => {
    const i = new Image();
    i.onload = () => resolve('loaded');
    i.onerror = () => resolve('refused');
    i.src = u;
  }), other.origin + '/a.png');
  assert.equal(img, 'refused');
});

test("the tray's start-monitor switches to the video view", async (t) => {
  const { page, app } = await session(t);
  const streams = [];
  let answered = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/events') streams.push(r.url());
  });
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/events') answered++;
  });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await until(() => streams.length);
  assert.equal(streams.length, 1, 'the page listens to the event stream');
  // The program holds the stream before its headers leave: once they are here, an event reaches the page.
  await until(() => answered);
  await app.tray('start');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#event-log .log-entry'))
    .some((e) => e.textContent.endsWith('Tray : démarrage de la veille de nuit…')));
  assert.equal(await page.isVisible('#welcome-gate'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('hc_welcome_v1')), '1');
  assert.equal(await page.isVisible('#video-panel'), true);
  assert.match(await page.getAttribute('[data-nav="video"]', 'class'), /active/);
});

test('outside the program every command fails and the boot still completes', async (t) => {
  const fs = await import('node:fs');
  const path = await import('node:path');
  const { REPO, openBrowser } = await import('./harness.mjs');
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };
  const site = await fakeService((req, res) => {
    const rel = new URL(req.url, 'http://x').pathname.replace(/^\/$/, '/index.html');
    const file = path.join(REPO, 'src', path.normalize(rel).replace(/^([/\\])+/, ''));
    if (!file.startsWith(path.join(REPO, 'src')) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  t.after(site.close);
  const b = await openBrowser({ storage: { hc_welcome_v1: '1' } });
  t.after(b.close);
  await b.page.goto(site.origin + '/');
  await b.page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  await b.page.waitForFunction(() => document.getElementById('engine-badge').textContent === 'Moteur : statut indisponible');
  const err = await b.page.evaluate(() => window.HALVORN_CORVADA.invoke('get_cuda_status', {}).then(() => 'resolved', (e) => e));
  assert.equal(err, "la page s'exécute hors de l'application Halvorn Corvada");
  assert.ok(!site.requests.some((r) => r.url.startsWith('/ipc/')), 'no command was sent');
  assert.deepEqual(b.errors, []);
});

test('without local storage: no gate, French texts, the page still boots', async (t) => {
  const { page, app, context, errors } = await session(t);
  await context.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('refusé', 'SecurityError'); } });
  });
  await page.goto(app.address);
  await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 3);
  assert.equal(await page.isVisible('#welcome-gate'), false);
  assert.equal(await page.isVisible('[data-nav="lab"]'), true);
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  assert.equal((await page.textContent('#btn-pick-image')).trim(), 'Analyser une image du ciel');
  assert.deepEqual(errors, []);
});
