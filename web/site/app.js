// The page: pictures chosen, dropped, pasted or shared to it go to a pool
// of workers, one picture each; each shows its result, a link to save it
// and, where the device can, a button to share it, or the tool's message.
// Finished pictures come first, so that on a phone the results are what
// the screen shows.
'use strict';

const suffix = '.tiltshift.jpg';
const list = document.getElementById('pictures');
const allButton = document.getElementById('all');
const shareAllButton = document.getElementById('share-all');
const drop = document.getElementById('drop');
const chooser = document.getElementById('files');
const status = document.getElementById('status');
const whole = document.getElementById('whole');
const wholePicture = document.getElementById('whole-picture');

// The modules need WebAssembly and its SIMD instructions (OpenCV's blur
// uses them): a module of one function doing i8x16.splat and i8x16.popcnt
// tells whether the browser has them, before any picture is blamed.
const simdModule = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);
function lacking() {
  if (typeof WebAssembly !== 'object' || WebAssembly === null || typeof WebAssembly.validate !== 'function') {
    return 'WebAssembly';
  }
  try {
    return WebAssembly.validate(simdModule) ? null : 'WebAssembly SIMD';
  } catch {
    return 'WebAssembly SIMD';
  }
}
const missing = lacking();
if (missing) {
  const message = document.getElementById('unsupported');
  message.textContent = `This browser cannot run bandfocus: it has no ${missing}; a recent Firefox, Chrome or Safari has.`;
  message.hidden = false;
  drop.hidden = true;
}

// The modules compile here, once: the core one while the page loads,
// before any picture is chosen, the HEIF one when the first HEIF or AVIF
// comes, the JPEG XL one when the first JPEG XL does. Every worker gets
// the compiled module with its picture, so none compiles, and compiling
// from the response as it streams in lets the browser keep the compiled
// code for the next visit.
//
// Cross-origin isolated (the service worker's headers, from the second
// load on, or the host's), workers may share memory: the modules with
// threads then run each picture on its share of the cores. Otherwise those
// without, one thread a picture, as any browser can.
const threaded = self.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function';
const wasmFile = (kind, withThreads) => `bandfocus-${kind}${withThreads ? '-threads' : ''}.wasm`;
document.documentElement.dataset.threads = String(threaded);
const compiling = {};

async function compileFrom(url) {
  if (typeof WebAssembly.compileStreaming === 'function') {
    try {
      return await WebAssembly.compileStreaming(fetch(url));
    } catch {
      // A server that sends the module as another type: compiled whole.
    }
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return WebAssembly.compile(await response.arrayBuffer());
}

function compiled(kind, withThreads = threaded) {
  const file = wasmFile(kind, withThreads);
  if (!compiling[file]) {
    compiling[file] = compileFrom(file).catch((failure) => {
      // Tried again with the next picture, rather than failing them all.
      delete compiling[file];
      throw failure;
    });
  }
  return compiling[file];
}

// The JPEG XL container's signature box.
const jxlContainer = [0, 0, 0, 0x0c, 0x4a, 0x58, 0x4c, 0x20, 0x0d, 0x0a, 0x87, 0x0a];

// By the first bytes, as the command line tells them: a JPEG XL codestream
// (FF 0A) or container; an ISO base media file (a file-type box first):
// HEIF, AVIF or what the tool tells apart from them; anything else.
async function kindOf(file) {
  const lead = new Uint8Array(await file.slice(0, 12).arrayBuffer());
  if ((lead[0] === 0xff && lead[1] === 0x0a) || jxlContainer.every((byte, i) => lead[i] === byte)) return 'jxl';
  return String.fromCharCode(...lead.subarray(4, 8)) === 'ftyp' ? 'heif' : 'core';
}

// As many workers as the machine has cores, each started when first needed.
const cores = Math.max(1, navigator.hardwareConcurrency || 1);
const idle = [];
let started = 0;
const waiting = [];
const results = [];
let chosen = 0;
let done = 0;
let failed = 0;

// (A picture run again in a new worker may, while others wait for one,
// make a worker more than the cores until one ends.)
function newWorker() {
  started += 1;
  return new Worker('worker.js');
}

function takeWorker() {
  if (idle.length > 0) return Promise.resolve(idle.pop());
  if (started < cores) return Promise.resolve(newWorker());
  return new Promise((resolve) => waiting.push(resolve));
}

function giveBack(worker) {
  const next = waiting.shift();
  if (next) next(worker);
  else idle.push(worker);
}

// The cores shared out among the pictures: those not yet started each get
// an even share of the cores that the running ones do not hold, one at
// least. With threads a picture alone has them all; without, one each.
let pending = 0;
let running = 0;
let holding = 0;

function threadsFor() {
  if (!threaded) return 1;
  return Math.max(1, Math.floor((cores - holding) / Math.max(1, pending - running)));
}

// One picture through a worker: {bytes, memory} or {error}; on the way,
// {progress} with the share of rows written. The worker is taken once
// the module is compiled, so that none waits while holding one.
// `oneThread` keeps the cores for the pictures chosen meanwhile; `fresh`
// takes a new worker rather than an idle one.
async function runInWorker(file, onProgress, { withThreads = threaded, oneThread = false, fresh = false } = {}) {
  pending += 1;
  let kind;
  let module;
  try {
    kind = await kindOf(file);
    module = await compiled(kind, withThreads);
  } catch {
    pending -= 1;
    return { error: 'Error: cannot process image file.' };
  }
  const worker = fresh ? newWorker() : await takeWorker();
  const threads = withThreads && !oneThread ? threadsFor() : 1;
  running += 1;
  holding += threads;
  // Its cores are free again before the worker goes to the next picture.
  const release = () => {
    pending -= 1;
    running -= 1;
    holding -= threads;
  };
  // The worker makes its next instance ahead for as many threads: a
  // picture alone's after the warm-up.
  const spareThreads = oneThread ? cores : threads;
  const answer = await inWorker(
    worker,
    { file, kind, module, threaded: withThreads, threads, spareThreads },
    onProgress,
    release,
  );
  // An instance with threads that never started: the same picture
  // without them, marked so, in a new worker. An idle one may have made
  // its next instance ahead and be blocked for good by it as this one
  // was, and a picture without threads is given no time limit.
  if (!answer.stuck) return answer;
  const again = await runInWorker(file, onProgress, { withThreads: false, oneThread, fresh: true });
  return { ...again, restarted: true };
}

// A threaded instance not started after this long is taken to be stuck:
// Firefox ESR, now and then, never gets one started (the worker stays
// blocked), where it takes a tenth of a second; the instance a worker
// makes ahead while idle may block it so too.
const startLimit = 5000;

// A worker that failed to start or died, or is stuck: a fresh one next
// time.
function dropWorker(worker) {
  worker.terminate();
  started -= 1;
  const next = waiting.shift();
  if (next) takeWorker().then(next);
}

function inWorker(worker, picture, onProgress, release) {
  return new Promise((resolve) => {
    const timer = picture.threaded
      ? setTimeout(() => {
        release();
        dropWorker(worker);
        resolve({ stuck: true });
      }, startLimit)
      : 0;
    worker.onmessage = (event) => {
      if ('started' in event.data) {
        clearTimeout(timer);
        return;
      }
      if ('progress' in event.data) {
        onProgress(event.data.progress);
        return;
      }
      clearTimeout(timer);
      release();
      giveBack(worker);
      resolve({ ...event.data, threads: picture.threads });
    };
    worker.onerror = (event) => {
      event.preventDefault();
      clearTimeout(timer);
      release();
      dropWorker(worker);
      resolve({ error: 'Error: cannot process image file.' });
    };
    worker.postMessage(picture);
  });
}

// A small JPEG drawn here, of detail a photo has: run once at load, it
// brings the first worker's script in and gets the engine to optimize the
// module's busy code, which a first photo would otherwise run on the
// engine's baseline code. A browser that draws no JPEG (or, refusing to
// read canvases, a blank one) leaves that to the first picture.
function warmUpPicture() {
  const canvas = document.createElement('canvas');
  canvas.width = 512;
  canvas.height = 384;
  const context = canvas.getContext('2d');
  if (!context) return Promise.resolve(null);
  const pixels = context.createImageData(canvas.width, canvas.height);
  for (let i = 0; i < pixels.data.length; i += 4) {
    const x = (i / 4) % canvas.width;
    const y = Math.floor(i / 4 / canvas.width);
    pixels.data[i] = (x * y) & 255;
    pixels.data[i + 1] = (x ^ y) & 255;
    pixels.data[i + 2] = (x + 2 * y) & 255;
    pixels.data[i + 3] = 255;
  }
  context.putImageData(pixels, 0, 0);
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.9));
}

// The core module compiled while the page loads, then warmed up in the
// first worker, on one thread; `data-ready` marks the page so. Pictures
// chosen before then take other workers, or wait for that one.
if (!missing) {
  compiled('core')
    .then(() => warmUpPicture())
    .then((blob) => blob && runInWorker(new File([blob], 'warm-up.jpg'), () => {}, { oneThread: true }))
    .catch(() => {})
    .then(() => {
      document.documentElement.dataset.ready = 'true';
    });
}

// Whether the device's own share sheet takes these files.
function canShare(files) {
  try {
    return Boolean(navigator.canShare && navigator.share && navigator.canShare({ files }));
  } catch {
    return false;
  }
}

function share(files) {
  navigator.share({ files }).catch((error) => {
    // Closing the sheet is the person's choice, not a failure.
    if (error.name !== 'AbortError') status.textContent = 'Sharing did not work here; the download links do.';
  });
}

// A phone with a share sheet saves the results to its photos through it:
// a zip would land among its files instead, so there it is not offered.
const coarse = window.matchMedia('(pointer: coarse)');

function showTogether() {
  const files = results.map((result) => result.file);
  const sharing = results.length > 1 && canShare(files);
  shareAllButton.hidden = !sharing;
  allButton.hidden = results.length < 2 || (sharing && coarse.matches);
}

function showCount() {
  const failures = failed === 0 ? '' : failed === 1 ? ', 1 failed' : `, ${failed} failed`;
  status.textContent = done < chosen ? `${done} of ${chosen} done${failures}.` : `All ${chosen} done${failures}.`;
}

function row(file) {
  const item = document.createElement('li');
  item.className = 'working';
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = file.name;
  const state = document.createElement('span');
  state.className = 'state';
  // Indeterminate until the worker tells how far it is.
  const progress = document.createElement('progress');
  progress.setAttribute('aria-label', `Working on ${file.name}`);
  state.append(progress);
  item.append(name, state);
  list.append(item);
  return { item, state, progress };
}

// Finished pictures go before those still working, in the order they
// finished, results before failures.
function finish(item) {
  item.classList.remove('working');
  const before = list.querySelector(item.classList.contains('failed') ? 'li.working' : 'li.failed, li.working');
  list.insertBefore(item, before);
  document.body.classList.add('has-results');
}

function showWhole(url, alt, opener) {
  wholePicture.src = url;
  wholePicture.alt = alt;
  whole.returnTo = opener;
  if (typeof whole.showModal === 'function') whole.showModal();
  else whole.setAttribute('open', '');
}

function closeWhole() {
  if (typeof whole.close === 'function') whole.close();
  else {
    whole.removeAttribute('open');
    whole.dispatchEvent(new Event('close'));
  }
}

async function process(file) {
  const began = performance.now();
  const { item, state, progress } = row(file);
  chosen += 1;
  showCount();
  const answer = await runInWorker(file, (fraction) => {
    progress.max = 1;
    progress.value = fraction;
  });
  state.textContent = '';
  done += 1;
  if (answer.error) {
    failed += 1;
    item.classList.add('failed');
    const message = document.createElement('span');
    message.className = 'error';
    message.textContent = answer.error;
    state.append(message);
    finish(item);
    showCount();
    return;
  }
  const saveAs = file.name + suffix;
  const result = new File([answer.bytes], saveAs, { type: 'image/jpeg' });
  const url = URL.createObjectURL(result);
  const opener = document.createElement('button');
  opener.type = 'button';
  opener.className = 'preview';
  opener.setAttribute('aria-label', `Show ${saveAs} whole`);
  const preview = document.createElement('img');
  preview.src = url;
  preview.alt = `${file.name} with a tilt-shift look`;
  opener.append(preview);
  opener.addEventListener('click', () => showWhole(url, preview.alt, opener));
  const actions = document.createElement('span');
  actions.className = 'actions';
  const link = document.createElement('a');
  link.href = url;
  link.download = saveAs;
  link.className = 'button';
  link.textContent = `Download ${saveAs}`;
  // Where the device shares, sharing comes first: its sheet saves to the
  // photos, where a download lands among the files.
  if (canShare([result])) {
    const shareButton = document.createElement('button');
    shareButton.type = 'button';
    shareButton.className = 'share';
    shareButton.textContent = 'Share';
    shareButton.setAttribute('aria-label', `Share ${saveAs}`);
    shareButton.addEventListener('click', () => share([result]));
    actions.append(shareButton);
  }
  actions.append(link);
  state.append(opener, actions);
  item.dataset.milliseconds = String(Math.round(performance.now() - began));
  item.dataset.memory = String(answer.memory);
  item.dataset.threads = String(answer.threads);
  if (answer.restarted) item.dataset.restarted = 'true';
  results.push({ name: saveAs, bytes: new Uint8Array(answer.bytes), file: result });
  finish(item);
  showCount();
  showTogether();
}

function take(files) {
  if (missing) return;
  for (const file of files) process(file);
}

// A name used once in the zip: a second "a.jpg.tiltshift.jpg" is
// "a.jpg (2).tiltshift.jpg".
function uniqueNames(names) {
  const seen = new Map();
  return names.map((name) => {
    const count = (seen.get(name) || 0) + 1;
    seen.set(name, count);
    return count === 1 ? name : name.slice(0, -suffix.length) + ` (${count})` + suffix;
  });
}

function zipAll() {
  // Stored, not deflated: the JPEGs would not get smaller.
  const parts = [];
  const zip = new fflate.Zip((error, chunk) => {
    if (error) throw error;
    parts.push(chunk);
  });
  const names = uniqueNames(results.map((result) => result.name));
  results.forEach((result, i) => {
    const entry = new fflate.ZipPassThrough(names[i]);
    zip.add(entry);
    entry.push(result.bytes, true);
  });
  zip.end();
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob(parts, { type: 'application/zip' }));
  link.download = 'tiltshift.zip';
  document.body.append(link);
  link.click();
  link.remove();
}

function shareAll() {
  const names = uniqueNames(results.map((result) => result.name));
  share(results.map((result, i) => (result.file.name === names[i]
    ? result.file
    : new File([result.bytes], names[i], { type: 'image/jpeg' }))));
}

chooser.addEventListener('change', () => {
  take(chooser.files);
  chooser.value = '';
});
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
document.addEventListener('dragleave', () => drop.classList.remove('over'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  take(event.dataTransfer.files);
});
document.addEventListener('paste', (event) => take(event.clipboardData.files));
allButton.addEventListener('click', zipAll);
shareAllButton.addEventListener('click', shareAll);
coarse.addEventListener?.('change', showTogether);

// The whole picture closes with its button, Escape (the dialog's own) or
// a tap anywhere on it; the focus goes back to the preview.
document.getElementById('whole-close').addEventListener('click', (event) => {
  event.stopPropagation();
  closeWhole();
});
whole.addEventListener('click', closeWhole);
whole.addEventListener('close', () => {
  whole.returnTo?.focus();
  whole.returnTo = null;
});

// Files shared to the installed page: the service worker keeps them in
// their own cache and sends the page here with ?shared; they run as if
// chosen, and leave the cache.
const sharedCache = 'bandfocus-shared';
async function takeShared() {
  if (!new URLSearchParams(location.search).has('shared') || !('caches' in window)) return;
  history.replaceState(null, '', location.pathname);
  const cache = await caches.open(sharedCache);
  const files = [];
  for (const request of await cache.keys()) {
    const response = await cache.match(request);
    const name = decodeURIComponent(response.headers.get('X-File-Name') || 'shared');
    files.push(new File([await response.blob()], name, { type: response.headers.get('Content-Type') || '' }));
    await cache.delete(request);
  }
  take(files);
}
takeShared();

// After the page's own load: the service worker's install fetches every
// module, the HEIF one too, which should not slow the first visit down.
if ('serviceWorker' in navigator) {
  const register = () => navigator.serviceWorker.register('sw.js');
  if (document.readyState === 'complete') register();
  else window.addEventListener('load', register, { once: true });
}
