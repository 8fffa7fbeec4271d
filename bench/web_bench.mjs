// bench/web.sh's measurements: node bench/web_bench.mjs ROUNDS JPEG...
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { serveStatic } from '../tests/web/static_server.mjs';

const [rounds, ...pictures] = process.argv.slice(2);
const site = process.env.BANDFOCUS_SITE;
const native = path.join(process.env.BANDFOCUS_NATIVE, 'bandfocus');
const require = createRequire(path.join(process.env.BANDFOCUS_NODE_MODULES, 'index.js'));
const { chromium } = require('playwright-core');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const mb = (bytes) => (bytes / 1048576).toFixed(1);

// The native tool on one core: seconds, and its result's digest.
function runNative(picture) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bandfocus-bench-'));
  const copy = path.join(dir, path.basename(picture));
  fs.symlinkSync(picture, copy);
  const started = process.hrtime.bigint();
  execFileSync('taskset', ['-c', '0', native, copy], { stdio: 'ignore' });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const sha = sha256(fs.readFileSync(copy + '.tiltshift.jpg'));
  fs.rmSync(dir, { recursive: true });
  return { seconds, sha };
}

async function runPage(browser, url, picture) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.setInputFiles('#files', picture);
  await page.waitForSelector('#pictures li a[download], #pictures li .error', { timeout: 900000 });
  const answer = await page.evaluate(async () => {
    const item = document.querySelector('#pictures li');
    const link = item.querySelector('a[download]');
    if (!link) return { error: item.textContent };
    const bytes = await (await fetch(link.href)).arrayBuffer();
    const digest = await crypto.subtle.digest('SHA-256', bytes);
    return {
      milliseconds: Number(item.dataset.milliseconds),
      memory: Number(item.dataset.memory),
      sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join(''),
    };
  });
  await page.close();
  if (answer.error) throw new Error(`${picture}: ${answer.error}`);
  return answer;
}

const server = await serveStatic(site);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: process.getuid() === 0 ? ['--no-sandbox'] : [],
});
console.log(`native: ${execFileSync(native).toString().split('\n')[0]} on one core; page: headless chromium`);
console.log('picture   native s   page s   ratio   page memory MiB   same bytes');
for (const picture of pictures) {
  const nativeRuns = [];
  const pageRuns = [];
  runNative(picture);
  for (let i = 0; i < Number(rounds); i += 1) {
    nativeRuns.push(runNative(picture));
    pageRuns.push(await runPage(browser, server.url, picture));
  }
  const n = median(nativeRuns.map((run) => run.seconds));
  const p = median(pageRuns.map((run) => run.milliseconds)) / 1000;
  const same = pageRuns.every((run) => run.sha === nativeRuns[0].sha);
  const memory = Math.max(...pageRuns.map((run) => run.memory));
  console.log(
    `${path.basename(picture).padEnd(9)} ${n.toFixed(2).padStart(8)} ${p.toFixed(2).padStart(8)} ` +
      `${(p / n).toFixed(2).padStart(7)} ${mb(memory).padStart(17)}   ${same ? 'yes' : 'NO'}`,
  );
}
await browser.close();
await server.close();

// A first visit: the page, its script, style and zip library, the worker and
// the core module (the service worker keeps them); the HEIF module comes with
// the first HEIF or AVIF picture.
const gz = (name) => gzipSync(fs.readFileSync(path.join(site, name)), { level: 9 }).length;
const first = ['index.html', 'app.js', 'style.css', 'fflate.js', 'sw.js', 'worker.js', 'bandfocus-core.js',
  'bandfocus-core.wasm'];
const total = first.reduce((sum, name) => sum + gz(name), 0);
const heif = gz('bandfocus-heif.js') + gz('bandfocus-heif.wasm');
console.log(`first visit: ${(total / 1024).toFixed(0)} KiB gzip (${first.join(', ')})`);
console.log(`HEIF module, with the first HEIF or AVIF picture: ${(heif / 1024).toFixed(0)} KiB gzip`);
