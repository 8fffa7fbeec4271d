// bench/web.sh's measurements: node bench/web_bench.mjs ENGINE ROUNDS plain|isolated JPEG...
// (ENGINE chromium, firefox or webkit: tests/web/engines.mjs; isolated: the
// server sends the headers for cross-origin isolation, and the page runs
// its threaded modules)
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { launch } from '../tests/web/engines.mjs';
import { serveStatic } from '../tests/web/static_server.mjs';

const [engineName, rounds, isolation, ...pictures] = process.argv.slice(2);
const site = process.env.BANDFOCUS_SITE;
const native = path.join(process.env.BANDFOCUS_NATIVE, 'bandfocus');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const mb = (bytes) => (bytes / 1048576).toFixed(1);

// The first core this process may run on (0 on a machine of its own).
const core = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\d+)/m)[1];

// The native tool on one core: seconds, and its result's digest.
function runNative(picture) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bandfocus-bench-'));
  const copy = path.join(dir, path.basename(picture));
  fs.symlinkSync(picture, copy);
  const started = process.hrtime.bigint();
  execFileSync('taskset', ['-c', core, native, copy], { stdio: 'ignore' });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const sha = sha256(fs.readFileSync(copy + '.tiltshift.jpg'));
  fs.rmSync(dir, { recursive: true });
  return { seconds, sha };
}

// The `count`th picture of the page, once it is done: seconds from
// choosing it, the memory its module grew to, its result's digest. It is
// chosen a second after the page is ready or the last one done, as a
// person would choose it: a worker makes its next threaded instance once
// idle a moment.
const personsPause = 1000;

async function nextResult(page, picture, count) {
  await new Promise((resolve) => setTimeout(resolve, personsPause));
  await page.choose([picture]);
  await page.waitFor(
    (n) => document.querySelectorAll('#pictures li a[download], #pictures li .error').length >= n,
    count,
    900000,
  );
  const answer = await page.evaluate(async () => {
    const failure = document.querySelector('#pictures li .error');
    if (failure) return { error: failure.textContent };
    const links = document.querySelectorAll('#pictures li a[download]');
    const link = links[links.length - 1];
    const item = link.closest('li');
    const bytes = await (await fetch(link.href)).arrayBuffer();
    const digest = await crypto.subtle.digest('SHA-256', bytes);
    return {
      threaded: document.documentElement.dataset.threads === 'true',
      cores: navigator.hardwareConcurrency,
      seconds: Number(item.dataset.milliseconds) / 1000,
      memory: Number(item.dataset.memory),
      sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join(''),
    };
  });
  if (answer.error) throw new Error(`${picture}: ${answer.error}`);
  return answer;
}

// The page ready, as it is by the time a person has chosen a picture: its
// core module compiled and warmed up on a small picture of its own.
const ready = (page) => page.waitFor(() => document.documentElement.dataset.ready === 'true', undefined, 60000);

// A fresh profile's first picture (cold: the module compiled and warmed
// up while the page loaded, then a photo through it for the first time),
// the same picture again in that page (warm), and the first after a
// reload (again: the browser's cached code, where it keeps some).
async function runPage(engine, url, picture) {
  const page = await engine.open(url);
  await ready(page);
  const cold = await nextResult(page, picture, 1);
  const warm = await nextResult(page, picture, 2);
  await page.reload();
  await ready(page);
  const again = await nextResult(page, picture, 1);
  await page.close();
  return { cold, warm, again };
}

const server = await serveStatic(site, { isolated: isolation === 'isolated' });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bandfocus-bench-engine-'));
const engine = await launch(engineName, { nodeModules: process.env.BANDFOCUS_NODE_MODULES, work });
console.log(`native: ${execFileSync(native).toString().split('\n')[0]} on one core; page: ${engineName}, ${isolation}`);
console.log('picture   native s   cold s  ratio   warm s  ratio  again s  ratio   memory MiB   same bytes');
const phases = ['cold', 'warm', 'again'];
for (const picture of pictures) {
  const nativeRuns = [];
  const pageRuns = [];
  runNative(picture);
  for (let i = 0; i < Number(rounds); i += 1) {
    nativeRuns.push(runNative(picture));
    pageRuns.push(await runPage(engine, server.url, picture));
  }
  const n = median(nativeRuns.map((run) => run.seconds));
  const columns = phases.map((phase) => {
    const p = median(pageRuns.map((run) => run[phase].seconds));
    return `${p.toFixed(2).padStart(8)} ${(p / n).toFixed(2).padStart(6)}`;
  });
  const all = pageRuns.flatMap((run) => phases.map((phase) => run[phase]));
  const same = all.every((run) => run.sha === nativeRuns[0].sha);
  const memory = Math.max(...all.map((run) => run.memory));
  const threads = all.every((run) => run.threaded) ? `threads, ${all[0].cores} cores` : 'one thread';
  console.log(
    `${path.basename(picture).padEnd(9)} ${n.toFixed(2).padStart(8)} ${columns.join(' ')} ` +
      `${mb(memory).padStart(12)}   ${same ? 'yes' : 'NO'}   (${threads})`,
  );
}
await engine.close();
await server.close();
fs.rmSync(work, { recursive: true, force: true });

// A first visit: the page, its script, style, zip library, manifest and
// icon, the worker and the core module; once the page has loaded, the
// service worker stores the other modules too.
const gz = (name) => gzipSync(fs.readFileSync(path.join(site, name)), { level: 9 }).length;
const kib = (bytes) => `${(bytes / 1024).toFixed(0)} KiB gzip`;
const first = ['index.html', 'app.js', 'style.css', 'fflate.js', 'manifest.webmanifest', 'icon-192.png', 'sw.js',
  'worker.js', 'bandfocus-core.js', 'bandfocus-core.wasm'];
console.log(`first visit: ${kib(first.reduce((sum, name) => sum + gz(name), 0))} (${first.join(', ')})`);
// (The threads' own script only where emscripten still writes one.)
const module = (kind, ends) => ends
  .map((end) => `bandfocus-${kind}.${end}`)
  .filter((name) => fs.existsSync(path.join(site, name)))
  .reduce((sum, name) => sum + gz(name), 0);
console.log('stored by the service worker after the page\'s load:');
for (const kind of ['heif', 'jxl']) console.log(`  ${kind} module: ${kib(module(kind, ['js', 'wasm']))}`);
for (const kind of ['core', 'heif', 'jxl']) {
  console.log(`  ${kind} module with threads, used once isolated: ${kib(module(`${kind}-threads`, ['js', 'wasm', 'worker.js']))}`);
}
