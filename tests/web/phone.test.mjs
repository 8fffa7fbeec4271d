// The page on a phone and as an installed app, in Debian's chromium,
// driven by playwright-core, served by a plain static server on
// 127.0.0.1: a browser without WebAssembly (or its SIMD) told so; at a
// phone's width results first, each the screen's width and shown whole on
// a tap, every target a finger's size, nothing wider than the screen, and
// the keyboard reaching everything; sharing results through the device's
// sheet; the manifest and its icons; files shared to the page (its share
// target) run as if chosen; dropping and pasting on a desktop; the bars
// of pictures still working follow the workers' progress; the service
// worker comes after the page's load.
//
//   node phone.test.mjs       with BANDFOCUS_SITE (the built site),
//                             BANDFOCUS_NATIVE (the native build folder),
//                             BANDFOCUS_NODE_MODULES, BANDFOCUS_SCREENSHOT
//                             (the README's), BANDFOCUS_PHONE_SHOTS (a
//                             folder for doc/web.md's two)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';
import { serveStatic } from './static_server.mjs';

const site = process.env.BANDFOCUS_SITE;
const native = process.env.BANDFOCUS_NATIVE;
const require = createRequire(path.join(process.env.BANDFOCUS_NODE_MODULES, 'index.js'));
const { chromium } = require('playwright-core');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bandfocus-phone-'));
const pictures = path.join(work, 'pictures');
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
let server;
let browser;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The command line's result for `name`, as its digest.
function nativeSha(name) {
  const dir = fs.mkdtempSync(path.join(work, 'native-'));
  fs.copyFileSync(path.join(pictures, name), path.join(dir, 'picture'));
  execFileSync(path.join(native, 'bandfocus'), ['picture'], { cwd: dir, stdio: 'ignore' });
  return sha256(fs.readFileSync(path.join(dir, 'picture.tiltshift.jpg')));
}

// Waits until `count` pictures each have their link or their message.
async function waitDone(page, count) {
  await page.waitForFunction(
    (wanted) => {
      const items = [...document.querySelectorAll('#pictures li')];
      return items.length >= wanted && items.every((item) => !item.querySelector('progress'));
    },
    count,
    { timeout: 600000 },
  );
}

async function runPictures(page, names) {
  await page.setInputFiles('#files', names.map((name) => path.join(pictures, name)));
  await waitDone(page, names.length);
}

// Each result's name, and the digest of its link's bytes.
const linkDigests = (page) =>
  page.evaluate(async () => {
    const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
    const answers = [];
    for (const link of document.querySelectorAll('#pictures a[download]')) {
      const bytes = await (await fetch(link.href)).arrayBuffer();
      answers.push({ name: link.download, sha: hex(await crypto.subtle.digest('SHA-256', bytes)) });
    }
    return answers;
  });

before(async () => {
  fs.mkdirSync(pictures);
  execFileSync(path.join(native, 'make_corpus'), [pictures], { stdio: 'ignore' });
  fs.writeFileSync(path.join(pictures, 'notes.txt'), 'not a picture\n');
  fs.copyFileSync(new URL('../../sample/town.jpg', import.meta.url), path.join(pictures, 'town.jpg'));
  server = await serveStatic(site);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // Root (CI's containers) cannot have chromium's sandbox.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

test('a browser without WebAssembly or its SIMD is told so once, and no picture is blamed', async () => {
  const cases = [
    { lacks: 'WebAssembly', init: () => { delete globalThis.WebAssembly; } },
    {
      lacks: 'WebAssembly SIMD',
      init: () => {
        // Any module with a SIMD instruction's prefix byte is refused.
        const validate = WebAssembly.validate;
        WebAssembly.validate = (bytes) => !new Uint8Array(bytes).includes(0xfd) && validate(bytes);
      },
    },
  ];
  const context = await browser.newContext(phone);
  for (const { lacks, init } of cases) {
    const page = await context.newPage();
    await page.addInitScript(init);
    await page.goto(server.url);
    const alerts = await page.locator('[role=alert]:visible').allTextContents();
    assert.equal(alerts.length, 1, lacks);
    assert.match(alerts[0], new RegExp(`has no ${lacks};`));
    assert.equal(await page.locator('#drop').isVisible(), false, `${lacks}: the chooser is hidden`);
    await page.setInputFiles('#files', [path.join(pictures, 'colour.jpg')]);
    await page.evaluate(() => new Promise((done) => setTimeout(done, 200)));
    assert.equal(await page.locator('#pictures li').count(), 0, `${lacks}: no picture blamed`);
    await page.close();
  }
  await context.close();
});

test("at a phone's width: results first, the screen's width, by touch and by keyboard", async () => {
  const context = await browser.newContext(phone);
  // Sharing is another test's: here the zip button stays.
  await context.addInitScript(() => {
    delete Navigator.prototype.canShare;
    delete Navigator.prototype.share;
  });
  const page = await context.newPage();
  await page.goto(server.url);
  const shots = process.env.BANDFOCUS_PHONE_SHOTS;
  if (shots) await page.screenshot({ path: path.join(shots, 'web-phone-empty.png') });
  assert.equal(await page.locator('#files').evaluate((input) => input.labels.length), 1);
  // No drop or paste wording for a finger.
  assert.equal(await page.locator('.pointer').isVisible(), false);
  // Results, then failures, then pictures still working, at every change.
  await page.evaluate(() => {
    window.outOfOrder = [];
    new MutationObserver(() => {
      const ranks = [...document.querySelectorAll('#pictures li')].map((item) =>
        (item.classList.contains('working') ? 2 : item.classList.contains('failed') ? 1 : 0));
      if (ranks.some((rank, i) => i > 0 && rank < ranks[i - 1])) window.outOfOrder.push(ranks.join());
    }).observe(document.getElementById('pictures'), { childList: true, subtree: true });
  });
  await runPictures(page, ['town.jpg', 'deep-alpha.heic', 'notes.txt']);
  assert.deepEqual(await page.evaluate(() => window.outOfOrder), []);
  assert.equal(await page.locator('#status').textContent(), 'All 3 done, 1 failed.');
  assert.equal(await page.locator('#status').getAttribute('aria-live'), 'polite');
  const layout = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    screen: window.innerWidth,
    firstResult: document.querySelector('#pictures li').getBoundingClientRect().top + window.scrollY,
    previews: [...document.querySelectorAll('#pictures .preview img')].map((img) => img.getBoundingClientRect().width),
    small: [...document.querySelectorAll('a, button, label')]
      .filter((element) => element.getClientRects().length > 0)
      .map((element) => [element.textContent.trim(), element.getBoundingClientRect()])
      .filter(([, box]) => box.width < 44 || box.height < 44)
      .map(([text, box]) => `${text}: ${box.width} x ${box.height}`),
  }));
  assert.ok(layout.scrollWidth <= layout.screen, `page ${layout.scrollWidth} px wide on a ${layout.screen} px screen`);
  assert.ok(layout.firstResult < 200, `the first result starts ${layout.firstResult} px down`);
  process.stdout.write(`# the first result starts ${Math.round(layout.firstResult)} px down\n`);
  assert.equal(layout.previews.length, 2);
  for (const width of layout.previews) assert.ok(width >= layout.screen - 32, `a preview ${width} px wide`);
  assert.deepEqual(layout.small, [], 'targets under 44 x 44 px');
  if (process.env.BANDFOCUS_SCREENSHOT) {
    await page.screenshot({ path: process.env.BANDFOCUS_SCREENSHOT, fullPage: true });
  }

  // Tab reaches the chooser first, then each preview, link and the zip button.
  const focused = () =>
    page.evaluate(() => {
      const element = document.activeElement;
      return element.id || element.download || element.getAttribute('aria-label') || element.textContent;
    });
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'files');
  const reached = [];
  for (let i = 0; i < 8; i += 1) {
    await page.keyboard.press('Tab');
    reached.push(await focused());
  }
  for (const wanted of ['Show town.jpg.tiltshift.jpg whole', 'town.jpg.tiltshift.jpg', 'all']) {
    assert.ok(reached.includes(wanted), `${wanted} not in ${reached.join(', ')}`);
  }

  // The whole picture: opened by Enter or a tap, closed by Escape, its
  // button or a tap, the focus back on the preview each time.
  const opener = page.getByRole('button', { name: 'Show town.jpg.tiltshift.jpg whole' });
  const isOpen = () => page.locator('#whole').evaluate((dialog) => dialog.open);
  const sameBytes = () => page.evaluate(() =>
    document.getElementById('whole-picture').src ===
      document.querySelector('#pictures a[download="town.jpg.tiltshift.jpg"]').href);
  for (const [open, close] of [['Enter', 'Escape'], ['tap', 'Close'], ['tap', 'tap']]) {
    if (open === 'Enter') {
      await opener.focus();
      await page.keyboard.press('Enter');
    } else {
      await opener.tap();
    }
    assert.ok(await isOpen(), `opened by ${open}`);
    assert.ok(await sameBytes());
    assert.equal(await focused(), 'whole-close', 'the close button has the focus');
    if (close === 'Escape') await page.keyboard.press('Escape');
    else if (close === 'Close') await page.locator('#whole-close').tap();
    else await page.locator('#whole-picture').tap();
    assert.equal(await isOpen(), false, `closed by ${close}`);
    assert.equal(await focused(), 'Show town.jpg.tiltshift.jpg whole');
  }
  await context.close();
});

// A second origin's page with a form posting files to the share target,
// as the phone's share sheet does.
function serveSharingForm(action) {
  const form = `<!doctype html><form method="post" enctype="multipart/form-data" action="${action}">` +
    '<input type="file" name="photos" multiple><button>Send</button></form>';
  const sender = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(form);
  });
  return new Promise((resolve) => {
    sender.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${sender.address().port}/`,
      close: () => new Promise((done) => sender.close(done)),
    }));
  });
}

test("sharing results through the device's sheet, and files shared to the page", async () => {
  const context = await browser.newContext(phone);
  // A share sheet that takes JPEG files, records what it was handed, and
  // is closed unused when told to.
  await context.addInitScript(() => {
    window.handed = [];
    window.cancelNext = false;
    navigator.canShare = (data) =>
      Array.isArray(data?.files) && data.files.length > 0 && data.files.every((file) => file.type === 'image/jpeg');
    navigator.share = async ({ files }) => {
      if (window.cancelNext) {
        window.cancelNext = false;
        throw new DOMException('Share canceled', 'AbortError');
      }
      const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
      window.handed.push(await Promise.all(files.map(async (file) => ({
        name: file.name,
        type: file.type,
        file: file instanceof File,
        sha: hex(await crypto.subtle.digest('SHA-256', await file.arrayBuffer())),
      }))));
    };
  });
  const page = await context.newPage();
  await page.goto(server.url);
  await runPictures(page, ['colour.jpg', 'colour.png', 'colour.jpg']);
  const links = await linkDigests(page);
  assert.equal(links.length, 3);
  const shots = process.env.BANDFOCUS_PHONE_SHOTS;
  if (shots) await page.screenshot({ path: path.join(shots, 'web-phone-results.png') });
  const byName = Object.fromEntries(links.map((link) => [link.name, link.sha]));
  assert.equal(byName['colour.jpg.tiltshift.jpg'], nativeSha('colour.jpg'));

  await page.getByRole('button', { name: 'Share colour.png.tiltshift.jpg' }).tap();
  await page.waitForFunction(() => window.handed.length === 1);
  assert.deepEqual(await page.evaluate(() => window.handed[0]), [
    { name: 'colour.png.tiltshift.jpg', type: 'image/jpeg', file: true, sha: byName['colour.png.tiltshift.jpg'] },
  ]);
  // On a phone that shares, "Share all" and no zip.
  assert.equal(await page.locator('#all').isVisible(), false);
  await page.locator('#share-all').tap();
  await page.waitForFunction(() => window.handed.length === 2);
  const all = await page.evaluate(() => window.handed[1]);
  assert.deepEqual(all.map((file) => file.name).sort(),
    ['colour.jpg (2).tiltshift.jpg', 'colour.jpg.tiltshift.jpg', 'colour.png.tiltshift.jpg']);
  for (const file of all) {
    assert.equal(file.type, 'image/jpeg');
    assert.equal(file.sha, byName[file.name.replace(' (2)', '')], file.name);
  }
  // Closing the sheet unused is no error.
  await page.evaluate(() => { window.cancelNext = true; });
  await page.locator('#share-all').tap();
  await page.waitForFunction(() => !window.cancelNext);
  await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
  assert.equal(await page.locator('#status').textContent(), 'All 3 done.');

  // The share target: a form from another origin posts a picture whose
  // name needs escaping; the page then runs it, and keeps no copy.
  fs.copyFileSync(path.join(pictures, 'colour.tiff'), path.join(work, 'shared photo é.tiff'));
  await page.evaluate(() => navigator.serviceWorker.ready);
  const sender = await serveSharingForm(new URL('share', server.url).href);
  try {
    await page.goto(sender.url);
    await page.setInputFiles('input[name=photos]', [path.join(work, 'shared photo é.tiff')]);
    await Promise.all([page.waitForURL(server.url), page.locator('button').click()]);
    await waitDone(page, 1);
    assert.deepEqual(await linkDigests(page), [{ name: 'shared photo é.tiff.tiltshift.jpg', sha: nativeSha('colour.tiff') }]);
    assert.equal(await page.evaluate(() => caches.open('bandfocus-shared').then((cache) => cache.keys()).then((keys) => keys.length)), 0);
  } finally {
    await sender.close();
  }
  await context.close();
});

// A PNG's width and height, from its header.
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('installable: the manifest, its icons, a light first visit; a desktop drops and pastes', async () => {
  const context = await browser.newContext({ acceptDownloads: true });
  // Each worker seems to say it is halfway as soon as it has its picture:
  // the bars, indeterminate until then, are halfway after.
  await context.addInitScript(() => {
    const bars = () => [...document.querySelectorAll('#pictures progress')].map((bar) => [bar.position, bar.max]);
    window.halfway = [];
    // When the service worker is registered: after the page's load.
    const register = ServiceWorkerContainer.prototype.register;
    ServiceWorkerContainer.prototype.register = function (...args) {
      window.registeredWhen ??= document.readyState;
      return register.apply(this, args);
    };
    window.Worker = class extends Worker {
      postMessage(message) {
        super.postMessage(message);
        queueMicrotask(() => {
          const before = bars();
          this.onmessage({ data: { progress: 0.5 } });
          window.halfway.push({ before, after: bars() });
        });
      }
    };
  });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.evaluate(() => navigator.serviceWorker.ready);
  assert.equal(await page.evaluate(() => window.registeredWhen), 'complete');
  const cdp = await context.newCDPSession(page);
  const manifest = await cdp.send('Page.getAppManifest');
  assert.deepEqual(manifest.errors, []);
  const data = JSON.parse(manifest.data);
  assert.equal(data.display, 'standalone');
  assert.equal(new URL(data.start_url, manifest.url).href, server.url);
  assert.equal(new URL(data.scope, manifest.url).href, server.url);
  for (const key of ['name', 'short_name', 'theme_color', 'background_color']) assert.ok(data[key], key);
  const icons = data.icons.map((icon) => `${icon.sizes} ${icon.purpose}`).sort();
  assert.deepEqual(icons, ['192x192 any', '512x512 any', '512x512 maskable']);
  for (const icon of data.icons) {
    const bytes = Buffer.from(await (await fetch(new URL(icon.src, manifest.url))).arrayBuffer());
    assert.deepEqual(pngSize(bytes), icon.sizes.split('x').map(Number), icon.src);
  }
  const touchIcon = await page.locator('link[rel=apple-touch-icon]').getAttribute('href');
  assert.deepEqual(pngSize(fs.readFileSync(path.join(site, touchIcon))), [192, 192]);
  const share = data.share_target;
  assert.equal(share.method, 'POST');
  assert.equal(share.enctype, 'multipart/form-data');
  assert.equal(new URL(share.action, manifest.url).href, new URL('share', server.url).href);
  // What a first visit fetches before any picture, as a server's gzip -9
  // sends it: under 1 MiB.
  const firstVisit = ['index.html', 'app.js', 'style.css', 'fflate.js', 'sw.js', 'worker.js', 'bandfocus-core.js',
    'bandfocus-core.wasm', 'manifest.webmanifest', 'icon-192.png'];
  const sent = firstVisit.reduce((sum, file) =>
    sum + zlib.gzipSync(fs.readFileSync(path.join(site, file)), { level: 9 }).length, 0);
  process.stdout.write(`# a first visit: ${sent} bytes gzipped\n`);
  assert.ok(sent < 1024 * 1024, `a first visit is ${sent} bytes gzipped`);

  // A desktop says it takes drops and pastes, and does (once the page's
  // own warm-up picture, which went to a worker too, is done).
  assert.ok(await page.locator('.pointer').isVisible());
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await page.evaluate(() => {
    window.halfway = [];
  });
  await page.evaluate(async () => {
    const bytes = await (await fetch('icon-192.png')).arrayBuffer();
    for (const [kind, name] of [['drop', 'dropped.png'], ['paste', 'pasted.png']]) {
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], name, { type: 'image/png' }));
      const event = kind === 'drop'
        ? new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true })
        : new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
    }
  });
  await waitDone(page, 2);
  const links = await linkDigests(page);
  assert.deepEqual(links.map((link) => link.name).sort(), ['dropped.png.tiltshift.jpg', 'pasted.png.tiltshift.jpg']);
  fs.copyFileSync(path.join(site, 'icon-192.png'), path.join(pictures, 'icon.png'));
  const expected = nativeSha('icon.png');
  for (const link of links) assert.equal(link.sha, expected, link.name);
  assert.deepEqual(await page.evaluate(() => window.halfway), [
    { before: [[-1, 1], [-1, 1]], after: [[0.5, 1], [-1, 1]] },
    { before: [[0.5, 1], [-1, 1]], after: [[0.5, 1], [0.5, 1]] },
  ]);
  // The zip stays on a desktop.
  assert.ok(await page.locator('#all').isVisible());
  await context.close();
});
