// The page's three engines behind the same few operations, for the tests
// and the bench: Debian's chromium through playwright-core, firefox-esr
// through puppeteer-core (WebDriver BiDi, headless) and WebKitGTK's
// MiniBrowser through selenium-webdriver and WebKitWebDriver, under an
// Xvfb of its own (MiniBrowser has no headless mode). Never a downloaded
// browser.
//
//   const engine = await launch('webkit', { nodeModules, work });
//   const page = await engine.open(url, { width, height });
//   await page.choose(paths);  await page.waitFor(fn, arg);
//   await page.evaluate(fn, arg);  await page.reload();  await page.close();
//   await engine.close();
//
// Every page is a fresh profile: no service worker, no cache, no storage.
// `page.requests` lists the URLs the page asked for, where the engine can
// tell (not WebKitWebDriver, which has no BiDi); `page.download(selector)`
// clicks and gives the downloaded file's bytes.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const engineNames = ['chromium', 'firefox', 'webkit'];

const root = process.getuid?.() === 0;
const poll = 250;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A downloaded file once whole: the browsers write a temporary one first.
async function downloaded(file, timeout = 60000) {
  for (const until = Date.now() + timeout; Date.now() < until; await sleep(poll)) {
    if (fs.existsSync(file)) {
      const size = fs.statSync(file).size;
      await sleep(poll);
      if (size > 0 && fs.statSync(file).size === size) return fs.readFileSync(file);
    }
  }
  throw new Error(`no download at ${file}`);
}

async function chromium({ require }) {
  const { chromium: type } = require('playwright-core');
  const browser = await type.launch({
    executablePath: '/usr/bin/chromium',
    // Root (CI's containers) cannot have chromium's sandbox.
    args: root ? ['--no-sandbox'] : [],
  });
  return {
    async open(url, { width = 1280, height = 720 } = {}) {
      const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true });
      const requests = [];
      context.on('request', (request) => requests.push(request.url()));
      const page = await context.newPage();
      await page.goto(url);
      return {
        requests,
        choose: (files) => page.setInputFiles('#files', files),
        waitFor: (fn, arg, timeout) => page.waitForFunction(fn, arg, { timeout, polling: poll }),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        // The emulated network gone too, beside the server's refusal.
        offline: (on) => context.setOffline(on),
        reload: () => page.reload(),
        async download(selector) {
          const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
          return fs.readFileSync(await download.path());
        },
        close: () => context.close(),
      };
    },
    close: () => browser.close(),
  };
}

async function firefox({ require, work }) {
  const puppeteer = require('puppeteer-core');
  const downloads = fs.mkdtempSync(path.join(work, 'firefox-downloads-'));
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    extraPrefsFirefox: {
      'browser.download.folderList': 2,
      'browser.download.dir': downloads,
      'browser.download.useDownloadDir': true,
      'browser.helperApps.neverAsk.saveToDisk': 'application/zip',
      // Firefox tells pages 16 cores whatever the affinity: as many workers
      // as processors, as chromium has, so CI's few are not overcommitted.
      'dom.maxHardwareConcurrency': os.availableParallelism(),
    },
  });
  return {
    async open(url, { width = 1280, height = 720 } = {}) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      const requests = [];
      page.on('request', (request) => requests.push(request.url()));
      // puppeteer sets the screen's orientation beside the viewport, a
      // command Firefox ESR 140 does not know; the viewport itself is set.
      await page.setViewport({ width, height }).catch((error) => {
        if (!String(error?.message).includes('setScreenOrientationOverride')) throw error;
      });
      await page.goto(url);
      return {
        requests,
        async choose(files) {
          const input = await page.$('#files');
          await input.uploadFile(...files);
        },
        // Polled here: puppeteer's own waiting builds a Function in the
        // page, which the page's content security policy refuses in Firefox
        // ESR 140.
        async waitFor(fn, arg, timeout) {
          for (const end = Date.now() + timeout; !(await page.evaluate(fn, arg)); ) {
            if (Date.now() > end) throw new Error(`not so after ${timeout} ms: ${fn}`);
            await new Promise((resolve) => setTimeout(resolve, poll));
          }
        },
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        offline: async () => {},
        reload: () => page.reload(),
        async download(selector) {
          await page.click(selector);
          return downloaded(path.join(downloads, 'tiltshift.zip'));
        },
        close: () => context.close(),
      };
    },
    close: () => browser.close(),
  };
}

// A child that is ended by its process id when the engine closes, or when
// node exits, by a signal too (whose default would leave them running).
const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}
function start(command, args, options) {
  const child = spawn(command, args, options);
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}
async function end(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const late = setTimeout(() => child.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(late);
}

// An X server on a display number it picks itself, free by its own test,
// answering once it is ready (-displayfd).
async function startXvfb() {
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  xvfb.stderr.on('data', (data) => (errors += data));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (data) => {
      text += data;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.once('exit', () => reject(new Error(`Xvfb ended: ${errors}`)));
  });
  return { xvfb, display };
}

const freePort = () =>
  new Promise((resolve, reject) => {
    const probe = net.createServer().once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

// Whether `url` answers 200 (node 18's fetch would warn that it is new).
const answers = (url) =>
  new Promise((resolve) => {
    http
      .get(url, (response) => {
        response.resume();
        resolve(response.statusCode === 200);
      })
      .on('error', () => resolve(false));
  });

// WebKitWebDriver on a free port; another program may take the port
// between the probe and the driver's bind, so a driver that ends before it
// answers is started again on another.
async function startDriver(env) {
  for (let attempt = 0; ; attempt += 1) {
    const port = await freePort();
    const driver = start('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let errors = '';
    driver.stderr.on('data', (data) => (errors += data));
    const url = `http://127.0.0.1:${port}`;
    for (const until = Date.now() + 20000; Date.now() < until && driver.exitCode === null; await sleep(100)) {
      if (await answers(`${url}/status`)) return { driver, url };
    }
    await endQuietly(driver);
    if (attempt === 2) throw new Error(`WebKitWebDriver did not start: ${errors}`);
  }
}
const endQuietly = (child) => end(child).catch(() => {});

// MiniBrowser as libwebkit2gtk-4.1 installs it, in the architecture's
// library folder.
function miniBrowser() {
  const files = execFileSync('dpkg', ['-L', 'libwebkit2gtk-4.1-0'], { encoding: 'utf8' }).split('\n');
  const binary = files.find((file) => file.endsWith('/webkit2gtk-4.1/MiniBrowser'));
  if (!binary) throw new Error('libwebkit2gtk-4.1-0 has no MiniBrowser');
  return binary;
}

// Whether WebKitWebDriver still has its MiniBrowser: on a busy machine
// MiniBrowser has now and then ended in the middle of a session, and the
// driver then never answered the command it was given.
function browserRuns(driver) {
  try {
    return fs.readFileSync(`/proc/${driver.pid}/task/${driver.pid}/children`, 'utf8').trim() !== '';
  } catch {
    return true;  // not to be told here: as if it ran
  }
}

// `command`'s answer, or a failure marked `browserGone` once MiniBrowser
// has been gone for two checks a second apart, or where the driver tells
// of its web process's crash.
function whileBrowserRuns(driver, command) {
  return new Promise((resolve, reject) => {
    let missed = 0;
    const check = setInterval(() => {
      missed = browserRuns(driver) ? 0 : missed + 1;
      if (missed < 2) return;
      clearInterval(check);
      reject(Object.assign(new Error('MiniBrowser ended in the middle of the session'), { browserGone: true }));
    }, 1000);
    command.then(
      (value) => {
        clearInterval(check);
        resolve(value);
      },
      (failure) => {
        clearInterval(check);
        if (/page crash or hang/.test(failure?.message)) failure.browserGone = true;
        reject(failure);
      },
    );
  });
}

async function webkit({ require, work }) {
  const { Builder, By } = require('selenium-webdriver');
  const binary = miniBrowser();
  // MiniBrowser saves downloads straight into $HOME.
  const home = fs.mkdtempSync(path.join(work, 'webkit-home-'));
  const { xvfb, display } = await startXvfb();
  let driver;
  try {
    const env = { ...process.env, DISPLAY: display, HOME: home };
    // Nothing to turn off as root, in a chroot too: MiniBrowser of the 4.1
    // API starts its web processes without bubblewrap.
    delete env.WAYLAND_DISPLAY;
    driver = await startDriver(env);
  } catch (failure) {
    await end(xvfb);
    throw failure;
  }
  const sessions = new Set();
  return {
    async open(url, { width = 1280, height = 720 } = {}) {
      // A session per page: MiniBrowser under automation keeps its site
      // data in memory only, so a new one starts with none.
      const session = await new Builder()
        .usingServer(driver.url)
        .withCapabilities({
          browserName: 'MiniBrowser',
          'webkitgtk:browserOptions': { binary, args: ['--automation'] },
        })
        .build();
      sessions.add(session);
      const guarded = (command) => whileBrowserRuns(driver.driver, command);
      const evaluate = (fn, arg) =>
        guarded(session.executeScript(`return (${fn}).apply(null, arguments);`, ...(arg === undefined ? [] : [arg])));
      const quit = () => guarded(session.quit()).catch(() => {});
      try {
        await guarded(session.manage().window().setRect({ width, height }));
        await guarded(session.get(url));
      } catch (failure) {
        sessions.delete(session);
        await quit();
        throw failure;
      }
      return {
        requests: null,
        choose: (files) => guarded(session.findElement(By.css('#files')).then((input) => input.sendKeys(files.join('\n')))),
        waitFor: (fn, arg, timeout) =>
          guarded(session.wait(async () => evaluate(fn, arg), timeout, `waiting for ${fn}`, poll)),
        evaluate,
        offline: async () => {},
        reload: () => guarded(session.navigate().refresh()),
        async download(selector) {
          await guarded(session.findElement(By.css(selector)).then((link) => link.click()));
          return downloaded(path.join(home, 'tiltshift.zip'));
        },
        async close() {
          sessions.delete(session);
          await quit();
        },
      };
    },
    async close() {
      for (const session of sessions) await whileBrowserRuns(driver.driver, session.quit()).catch(() => {});
      await end(driver.driver);
      await end(xvfb);
    },
  };
}

// The engine called `name`: one of engineNames.
export async function launch(name, { nodeModules, work }) {
  const require = createRequire(path.join(nodeModules, 'index.js'));
  const engines = { chromium, firefox, webkit };
  if (!engines[name]) throw new Error(`no engine "${name}": ${engineNames.join(', ')}`);
  const engine = await engines[name]({ require, work });
  return { name, ...engine };
}
