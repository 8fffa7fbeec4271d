// The threaded modules' own JavaScript, inside the module's factory.
//
// The pool of Web Workers the module's threads run on, made with the
// instance: as many as the threads the page gives the picture
// (Module.threads, the same as bandfocus_run's), and one at least, as a
// pool of none would never let the module start. A thread beyond the pool
// fails to start, which the run's executor takes as one thread fewer.
function bandfocusPoolSize() {
  return Math.max(1, Math.min(64, Math.floor(Number(Module['threads'])) || 1));
}

// Ends the pool's workers. The page throws the instance away after each
// picture, and a worker of its pool would otherwise live on with it.
Module['endThreads'] = function () {
  PThread.unusedWorkers.concat(PThread.runningWorkers).forEach(function (worker) {
    worker.terminate();
  });
  PThread.unusedWorkers = [];
  PThread.runningWorkers = [];
};

// The memory the instance has grown to: its views of it are brought up to
// date only as they are used.
Module['memoryBytes'] = function () {
  return wasmMemory.buffer.byteLength;
};
