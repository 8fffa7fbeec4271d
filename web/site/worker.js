// One picture at a time through the tool's WebAssembly module, compiled
// by the page and sent with the picture: the file behind /in/picture
// (never copied whole into the module's memory), the result written
// beside it, as the command line writes it.
'use strict';

// Each kind's script, imported once; its module, compiled by the page,
// comes with every picture. Where the page is cross-origin isolated it
// sends the threaded modules, whose scripts are these with -threads.
const modules = {
  core: { script: 'bandfocus-core', factory: 'BandfocusCore' },
  heif: { script: 'bandfocus-heif', factory: 'BandfocusHeif' },
  jxl: { script: 'bandfocus-jxl', factory: 'BandfocusJxl' },
};
const imported = {};

function scriptOf(kind, threaded) {
  const { script, factory } = modules[kind];
  return threaded
    ? { script: `${script}-threads.js`, factory: `${factory}Threads` }
    : { script: `${script}.js`, factory };
}

// A file of the page from the cache the service worker filled when it
// installed, else from the network. WebKit's workers started together may
// fetch past the service worker, which offline fails: the cache, asked
// directly, answers them. (There is no cache outside a secure context.)
async function load(url) {
  const kept = typeof caches === 'undefined' ? undefined : await caches.match(url, { ignoreSearch: true });
  const response = kept || (await fetch(url));
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response;
}

// The module's script, as any script is loaded; where that fails (such a
// worker, offline), the same bytes from the cache. What was imported: its
// address, or those bytes, for the threads' workers to import too.
async function importModuleScript(script) {
  try {
    importScripts(script);
    return new URL(script, self.location.href).href;
  } catch (failure) {
    const blob = await (await load(script)).blob();
    const url = URL.createObjectURL(blob);
    try {
      importScripts(url);
    } finally {
      URL.revokeObjectURL(url);
    }
    return blob;
  }
}

function prepare(kind, threaded) {
  const { script } = scriptOf(kind, threaded);
  if (!imported[script]) {
    imported[script] = importModuleScript(script).catch((failure) => {
      // Tried again with the next picture, rather than failing them all.
      delete imported[script];
      throw failure;
    });
  }
  return imported[script];
}

// A fresh instance for every picture, from the module the page compiled:
// what one picture used of memory, or left behind when it failed, is
// gone. It tells `onProgress` of the rows it has written. A threaded one
// makes its pool of `threads` workers, each importing the same script.
async function instance({ kind, module, threaded, threads }, onProgress) {
  const mainScriptUrlOrBlob = await prepare(kind, threaded);
  return self[scriptOf(kind, threaded).factory]({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(module, imports).then((made) => done(made, module));
      return {};
    },
    onProgress,
    threads,
    mainScriptUrlOrBlob,
    print() {},
    printErr() {},
  });
}

// The share of the rows written, to the page while the module runs: only
// when it has moved by a hundredth, and at the end, so that a bar has what
// it can show and no more.
function progressReporter() {
  let posted = 0;
  return (rows, height) => {
    const fraction = Math.min(1, rows / height);
    if (fraction - posted >= 0.01 || (fraction === 1 && posted < 1)) {
      posted = fraction;
      self.postMessage({ progress: fraction });
    }
  };
}

// WORKERFS asks the browser for every read the decoder makes, a round trip
// that costs more than decoding what it brings: reads are served from
// slices of a few MiB instead, one at a time in memory.
const sliceBytes = 4 << 20;

function readInSlices(WORKERFS) {
  WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
    const { node } = stream;
    const count = Math.min(length, node.size - position);
    if (count <= 0) return 0;
    let slice = node.slice;
    if (!slice || position < slice.start || position + count > slice.start + slice.bytes.length) {
      const end = Math.min(node.size, position + Math.max(sliceBytes, count));
      const bytes = new Uint8Array(WORKERFS.reader.readAsArrayBuffer(node.contents.slice(position, end)));
      slice = node.slice = { start: position, bytes };
    }
    const from = position - slice.start;
    buffer.set(slice.bytes.subarray(from, from + count), offset);
    return count;
  };
}

// A threaded instance made ahead, unused, for the next picture: starting
// one and its pool of workers takes about a tenth of a second, which a
// picture chosen later then does not wait for. Its pool is as large as
// the threads the page expects the next picture to get (`spareThreads`,
// else the last one's), so that the workers the page's pictures hold
// together stay about as many as its cores.
let spare = null;

// (Each message brings its own copy of the module, so it is told by kind.)
function fits(made, { kind, threaded, threads }) {
  return made.kind === kind && made.threaded === threaded && made.threads >= threads;
}

function endInstance(made) {
  made.tool.then((tool) => tool.endThreads?.(), () => {});
}

// A fresh instance for the picture: the spare where it fits, else one
// made now.
function freshInstance(picture, onProgress) {
  const made = spare;
  spare = null;
  if (made && fits(made, picture)) {
    return made.tool.then((tool) => {
      tool.onProgress = onProgress;
      return tool;
    });
  }
  if (made) endInstance(made);
  return instance(picture, onProgress);
}

function makeSpare({ kind, module, threaded, threads, spareThreads }) {
  if (!threaded) return;
  const next = { kind, module, threaded, threads: Math.max(threads || 1, spareThreads || 1) };
  next.tool = instance(next, () => {});
  // One that fails to start is no spare.
  next.tool.catch(() => {
    if (spare === next) spare = null;
  });
  spare = next;
}

// The picture through a fresh instance, whose threads' workers end with
// it.
async function run(picture) {
  const tool = await freshInstance(picture, progressReporter());
  // For the page, which gives up on a threaded instance that never starts.
  self.postMessage({ started: true });
  try {
    return runIn(tool, picture);
  } finally {
    tool.endThreads?.();
  }
}

function runIn(tool, { file, threads }) {
  const { FS } = tool;
  readInSlices(FS.filesystems.WORKERFS);
  FS.mkdir('/in');
  FS.mount(FS.filesystems.WORKERFS, { blobs: [{ name: 'picture', data: file }] }, '/in');
  FS.mkdir('/work');
  FS.symlink('/in/picture', '/work/picture');
  let message;
  try {
    message = tool.ccall('bandfocus_run', 'string', ['string', 'number'], ['/work/picture', threads || 1]);
  } catch (crash) {
    // The module trapped (a decoder's fault on a hostile file): to the
    // user, a picture that cannot be loaded, as a crashed decoder is to
    // the command line.
    return { error: 'Error: cannot load image file.' };
  }
  if (message) return { error: message.trim() };
  const bytes = FS.readFile('/work/picture.tiltshift.jpg');
  return { bytes: bytes.buffer, memory: tool.memoryBytes ? tool.memoryBytes() : tool.HEAP8.buffer.byteLength };
}

// The spare is made once the worker has been idle a moment: not while
// the page hands it pictures one after another (which it would not wait
// for), nor while the last instance's threads are ending.
const spareDelay = 250;
let spareTimer = 0;

self.onmessage = async (event) => {
  clearTimeout(spareTimer);
  let answer;
  try {
    answer = await run(event.data);
  } catch (failure) {
    answer = { error: 'Error: cannot process image file.' };
  }
  self.postMessage(answer, answer.bytes ? [answer.bytes] : []);
  spareTimer = setTimeout(() => makeSpare(event.data), spareDelay);
};
