// The page's worker tells how far a picture has got, in Debian's chromium
// driven by playwright-core, the page served by a plain static server on
// 127.0.0.1: shares of the rows that only grow, up to 1 before the result,
// which is the command line's; a damaged file's message after shares that
// never got there.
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
// one, with the core module compiled: the shares it told, then its answer.
async function throughWorker(file) {
  const data = fs.readFileSync(file).toString('base64');
  return page.evaluate(
    async ({ name, data }) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const module = await WebAssembly.compileStreaming(fetch('bandfocus-core.wasm'));
      const worker = new Worker('worker.js');
      const progress = [];
      const answer = await new Promise((resolve) => {
        worker.onmessage = (event) => {
          if ('progress' in event.data) progress.push(event.data.progress);
          else resolve(event.data);
        };
        worker.postMessage({ file: new File([bytes], name), kind: 'core', module });
      });
      worker.terminate();
      if (answer.error) return { progress, answer: { error: answer.error } };
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', answer.bytes));
      const sha = [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join('');
      return { progress, answer: { sha } };
    },
    { name: path.basename(file), data },
  );
}

before(async () => {
  server = await serveStatic(site);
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
  fs.rmSync(work, { recursive: true, force: true });
});

// 3242 rows: the module's writes of 32 rows are each under a hundredth of
// them, so the worker leaves some out, and the last before the end is
// within a hundredth of 1, so that 1 is posted only because it is the end.
test('a tall picture tells its rows as they go, up to 1 before the result', async () => {
  const file = path.join(work, 'tall.jpg');
  execFileSync(path.join(native, 'make_sample'), [file, '240', '3242']);
  const { progress, answer } = await throughWorker(file);
  assert.deepEqual(answer, nativeAnswer(file));
  assert.ok(progress.length > 1 && progress.length < 101, `${progress.length} shares told`);
  progress.forEach((share, i) => {
    assert.ok(share > (i > 0 ? progress[i - 1] : 0) && share <= 1, `share ${i}: ${progress.join(', ')}`);
  });
  // A share only when it moved by a hundredth, the last one aside.
  progress.slice(1, -1).forEach((share, i) => assert.ok(share - progress[i] >= 0.01, progress.join(', ')));
  assert.equal(progress.at(-1), 1);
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
