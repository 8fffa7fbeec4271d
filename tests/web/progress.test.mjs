// The page's worker tells how far a picture has got, in Debian's chromium
// driven by playwright-core, the page served by a plain static server on
// 127.0.0.1 (cross-origin isolated): shares of the rows that only grow, up
// to 1 before the result, which is the command line's, with threads or
// none; a damaged file's message after shares that never got there. A
// threaded module's pool of workers ends with each picture, a moment
// later only the pool of the next instance, made ahead, lives, and a pool
// too small for the threads asked is a run on fewer. A page whose workers
// block for good once they have run a picture with threads still gives
// every picture, a stuck one run again without threads.
//
//   node progress.test.mjs    with BANDFOCUS_SITE (the built site),
//                             BANDFOCUS_NATIVE (the native build folder),
//                             BANDFOCUS_NODE_MODULES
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

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bandfocus-progress-'));
let server;
let blockingServer;
let browser;
let page;

// What the command line makes of the picture at `file`: the result's
// digest, or its message.
function nativeAnswer(file) {
  const dir = fs.mkdtempSync(path.join(work, 'native-'));
  const name = path.basename(file);
  fs.copyFileSync(file, path.join(dir, name));
  let out;
  try {
    out = execFileSync(path.join(native, 'bandfocus'), [name], {
      cwd: dir,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch (failure) {
    out = failure.stdout;
  }
  const result = path.join(dir, name + '.tiltshift.jpg');
  if (fs.existsSync(result)) return { sha: createHash('sha256').update(fs.readFileSync(result)).digest('hex') };
  return { error: out.trim().split('\n').pop() };
}

// The picture at `file` through a worker of its own, as the page hands it
// one, with the core module compiled (the threaded one, on `threads`
// threads, for `mode` threaded): the shares it told, then its answer. The
// worker is the probe (threads_probe.js) around the page's, which then
// tells how many workers of its own still live; with `pool`, a threaded
// module has a pool of that many, whatever the threads.
async function throughWorker(file, { mode = 'plain', threads = 1, pool = 0 } = {}) {
  const data = fs.readFileSync(file).toString('base64');
  return page.evaluate(
    async ({ name, data, threaded, threads, pool }) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const wasm = threaded ? 'bandfocus-core-threads.wasm' : 'bandfocus-core.wasm';
      const module = await WebAssembly.compileStreaming(fetch(wasm));
      const worker = new Worker('threads_probe.js');
      const progress = [];
      const next = () => new Promise((resolve) => {
        worker.onmessage = (event) => {
          if ('progress' in event.data) progress.push(event.data.progress);
          else if (!('started' in event.data)) resolve(event.data);
        };
      });
      const answered = next();
      worker.postMessage({ file: new File([bytes], name), kind: 'core', module, threaded, threads, pool });
      const answer = await answered;
      const count = async () => {
        const counted = next();
        worker.postMessage({ live: true });
        return (await counted).live;
      };
      const live = answer.liveAtAnswer;
      // The instance made ahead comes once the worker has been idle a
      // moment: its pool is then all that lives.
      let ahead = 0;
      for (const end = Date.now() + 10000; threaded && ahead === 0 && Date.now() < end; ) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        ahead = await count();
      }
      worker.terminate();
      if (answer.error) return { progress, live, ahead, answer: { error: answer.error } };
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', answer.bytes));
      const sha = [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join('');
      return { progress, live, ahead, answer: { sha } };
    },
    { name: path.basename(file), data, threaded: mode === 'threaded', threads, pool },
  );
}

before(async () => {
  // The page's files and the probe, isolated so that workers may share
  // memory: the plain module runs there as anywhere.
  const served = path.join(work, 'site');
  fs.cpSync(site, served, { recursive: true });
  fs.copyFileSync(new URL('threads_probe.js', import.meta.url), path.join(served, 'threads_probe.js'));
  server = await serveStatic(served, { isolated: true });
  // The page again, its workers the blocking one (blocking_worker.js).
  const blocking = path.join(work, 'blocking');
  fs.cpSync(site, blocking, { recursive: true });
  fs.renameSync(path.join(blocking, 'worker.js'), path.join(blocking, 'page_worker.js'));
  fs.copyFileSync(new URL('blocking_worker.js', import.meta.url), path.join(blocking, 'worker.js'));
  blockingServer = await serveStatic(blocking, { isolated: true });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // Root (CI's containers) cannot have chromium's sandbox.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  page = await browser.newPage();
  await page.goto(server.url);
});

after(async () => {
  await browser?.close();
  await server?.close();
  await blockingServer?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// 3242 rows: the module's writes of 32 rows are each under a hundredth of
// them, so the worker leaves some out, and the last before the end is
// within a hundredth of 1, so that 1 is posted only because it is the end.
// 1.3 MP: with threads, helpers hand rows to the encoder too, whose counts
// reach the worker through the module's main thread.
for (const [mode, threads] of [['plain', 1], ['threaded', 4]]) {
  test(`a tall picture tells its rows as they go, up to 1 before the result (${mode})`, async () => {
    const file = path.join(work, 'tall.jpg');
    execFileSync(path.join(native, 'make_sample'), [file, '400', '3242']);
    const { progress, answer } = await throughWorker(file, { mode, threads });
    assert.deepEqual(answer, nativeAnswer(file));
    assert.ok(progress.length > 1 && progress.length < 101, `${progress.length} shares told`);
    progress.forEach((share, i) => {
      assert.ok(share > (i > 0 ? progress[i - 1] : 0) && share <= 1, `share ${i}: ${progress.join(', ')}`);
    });
    // A share only when it moved by a hundredth, the last one aside.
    progress.slice(1, -1).forEach((share, i) => assert.ok(share - progress[i] >= 0.01, progress.join(', ')));
    assert.equal(progress.at(-1), 1);
  });
}

// A threaded module's pool is made with its instance and ended with it,
// whether the picture is done or fails; a moment later the pool of the
// instance made ahead for the next picture lives, as many as the threads
// asked. A pool smaller than the threads asked (a thread beyond it cannot
// start) is a run on fewer, with the same bytes, never one waiting for a
// worker.
test('a threaded run ends its pool, and runs on fewer threads than asked if it must', async () => {
  const file = path.join(work, 'large.jpg');
  execFileSync(path.join(native, 'make_sample'), [file, '2400', '1600']);
  const whole = path.join(work, 'large.png');
  execFileSync(path.join(native, 'make_sample'), [whole, '2400', '1600']);
  const damaged = path.join(work, 'damaged.png');
  const bytes = fs.readFileSync(whole);
  fs.writeFileSync(damaged, bytes.subarray(0, Math.floor(bytes.length / 2)));
  const cases = [
    { file, threads: 4, pool: 0 },
    { file, threads: 4, pool: 1 },
    { file, threads: 3, pool: 2 },
    { file: damaged, threads: 4, pool: 0 },
  ];
  for (const { file: picture, threads, pool } of cases) {
    const { answer, live, ahead } = await throughWorker(picture, { mode: 'threaded', threads, pool });
    const label = `${path.basename(picture)}, ${threads} threads, pool ${pool || threads}`;
    assert.deepEqual(answer, nativeAnswer(picture), label);
    assert.equal(live, 0, `${label}: workers left`);
    assert.equal(ahead, pool || threads, `${label}: the next instance's pool`);
  }
});

test('a damaged picture ends with its message, its shares short of 1', async () => {
  const whole = path.join(work, 'whole.png');
  execFileSync(path.join(native, 'make_sample'), [whole, '200', '800']);
  const file = path.join(work, 'half.png');
  const bytes = fs.readFileSync(whole);
  fs.writeFileSync(file, bytes.subarray(0, Math.floor(bytes.length / 2)));
  const { progress, answer } = await throughWorker(file);
  const expected = nativeAnswer(file);
  assert.ok(expected.error, 'the command line refuses it');
  assert.deepEqual(answer, expected);
  assert.ok(progress.length > 0, 'some rows were written before the damage');
  assert.ok(progress.every((share) => share < 1), progress.join(', '));
});

// The page's warm-up leaves its worker blocked: the first picture, given
// to it, is taken to be stuck after 5 s and run again without threads.
// The second went to a worker of its own, blocked as soon as it was done:
// the picture run again must not wait for that idle worker.
test('a page whose workers block for good still gives every picture', async () => {
  const names = ['first.jpg', 'second.jpg'];
  for (const [i, name] of names.entries()) {
    execFileSync(path.join(native, 'make_sample'), [path.join(work, name), String(320 + 16 * i), '240']);
  }
  const context = await browser.newContext();
  try {
    const blocked = await context.newPage();
    await blocked.goto(blockingServer.url);
    await blocked.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await blocked.setInputFiles('#files', names.map((name) => path.join(work, name)));
    await blocked.waitForFunction(
      (count) => {
        const items = [...document.querySelectorAll('#pictures li')];
        return items.length === count && items.every((item) => !item.querySelector('progress'));
      },
      names.length,
      { timeout: 30000 },
    );
    const answers = await blocked.evaluate(async () => {
      const found = {};
      for (const item of document.querySelectorAll('#pictures li')) {
        const link = item.querySelector('a[download]');
        const bytes = link ? await (await fetch(link.href)).arrayBuffer() : null;
        const digest = bytes && new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        found[item.querySelector('.name').textContent] = {
          sha: digest && [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join(''),
          restarted: item.dataset.restarted === 'true',
        };
      }
      return found;
    });
    for (const name of names) assert.equal(answers[name]?.sha, nativeAnswer(path.join(work, name)).sha, name);
    assert.deepEqual(names.map((name) => answers[name].restarted).sort(), [false, true]);
  } finally {
    await context.close();
  }
});
