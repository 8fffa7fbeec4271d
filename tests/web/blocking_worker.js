// A worker for tests/web/progress.test.mjs, served as a page's worker.js
// with the page's own beside it as page_worker.js: once it has answered
// a picture run with threads, it blocks for good, as Firefox ESR now and
// then leaves a worker making its next threaded instance. A picture
// given to it then never starts.
'use strict';

importScripts('page_worker.js');
const pictures = self.onmessage;
self.onmessage = async (event) => {
  await pictures(event);
  if (event.data.threaded) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
};
