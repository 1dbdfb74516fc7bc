'use strict';

// The module keeps its state per environment, so it loads and works in worker threads,
// several at once, next to the main thread.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { quiver, modulePath } = require('./support');

// Runs in each worker: builds an index, saves and reloads it (which goes through the
// environment's own class constructor), and reports what it saw.
const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { Index, Space, StorageDataType } = require(workerData.modulePath);
  const index = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType: StorageDataType.Float32 });
  const ids = index.addItems([[0, 0], [1, 0], [0, workerData.offset]], [10, 20, 30]);
  const loaded = Index.fromBuffer(index.toBuffer());
  parentPort.postMessage({
    keys: Object.keys(require(workerData.modulePath)),
    ids,
    nearest: loaded.query([0, workerData.offset], 1).neighbors,
    loadedIsIndex: loaded instanceof Index,
    text: loaded.toString(),
  });
`;

function runWorker(offset) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerSource, { eval: true, workerData: { modulePath, offset } });
    let message;
    worker.once('message', (value) => { message = value; });
    worker.once('error', reject);
    worker.once('exit', (code) => (code === 0 ? resolve(message) : reject(new Error(`worker exited with ${code}`))));
  });
}

test('the module loads and works in several worker threads at once', async () => {
  const mainIndex = new quiver.Index({ space: quiver.Space.Cosine, numDimensions: 3 });
  mainIndex.addItem([1, 2, 3], 1);

  const results = await Promise.all([5, 6, 7].map(runWorker));
  for (const [i, result] of results.entries()) {
    assert.deepEqual(result.keys, ['Index', 'Space', 'StorageDataType']);
    assert.deepEqual(result.ids, [10, 20, 30]);
    assert.deepEqual(result.nearest, [30], `worker ${i}`);
    assert.equal(result.loadedIsIndex, true);
    assert.equal(result.text,
      'Index(space=Euclidean, dimensions=2, storageDatatType=Float32, M=12, efConstruction=200, numElements=3, maxElements=3)');
  }

  // The main thread's module is untouched by the workers coming and going.
  assert.deepEqual(mainIndex.query([1, 2, 3]).neighbors, [1]);
  const reloaded = quiver.Index.fromBuffer(mainIndex.toBuffer());
  assert.ok(reloaded instanceof quiver.Index);
  assert.equal(reloaded.numElements, 1);
});

test('a worker can load the module again after an earlier worker has exited', async () => {
  const first = await runWorker(2);
  const second = await runWorker(3);
  assert.deepEqual([first.nearest, second.nearest], [[30], [30]]);
});
