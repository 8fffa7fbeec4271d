// The web page in Debian's chromium, driven by playwright-core, served by
// a plain static server on 127.0.0.1: every picture of the fuzzer's corpus
// (each decoder's paths) and a few damaged ones give the command line's
// bytes or its message; nothing goes to another origin; the page works
// offline once loaded; the zip holds every result. Where the native tool's libheif is another
// release than the page's (BANDFOCUS_NATIVE_LIBHEIF, BANDFOCUS_PAGE_LIBHEIF),
// a HEIF or AVIF picture need only give a result.
//
//   node page.test.mjs        with BANDFOCUS_SITE (the built site),
//                             BANDFOCUS_NATIVE (the native build folder),
//                             BANDFOCUS_NODE_MODULES, BANDFOCUS_SCREENSHOT
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { serveStatic } from './static_server.mjs';

const site = process.env.BANDFOCUS_SITE;
const native = process.env.BANDFOCUS_NATIVE;
const require = createRequire(path.join(process.env.BANDFOCUS_NODE_MODULES, 'index.js'));
const { chromium } = require('playwright-core');
const { unzipSync } = require('fflate');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bandfocus-web-'));
const pictures = path.join(work, 'pictures');
let server;
let browser;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// What the command line makes of `name`: the result's digest, or its message.
function nativeAnswer(name) {
  const dir = fs.mkdtempSync(path.join(work, 'native-'));
  fs.copyFileSync(path.join(pictures, name), path.join(dir, name));
  let out;
  try {
    out = execFileSync(path.join(native, 'bandfocus'), [name], { cwd: dir, encoding: 'utf8' });
  } catch (failure) {
    out = failure.stdout;
  }
  const result = path.join(dir, name + '.tiltshift.jpg');
  if (fs.existsSync(result)) return { sha: sha256(fs.readFileSync(result)) };
  return { error: out.trim().split('\n').pop() };
}

// PNG's chunk checksum.
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// Damaged and hostile files beside the corpus: a cut JPEG, text, a PNG whose
// header claims 65500 x 65500, a file-type box of no picture.
function writeDamaged() {
  const jpeg = fs.readFileSync(path.join(pictures, 'colour.jpg'));
  fs.writeFileSync(path.join(pictures, 'cut.jpg'), jpeg.subarray(0, 200));
  fs.writeFileSync(path.join(pictures, 'notes.txt'), 'not a picture\n');
  const header = Buffer.alloc(33);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(header, 0);
  header.writeUInt32BE(13, 8);
  header.write('IHDR', 12, 'latin1');
  header.writeUInt32BE(65500, 16);
  header.writeUInt32BE(65500, 20);
  header.set([8, 2, 0, 0, 0], 24);
  header.writeUInt32BE(crc32(header.subarray(12, 29)), 29);
  fs.writeFileSync(path.join(pictures, 'huge.png'), header);
  const box = Buffer.alloc(24);
  box.writeUInt32BE(24, 0);
  box.write('ftypheic', 4, 'latin1');
  box.write('mif1heic', 16, 'latin1');
  fs.writeFileSync(path.join(pictures, 'box-only.heic'), box);
}

async function openPage(options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  await page.goto(server.url);
  return { context, page };
}

// Chooses `names` and waits until each has its link or its message; then
// each one's {name, sha | error, download, milliseconds}.
async function runPictures(page, names) {
  await page.setInputFiles('#files', names.map((name) => path.join(pictures, name)));
  await page.waitForFunction(
    (count) => {
      const items = [...document.querySelectorAll('#pictures li')];
      return items.length >= count && items.every((item) => !item.querySelector('progress'));
    },
    names.length,
    { timeout: 600000 },
  );
  return page.evaluate(async () => {
    const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
    const answers = [];
    for (const item of document.querySelectorAll('#pictures li')) {
      const answer = { name: item.querySelector('.name').textContent };
      const link = item.querySelector('a[download]');
      if (link) {
        const bytes = await (await fetch(link.href)).arrayBuffer();
        answer.sha = hex(await crypto.subtle.digest('SHA-256', bytes));
        answer.download = link.download;
      } else {
        answer.error = item.querySelector('.error').textContent;
      }
      answers.push(answer);
    }
    return answers;
  });
}

before(async () => {
  fs.mkdirSync(pictures);
  execFileSync(path.join(native, 'make_corpus'), [pictures], { stdio: 'ignore' });
  writeDamaged();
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

// Whether the native tool decodes HEIF and AVIF with the page's libheif.
const sameLibheif = process.env.BANDFOCUS_NATIVE_LIBHEIF === process.env.BANDFOCUS_PAGE_LIBHEIF;
// The page has no JPEG XL decoder (no libjxl is built for it): a JPEG XL
// picture gives the message of a picture that cannot be loaded there.
const jpegXl = (name) => {
  const lead = fs.readFileSync(path.join(pictures, name)).subarray(0, 12);
  return (lead[0] === 0xff && lead[1] === 0x0a) || lead.toString('latin1', 4, 8) === 'JXL ';
};
const isoMedia = (name) => fs.readFileSync(path.join(pictures, name)).subarray(4, 8).toString('latin1') === 'ftyp';

test("every picture gives the command line's bytes or its message, on this origin only", async (t) => {
  const names = fs.readdirSync(pictures).sort();
  const { context, page } = await openPage();
  const elsewhere = [];
  context.on('request', (request) => {
    if (new URL(request.url()).origin !== server.url.replace(/\/$/, '')) elsewhere.push(request.url());
  });
  const answers = await runPictures(page, names);
  assert.equal(answers.length, names.length);
  const mismatches = [];
  for (const answer of answers) {
    let expected = nativeAnswer(answer.name);
    let got = answer.sha ? { sha: answer.sha } : { error: answer.error };
    if (!sameLibheif && isoMedia(answer.name) && expected.sha && got.sha) {
      // Another libheif's decoding: a result is all that can be asked.
      t.diagnostic(`${answer.name}: decoded by libheif ${process.env.BANDFOCUS_PAGE_LIBHEIF}, ` +
        `the tool's is ${process.env.BANDFOCUS_NATIVE_LIBHEIF}; bytes not compared`);
      got = expected;
    }
    if (jpegXl(answer.name)) expected = { error: 'Error: cannot load image file.' };
    if (JSON.stringify(got) !== JSON.stringify(expected)) mismatches.push({ name: answer.name, got, expected });
    if (answer.sha) assert.equal(answer.download, answer.name + '.tiltshift.jpg');
  }
  assert.deepEqual(mismatches, []);
  assert.ok(answers.some((answer) => answer.error), 'some damaged file gave a message');
  // The content security policy refuses any other origin.
  const refused = await page.evaluate(() =>
    fetch('http://127.0.0.2:9/').then(() => false, () => true),
  );
  assert.ok(refused);
  assert.deepEqual(elsewhere, []);
  await context.close();
});

test('once loaded, the page works offline', async () => {
  const { context, page } = await openPage();
  await page.evaluate(() => navigator.serviceWorker.ready);
  await context.setOffline(true);
  await server.refuse(true);
  try {
    await page.reload();
    const [answer] = await runPictures(page, ['colour.jpg']);
    assert.equal(answer.sha, nativeAnswer('colour.jpg').sha);
  } finally {
    await server.refuse(false);
    await context.close();
  }
});

test('"download all" gives a zip of every result under its name', async () => {
  const { context, page } = await openPage({ acceptDownloads: true });
  const names = ['colour.jpg', 'colour.png', 'colour.jpg'];
  const answers = await runPictures(page, names);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#all')]);
  const entries = unzipSync(fs.readFileSync(await download.path()));
  assert.deepEqual(Object.keys(entries).sort(), [
    'colour.jpg (2).tiltshift.jpg',
    'colour.jpg.tiltshift.jpg',
    'colour.png.tiltshift.jpg',
  ]);
  for (const [name, bytes] of Object.entries(entries)) {
    const source = name.replace(' (2)', '').replace(/\.tiltshift\.jpg$/, '');
    assert.equal(sha256(bytes), nativeAnswer(source).sha, name);
  }
  assert.equal(answers.filter((answer) => answer.sha).length, 3);
  await context.close();
});
