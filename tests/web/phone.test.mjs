// The page at a phone's width in Debian's chromium, driven by
// playwright-core, served by a plain static server on 127.0.0.1: nothing
// wider than the screen, and the keyboard reaches everything.
//
//   node phone.test.mjs       with BANDFOCUS_SITE (the built site),
//                             BANDFOCUS_NATIVE (the native build folder),
//                             BANDFOCUS_NODE_MODULES, BANDFOCUS_SCREENSHOT
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bandfocus-phone-'));
const pictures = path.join(work, 'pictures');
let server;
let browser;

// Chooses `names` and waits until each has its link or its message.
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
}

before(async () => {
  fs.mkdirSync(pictures);
  execFileSync(path.join(native, 'make_corpus'), [pictures], { stdio: 'ignore' });
  fs.writeFileSync(path.join(pictures, 'notes.txt'), 'not a picture\n');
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

test("at a phone's width, by keyboard alone", async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true });
  const page = await context.newPage();
  await page.goto(server.url);
  // Everything labelled, nothing wider than the screen.
  assert.equal(await page.locator('#files').evaluate((input) => input.labels.length), 1);
  fs.copyFileSync(new URL('../../sample/town.jpg', import.meta.url), path.join(pictures, 'town.jpg'));
  await runPictures(page, ['town.jpg', 'deep-alpha.heic', 'notes.txt']);
  const width = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(width[0] <= width[1], `page ${width[0]} px wide on a ${width[1]} px screen`);
  // Tab reaches the chooser first, then each link and the zip button.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'files');
  const reached = [];
  for (let i = 0; i < 8; i += 1) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => document.activeElement.id || document.activeElement.download || ''));
  }
  assert.ok(reached.includes('town.jpg.tiltshift.jpg'), reached.join(', '));
  assert.ok(reached.includes('all'), reached.join(', '));
  if (process.env.BANDFOCUS_SCREENSHOT) {
    await page.screenshot({ path: process.env.BANDFOCUS_SCREENSHOT, fullPage: true });
  }
  await context.close();
});
