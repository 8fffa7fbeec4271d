// The web page in Debian's three engines (tests/web/engines.mjs: chromium,
// firefox-esr, WebKitGTK's MiniBrowser), served by a plain static server
// on 127.0.0.1: every picture of the fuzzer's corpus (each decoder's
// paths), JPEG XL pictures made by cjxl and a few damaged ones give the
// command line's bytes or its message; nothing goes to another origin;
// after a first visit of several pictures the page works offline; the zip
// holds every result. Where the native tool's libheif or libjxl is another
// release than the page's (BANDFOCUS_NATIVE_LIBHEIF, BANDFOCUS_PAGE_LIBHEIF,
// BANDFOCUS_NATIVE_LIBJXL, BANDFOCUS_PAGE_LIBJXL), a HEIF, AVIF or JPEG XL
// picture need only give a result. The command line runs once a picture,
// for all engines.
//
//   node page.test.mjs        with BANDFOCUS_SITE (the built site),
//                             BANDFOCUS_NATIVE (the native build folder),
//                             BANDFOCUS_NODE_MODULES, and BANDFOCUS_ENGINES
//                             (some of "chromium firefox webkit", all by
//                             default)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test as nodeTest } from 'node:test';
import { engineNames, launch } from './engines.mjs';
import { serveStatic } from './static_server.mjs';

const site = process.env.BANDFOCUS_SITE;
const native = process.env.BANDFOCUS_NATIVE;
const require = createRequire(path.join(process.env.BANDFOCUS_NODE_MODULES, 'index.js'));
const { unzipSync } = require('fflate');
const asked = (process.env.BANDFOCUS_ENGINES || '').split(/[\s,]+/).filter(Boolean);
const engines = asked.length > 0 ? asked : engineNames;
for (const name of engines) assert.ok(engineNames.includes(name), `no engine "${name}": ${engineNames.join(', ')}`);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bandfocus-web-'));
// Gone however node ends, a signal's exit included (engines.mjs).
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const pictures = path.join(work, 'pictures');
let server;
const large = ['large.jpg', 'large.png', 'large.tiff'];
// The same files with the headers that isolate the page from its first
// load, as a host that sends them.
let isolatedServer;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// What the command line makes of `name`: the result's digest, or its
// message; worked out once. With `portable`, libjxl's highway runs its
// portable target in the tool (tests/hwy_portable.cpp), whose arithmetic
// the page's WebAssembly shares.
const nativeAnswers = new Map();
function nativeAnswer(name, portable = false) {
  const key = `${portable} ${name}`;
  if (!nativeAnswers.has(key)) nativeAnswers.set(key, runNative(name, portable));
  return nativeAnswers.get(key);
}

function runNative(name, portable) {
  const dir = fs.mkdtempSync(path.join(work, 'native-'));
  fs.copyFileSync(path.join(pictures, name), path.join(dir, name));
  const env = portable ? { ...process.env, LD_PRELOAD: path.join(native, 'libhwy_portable.so') } : process.env;
  let out;
  try {
    out = execFileSync(path.join(native, 'bandfocus'), [name], { cwd: dir, encoding: 'utf8', env });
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

// Chooses `names` and waits until each has its link or its message; then
// each one's {name, sha | error, download}, by name: the list's order is
// the page's to choose.
async function runPictures(page, names) {
  await page.choose(names.map((name) => path.join(pictures, name)));
  await page.waitFor(
    (count) => {
      const items = [...document.querySelectorAll('#pictures li')];
      return items.length >= count && items.every((item) => !item.querySelector('progress'));
    },
    names.length,
    600000,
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

// JPEG XL as photo editors export it, by cjxl, beside the corpus's small
// ones: a photo (make_sample's town) lossy (VarDCT), lossless and as its
// JPEG recompressed, and the corpus's 16-bit PNG and PNG with alpha lossy
// and lossless. Lossy ones are named so.
const cjxlMade = [
  ['town.jpg', 'town-lossy.jxl', ['--lossless_jpeg=0', '-d', '1']],
  ['town.jpg', 'town-lossless.jxl', ['--lossless_jpeg=0', '-d', '0']],
  ['town.jpg', 'town-recompressed-lossy.jxl', []],
  ['deep.png', 'deep-png-lossy.jxl', ['-d', '1']],
  ['alpha.png', 'alpha-png-lossy.jxl', ['-d', '1']],
  ['alpha.png', 'alpha-png-lossless.jxl', ['-d', '0']],
];

function writeJpegXl() {
  const town = path.join(work, 'town.jpg');
  execFileSync(path.join(native, 'make_sample'), [town, '640', '480']);
  for (const [from, to, options] of cjxlMade) {
    const source = from === 'town.jpg' ? town : path.join(pictures, from);
    execFileSync('cjxl', [source, path.join(pictures, to), ...options], { stdio: 'ignore' });
  }
}

before(async () => {
  fs.mkdirSync(pictures);
  execFileSync(path.join(native, 'make_corpus'), [pictures], { stdio: 'ignore' });
  writeDamaged();
  writeJpegXl();
  // Pictures of 3.8 MP, worth three helpers each (not of the corpus).
  for (const name of large) execFileSync(path.join(native, 'make_sample'), [path.join(pictures, name), '2400', '1600']);
  server = await serveStatic(site);
  isolatedServer = await serveStatic(site, { isolated: true });
});

after(async () => {
  await server?.close();
  await isolatedServer?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// Whether the page is cross-origin isolated, and whether it runs the
// threaded modules: where it is and SharedArrayBuffer is defined, which
// WebKitGTK leaves out even then (`shared`).
async function isolation(page) {
  const found = await page.evaluate(() => ({
    isolated: self.crossOriginIsolated === true,
    shared: typeof SharedArrayBuffer === 'function',
    threads: document.documentElement.dataset.threads === 'true',
  }));
  assert.equal(found.threads, found.isolated && found.shared, JSON.stringify(found));
  return found;
}

// The page isolated as `isolated` says, with threads wherever the engine
// shares memory; which it does not is told.
async function expectIsolation(t, page, isolated) {
  const found = await isolation(page);
  assert.equal(found.isolated, isolated);
  if (isolated && !found.shared) t.diagnostic('isolated, but no SharedArrayBuffer here: no threads');
  return found;
}

// Whether the native tool decodes HEIF and AVIF, and JPEG XL, with the
// page's libheif and libjxl.
const sameLibheif = process.env.BANDFOCUS_NATIVE_LIBHEIF === process.env.BANDFOCUS_PAGE_LIBHEIF;
const sameLibjxl = process.env.BANDFOCUS_NATIVE_LIBJXL === process.env.BANDFOCUS_PAGE_LIBJXL;
const jpegXl = (name) => {
  const lead = fs.readFileSync(path.join(pictures, name)).subarray(0, 12);
  return (lead[0] === 0xff && lead[1] === 0x0a) || lead.toString('latin1', 4, 8) === 'JXL ';
};
const isoMedia = (name) => fs.readFileSync(path.join(pictures, name)).subarray(4, 8).toString('latin1') === 'ftyp';

// A lossy JPEG XL: its floats, and so the tool's bytes, are those of the
// processor's highway target (FMA and approximate reciprocals on most),
// which the page's WebAssembly cannot have. The page gives the tool's bytes
// on highway's portable target; a lossless one's are the same on every
// target.
const lossyJpegXl = (name) => /lossy|turned|animation|display-p3/.test(name);

// What an answer of the page lacks against the command line's: null when
// nothing.
function mismatch(t, answer) {
  const got = answer.sha ? { sha: answer.sha } : { error: answer.error };
  if (answer.sha && answer.download !== answer.name + '.tiltshift.jpg') {
    return { name: answer.name, got: answer.download, expected: answer.name + '.tiltshift.jpg' };
  }
  const expected = nativeAnswer(answer.name, jpegXl(answer.name) && lossyJpegXl(answer.name));
  const other = isoMedia(answer.name) ? !sameLibheif && 'libheif' : jpegXl(answer.name) && !sameLibjxl && 'libjxl';
  if (other && expected.sha && got.sha) {
    // Another release's decoding: a result is all that can be asked.
    const releases = other === 'libheif'
      ? [process.env.BANDFOCUS_PAGE_LIBHEIF, process.env.BANDFOCUS_NATIVE_LIBHEIF]
      : [process.env.BANDFOCUS_PAGE_LIBJXL, process.env.BANDFOCUS_NATIVE_LIBJXL];
    t.diagnostic(`${answer.name}: decoded by ${other} ${releases[0]}, the tool's is ${releases[1]}; ` +
      'bytes not compared');
    return null;
  }
  return JSON.stringify(got) === JSON.stringify(expected) ? null : { name: answer.name, got, expected };
}

// A test run once more where MiniBrowser ended in its middle (engines.mjs:
// it has, now and then, on a busy machine), so that the browser's own end
// is told apart from the page's faults; any other failure stands.
function test(title, body) {
  return nodeTest(title, async (t) => {
    try {
      return await body(t);
    } catch (failure) {
      if (!failure?.browserGone) throw failure;
      t.diagnostic(`${failure.message}: the test once more`);
      return body(t);
    }
  });
}

for (const name of engines) {
  describe(name, () => {
    let engine;
    before(async () => {
      engine = await launch(name, { nodeModules: process.env.BANDFOCUS_NODE_MODULES, work });
    });
    after(async () => {
      await engine?.close();
    });

    for (const isolated of [false, true]) {
      const how = isolated ? 'isolated, with threads' : 'not isolated, without threads';
      test(`every picture gives the command line's bytes or its message, on this origin only (${how})`, async (t) => {
        const names = fs.readdirSync(pictures).filter((name) => !large.includes(name)).sort();
        const served = isolated ? isolatedServer : server;
        const page = await engine.open(served.url);
        try {
          await expectIsolation(t, page, isolated);
          const answers = await runPictures(page, names);
          assert.deepEqual(answers.map((answer) => answer.name).sort(), names);
          assert.deepEqual(answers.map((answer) => mismatch(t, answer)).filter(Boolean), []);
          assert.ok(answers.some((answer) => answer.error), 'some damaged file gave a message');
          assert.ok(answers.filter((answer) => jpegXl(answer.name)).every((answer) => answer.sha),
            'every JPEG XL gave a result');
          // What the page asked for, where the engine can list it (WebKitWebDriver
          // cannot): this origin's files only.
          const origin = served.url.replace(/\/$/, '');
          const elsewhere = page.requests?.filter((url) => new URL(url).origin !== origin);
          // The content security policy refuses any other origin.
          const refused = await page.evaluate(() => fetch('http://127.0.0.2:9/').then(() => false, () => true));
          assert.ok(refused);
          if (elsewhere) {
            assert.ok(page.requests.length > 0, 'the listing saw the page load');
            assert.deepEqual(elsewhere, []);
          }
        } finally {
          await page.close();
        }
      });
    }

    // Alone, a picture has every core the engine tells of; chosen
    // together, they share them out, one thread each at least.
    test('isolated, a picture alone runs on every core, pictures together share them', async (t) => {
      const page = await engine.open(isolatedServer.url);
      try {
        // Alone: after the page's own warm-up picture, as a person's first
        // picture would be.
        await page.waitFor(() => document.documentElement.dataset.ready === 'true', undefined, 60000);
        const { threads: threaded } = await expectIsolation(t, page, true);
        const cores = threaded ? await page.evaluate(() => navigator.hardwareConcurrency) : 1;
        const alone = await runPictures(page, ['large.jpg']);
        assert.deepEqual(alone.map((answer) => mismatch(t, answer)).filter(Boolean), []);
        const answers = await runPictures(page, large);
        assert.deepEqual(answers.map((answer) => mismatch(t, answer)).filter(Boolean), []);
        const threads = await page.evaluate(() =>
          [...document.querySelectorAll('#pictures li')].map((item) => Number(item.dataset.threads)));
        // Firefox now and then never starts a threaded instance, more so on
        // a busy machine: the page then runs the picture again on one
        // thread, and says so.
        const restarted = await page.evaluate(() =>
          [...document.querySelectorAll('#pictures li')].map((item) => item.dataset.restarted === 'true'));
        assert.equal(threads.length, 4);
        assert.equal(threads.filter((count) => count === cores).length >= 1 || restarted[0], true,
          `${cores} cores: ${threads}, restarted: ${restarted}`);
        const shared = threads.slice().sort((a, b) => a - b).slice(0, 3);
        assert.ok(shared.every((count) => count >= 1) && shared.reduce((a, b) => a + b) <= Math.max(cores, 3),
          `${cores} cores: ${threads}`);
      } finally {
        await page.close();
      }
    });

    test('after a first visit of several pictures, HEIC among them, the page works offline', async (t) => {
      // A fresh profile: the service worker installs while the first
      // pictures load two modules past it; the JPEG XL one only it fetches.
      const page = await engine.open(server.url);
      try {
        const first = ['plain.heic', 'colour.jpg', 'tiles.heic', 'colour.png', 'turned.heic', 'colour.tiff'];
        const answers = await runPictures(page, first);
        assert.deepEqual(answers.map((answer) => mismatch(t, answer)).filter(Boolean), []);
        // No JPEG XL came, so the page never asked for its module (the
        // service worker's install is not the page's).
        const fetched = await page.evaluate(() => performance.getEntriesByType('resource').map((entry) => entry.name));
        assert.ok(fetched.some((url) => url.endsWith('/bandfocus-heif.wasm')), JSON.stringify(fetched));
        assert.ok(!fetched.some((url) => url.includes('bandfocus-jxl')), JSON.stringify(fetched));
        await expectIsolation(t, page, false);
        await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
        await server.refuse(true);
        await page.offline(true);
        await page.reload();
        // The service worker's headers isolate the page from its second
        // load on, offline too: the threaded modules from its cache.
        await expectIsolation(t, page, true);
        // Chosen together, so that three workers start at once, each
        // needing its module from the service worker.
        const later = await runPictures(page, ['deep-alpha.heic', 'progressive.jpg', 'grey-alpha.jxl']);
        assert.deepEqual(later.map((answer) => answer.name).sort(),
          ['deep-alpha.heic', 'grey-alpha.jxl', 'progressive.jpg']);
        assert.ok(later.every((answer) => answer.sha), JSON.stringify(later));
        assert.deepEqual(later.map((answer) => mismatch(t, answer)).filter(Boolean), []);
      } finally {
        await server.refuse(false);
        await page.offline(false);
        await page.close();
      }
    });

    test('"download all" gives a zip of every result under its name', async () => {
      const page = await engine.open(server.url);
      try {
        const answers = await runPictures(page, ['colour.jpg', 'colour.png', 'colour.jpg']);
        assert.equal(answers.filter((answer) => answer.sha).length, 3);
        const entries = unzipSync(await page.download('#all'));
        assert.deepEqual(Object.keys(entries).sort(), [
          'colour.jpg (2).tiltshift.jpg',
          'colour.jpg.tiltshift.jpg',
          'colour.png.tiltshift.jpg',
        ]);
        for (const [entry, bytes] of Object.entries(entries)) {
          const source = entry.replace(' (2)', '').replace(/\.tiltshift\.jpg$/, '');
          assert.equal(sha256(bytes), nativeAnswer(source).sha, entry);
        }
      } finally {
        await page.close();
      }
    });
  });
}
