// A worker for tests/web/progress.test.mjs, served beside the page's own:
// the page's worker.js inside it, every Worker made in it counted while it
// lives (a threaded module's pool). {live: true} answers how many live.
// With {pool: N}, a threaded module's factory is given a pool of N
// workers, whatever the threads asked of the run. A picture's answer
// carries how many lived as it was sent (`liveAtAnswer`), before the
// worker could make its next instance.
'use strict';

let live = 0;
const Made = self.Worker;
self.Worker = class extends Made {
  constructor(...args) {
    super(...args);
    live += 1;
  }

  terminate() {
    live -= 1;
    super.terminate();
  }
};

let pool = 0;
let factory;
Object.defineProperty(self, 'BandfocusCoreThreads', {
  configurable: true,
  get: () => factory && ((options) => factory({ ...options, threads: pool || options.threads })),
  set: (made) => {
    factory = made;
  },
});

const post = self.postMessage.bind(self);
self.postMessage = (message, transfer) => {
  const answer = !('progress' in message) && !('started' in message) && !('live' in message);
  post(answer ? { ...message, liveAtAnswer: live } : message, transfer);
};

importScripts('worker.js');
const pictures = self.onmessage;
self.onmessage = (event) => {
  if (event.data.live) {
    self.postMessage({ live });
    return;
  }
  pool = event.data.pool || 0;
  pictures(event);
};
