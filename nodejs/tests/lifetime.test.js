'use strict';

// The memory behind an index: capacity that grows behind an exact maxElements, refused
// allocations, and deterministic release with close() and Symbol.dispose.

const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const { quiver, exactly, randomVectors } = require('./support');

const { Index, Space } = quiver;

const CLOSED = 'Index.close() was called; this index can no longer be used.';

test('capacity grown one add at a time is exactly the element count, saved byte for byte', () => {
  const count = 300;
  const vectors = randomVectors(count, 8, 21);
  const grown = new Index({ space: Space.Euclidean, numDimensions: 8 });
  const preset = new Index({ space: Space.Euclidean, numDimensions: 8, maxElements: count });
  for (const vector of vectors) {
    grown.addItem(vector);
    preset.addItem(vector);
    assert.equal(grown.maxElements, grown.numElements);
  }
  assert.equal(preset.maxElements, count);
  assert.deepEqual(grown.toBuffer(), preset.toBuffer());

  // A large capacity and back: only the stated capacity is observable.
  grown.resize(1000000);
  assert.equal(grown.maxElements, 1000000);
  grown.resize(count);
  assert.deepEqual(grown.toBuffer(), preset.toBuffer());

  // Batches grow it to exactly the element count plus the rows.
  grown.addItems(randomVectors(10, 8, 22));
  assert.equal(grown.maxElements, count + 10);
  grown.addItems(randomVectors(5, 8, 23));
  assert.equal(grown.maxElements, count + 15);
});

test('an allocation that cannot be had fails with an Error and leaves the index usable', () => {
  // Records of a quarter of a megabyte: the largest capacity cannot be mapped anywhere.
  const dimensions = 65536;
  const index = new Index({ space: Space.Euclidean, numDimensions: dimensions, maxElements: 2 });
  const vector = new Array(dimensions).fill(0);
  index.addItem(vector, 1);
  assert.throws(() => index.resize(4294967295),
    exactly(Error, 'Not enough memory: resizeIndex failed to allocate base layer'));
  assert.throws(() => { index.maxElements = 4294967295; },
    exactly(Error, 'Not enough memory: resizeIndex failed to allocate base layer'));
  assert.equal(index.maxElements, 2);
  vector[0] = 1;
  index.addItem(vector, 2);
  assert.deepEqual(index.query(vector, 1).neighbors, [2]);
  vector[0] = 2;
  assert.deepEqual(index.addItems([vector], [3]), [3]);
  assert.equal(index.maxElements, 3);
  assert.deepEqual(index.query(vector, 1).neighbors, [3]);
  assert.throws(() => new Index({ space: Space.Euclidean, numDimensions: dimensions, maxElements: 4294967295 }),
    exactly(Error, 'Not enough memory'));
});

test('after close() every member throws, and closing again does nothing', () => {
  const index = new Index({ space: Space.Cosine, numDimensions: 3 });
  index.addItems([[1, 0, 0], [0, 1, 0]], [7, 8]);
  const vector = [1, 2, 3];
  index.close();
  index.close();
  const uses = {
    addItem: () => index.addItem(vector),
    addItems: () => index.addItems([vector]),
    query: () => index.query(vector, 1),
    getVector: () => index.getVector(7),
    getVectors: () => index.getVectors([7]),
    markDeleted: () => index.markDeleted(7),
    unmarkDeleted: () => index.unmarkDeleted(7),
    resize: () => index.resize(10),
    saveIndex: () => index.saveIndex('never-written.bin'),
    getDistance: () => index.getDistance(vector, vector),
    toBuffer: () => index.toBuffer(),
    has: () => index.has(7),
    toString: () => index.toString(),
    space: () => index.space,
    numDimensions: () => index.numDimensions,
    M: () => index.M,
    efConstruction: () => index.efConstruction,
    maxElements: () => index.maxElements,
    setMaxElements: () => { index.maxElements = 10; },
    storageDataType: () => index.storageDataType,
    numElements: () => index.numElements,
    ids: () => index.ids,
    ef: () => index.ef,
    setEf: () => { index.ef = 10; },
    length: () => index.length,
  };
  for (const [name, use] of Object.entries(uses)) {
    assert.throws(use, exactly(Error, CLOSED), name);
  }
  // Printing it is no use of the index.
  assert.equal(util.inspect(index), 'Index { closed }');
  // Arguments are still checked first.
  assert.throws(() => index.addItem(), TypeError);
});

test('close() releases one instance only, loaded ones too', () => {
  const original = new Index({ space: Space.Euclidean, numDimensions: 2 });
  original.addItem([1, 2], 5);
  const loaded = Index.fromBuffer(original.toBuffer());
  loaded.close();
  assert.throws(() => loaded.numElements, exactly(Error, CLOSED));
  assert.deepEqual(original.getVector(5), [1, 2]);
  original.close();
  assert.throws(() => original.getVector(5), exactly(Error, CLOSED));
});

test('Symbol.dispose closes the index', { skip: typeof Symbol.dispose !== 'symbol' && 'no Symbol.dispose here' }, () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index[Symbol.dispose]();
  assert.throws(() => index.numElements, exactly(Error, CLOSED));
});

test('after close() the Promise members reject; work already pending still settles', async () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 4 });
  const pending = index.addItemsAsync(randomVectors(200, 4, 31));
  index.close();
  assert.equal((await pending).length, 200);
  const uses = {
    addItemsAsync: () => index.addItemsAsync([[1, 2, 3, 4]]),
    queryAsync: () => index.queryAsync([1, 2, 3, 4], 1),
    saveIndexAsync: () => index.saveIndexAsync('never-written.bin'),
    toBufferAsync: () => index.toBufferAsync(),
  };
  for (const [name, use] of Object.entries(uses)) {
    await assert.rejects(use(), exactly(Error, CLOSED), name);
  }
});
