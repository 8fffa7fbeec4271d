// The page: pictures chosen, dropped or pasted go to a pool of workers,
// one picture each; each shows its result and a link to save it, or the
// tool's message.
'use strict';

const suffix = '.tiltshift.jpg';
const list = document.getElementById('pictures');
const allButton = document.getElementById('all');
const drop = document.getElementById('drop');
const chooser = document.getElementById('files');

// As many workers as the machine has cores, each started when first needed.
const poolSize = Math.max(1, navigator.hardwareConcurrency || 1);
const idle = [];
let started = 0;
const waiting = [];
const results = [];

function takeWorker() {
  if (idle.length > 0) return Promise.resolve(idle.pop());
  if (started < poolSize) {
    started += 1;
    return Promise.resolve(new Worker('worker.js'));
  }
  return new Promise((resolve) => waiting.push(resolve));
}

function giveBack(worker) {
  const next = waiting.shift();
  if (next) next(worker);
  else idle.push(worker);
}

// One picture through a worker: {bytes, memory} or {error}.
async function runInWorker(file) {
  const worker = await takeWorker();
  return new Promise((resolve) => {
    worker.onmessage = (event) => {
      giveBack(worker);
      resolve(event.data);
    };
    worker.onerror = (event) => {
      // A worker that failed to start or died: a fresh one next time.
      event.preventDefault();
      worker.terminate();
      started -= 1;
      const next = waiting.shift();
      if (next) takeWorker().then(next);
      resolve({ error: 'Error: cannot process image file.' });
    };
    worker.postMessage({ file });
  });
}

function row(file) {
  const item = document.createElement('li');
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = file.name;
  const state = document.createElement('span');
  state.className = 'state';
  const progress = document.createElement('progress');
  progress.setAttribute('aria-label', `Working on ${file.name}`);
  state.append(progress);
  item.append(name, state);
  list.append(item);
  return { item, state };
}

async function process(file) {
  const chosen = performance.now();
  const { item, state } = row(file);
  const answer = await runInWorker(file);
  state.textContent = '';
  if (answer.error) {
    item.classList.add('failed');
    const message = document.createElement('span');
    message.className = 'error';
    message.textContent = answer.error;
    state.append(message);
    return;
  }
  const blob = new Blob([answer.bytes], { type: 'image/jpeg' });
  const url = URL.createObjectURL(blob);
  const saveAs = file.name + suffix;
  const preview = document.createElement('img');
  preview.src = url;
  preview.alt = `${file.name} with a tilt-shift look`;
  const link = document.createElement('a');
  link.href = url;
  link.download = saveAs;
  link.textContent = `Download ${saveAs}`;
  state.append(preview, link);
  item.dataset.milliseconds = String(Math.round(performance.now() - chosen));
  item.dataset.memory = String(answer.memory);
  results.push({ name: saveAs, bytes: new Uint8Array(answer.bytes) });
  allButton.hidden = results.length < 2;
}

function take(files) {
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

if ('serviceWorker' in navigator) {
  navigator.serviceWorker.register('sw.js');
}
