'use strict';

// Read-only views of index files (loadIndex with view: true): they read as a load of the same
// file does, refuse every change with a message that says how to get an index that can
// change, and keep reading their file when a save replaces it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { quiver, exactly, makeTempDir, removeTempDir, randomVectors } = require('./support');

const { Index, Space, StorageDataType } = quiver;

let dir;
test.before(() => { dir = makeTempDir('view'); });
test.after(() => removeTempDir(dir));

const sortNumbers = (values) => [...values].sort((a, b) => a - b);
const refusal = (member) => exactly(Error, `${member} cannot change a read-only view of an index file; ` +
  'load the file without the view option for an index that can be changed.');

// 40 elements with ids 500, 502, ..., the fourth deleted; saved to a file of its own.
function savedIndex(name, options) {
  const index = new Index({ M: 8, efConstruction: 40, ...options });
  const count = 40;
  index.addItems(randomVectors(count, options.numDimensions, 7), Array.from({ length: count }, (_, i) => 500 + 2 * i));
  index.markDeleted(506);
  const file = path.join(dir, name);
  index.saveIndex(file);
  return file;
}

// Everything a reader can ask of an index, in a form deepEqual compares.
async function readings(index) {
  const probes = randomVectors(4, index.numDimensions, 11);
  const live = sortNumbers(index.ids).filter((id) => id !== 506);
  return {
    text: index.toString(),
    inspected: util.inspect(index),
    getters: [index.space, index.numDimensions, index.storageDataType, index.M, index.efConstruction,
      index.maxElements, index.numElements, index.length, index.ef],
    ids: sortNumbers(index.ids),
    has: [index.has(500), index.has(506), index.has(501)],
    deleted: [index.isDeleted(500), index.isDeleted(506), index.isDeleted(501)],
    live: index.numLiveElements,
    vectors: index.getVectors(live),
    vector: index.getVector(502),
    single: index.query(probes[0], 3),
    batch: index.query(probes, 5, 1, 60),
    filtered: index.query(probes, 3, { filter: [500, 502, 504, 506, 508, 510] }),
    typed: index.query(probes, 2, { typedResults: 'Float64Array' }),
    exact: index.query(probes, 6, { exact: true }),
    promised: await index.queryAsync(probes, 4),
    distance: index.getDistance(probes[0], probes[1]),
    bytes: index.toBuffer(),
  };
}

for (const [spaceName, space] of Object.entries(Space)) {
  for (const [storageName, storageDataType] of Object.entries(StorageDataType)) {
    test(`a view reads as a load of the same file: ${spaceName} x ${storageName}`, async () => {
      const file = savedIndex(`${spaceName}-${storageName}.bin`, { space, numDimensions: 5, storageDataType });
      const loaded = Index.loadIndex(file);
      const viewed = Index.loadIndex(file, { view: true });
      // First, while the view has not indexed its labels nor counted its deletion marks: an
      // exact search of every live element, where a deleted one would show.
      const probes = randomVectors(2, 5, 13);
      assert.deepEqual(viewed.query(probes, 39, { exact: true }), loaded.query(probes, 39, { exact: true }));
      assert.deepEqual(await readings(viewed), await readings(loaded));
      assert.deepEqual(viewed.toBuffer(), fs.readFileSync(file));
    });
  }
}

test('a view refuses every change, naming the member, and stays as it was', async () => {
  const file = savedIndex('refusals.bin', { space: Space.Euclidean, numDimensions: 3 });
  const viewed = Index.loadIndex(file, { view: true });
  const before = await readings(viewed);
  const cases = [
    ['addItem()', () => viewed.addItem([1, 2, 3], 7)],
    ['addItem()', () => viewed.addItem([1, 2, 3])],
    ['addItems()', () => viewed.addItems([[1, 2, 3]], [7])],
    ['markDeleted()', () => viewed.markDeleted(500)],
    ['unmarkDeleted()', () => viewed.unmarkDeleted(506)],
    ['resize()', () => viewed.resize(1000)],
    ['setting maxElements', () => { viewed.maxElements = 1000; }],
  ];
  for (const [member, change] of cases) assert.throws(change, refusal(member), member);
  await assert.rejects(viewed.addItemsAsync([[1, 2, 3]]), refusal('addItemsAsync()'));
  // Argument errors come first, as for any index.
  assert.throws(() => viewed.markDeleted('x'), TypeError);
  assert.deepEqual(await readings(viewed), before);
  // The query breadth is the view's own state, not the file's.
  viewed.ef = 77;
  assert.equal(viewed.ef, 77);
});

test('a view is opened by the options of a load, and refuses what a load refuses', async () => {
  const file = savedIndex('options.bin', { space: Space.Cosine, numDimensions: 4, storageDataType: StorageDataType.Float8 });
  const refusals = [
    [{ storageDataType: StorageDataType.Float32 }, 'Provided storage data type (Float32) does not match the data type used in this file (Float8).'],
    [{ space: Space.Euclidean }, 'Provided space type (Euclidean) does not match the space type used in this file (Cosine).'],
    [{ numDimensions: 5 }, 'Provided number of dimensions (5) does not match the number of dimensions used in this file (4).'],
  ];
  for (const [options, message] of refusals) {
    assert.throws(() => Index.loadIndex(file, options), exactly(Error, message));
    assert.throws(() => Index.loadIndex(file, { ...options, view: true }), exactly(Error, message));
  }
  assert.throws(() => Index.loadIndex(file, { view: 'yes' }), exactly(TypeError, "loadIndex() option 'view' must be a boolean"));
  assert.throws(() => Index.loadIndex(path.join(dir, 'missing.bin'), { view: true }),
    exactly(Error, `Failed to open file for reading: ${path.join(dir, 'missing.bin')}`));
  assert.throws(() => Index.loadIndex(file, { view: true, reuseDeletedSlots: true }), refusal('Reusing deleted slots'));
  // Undefined is no view; a view through the Promise twin is one.
  assert.doesNotThrow(() => Index.loadIndex(file, { view: undefined }).addItem([1, 0, 0, 0]));
  const viewed = await Index.loadIndexAsync(file, { view: true });
  assert.throws(() => viewed.addItem([1, 0, 0, 0]), refusal('addItem()'));

  // A bare graph body (the file less its 19-byte header) is viewed with the options that say
  // how to read it.
  const bare = path.join(dir, 'bare.bin');
  fs.writeFileSync(bare, fs.readFileSync(file).subarray(19));
  const described = { space: Space.Cosine, numDimensions: 4, storageDataType: StorageDataType.Float8 };
  assert.deepEqual(Index.loadIndex(bare, { ...described, view: true }).query([1, 0, 0, 0], 3),
    Index.loadIndex(bare, described).query([1, 0, 0, 0], 3));
  assert.throws(() => Index.loadIndex(bare, { view: true }), exactly(TypeError,
    'Index file has no metadata. Please provide space, numDimensions, and storageDataType options.'));
});

test('a view keeps reading its file when a save replaces it, and close() lets it go', () => {
  const file = savedIndex('replaced.bin', { space: Space.Euclidean, numDimensions: 3 });
  const viewed = Index.loadIndex(file, { view: true });
  const before = { ids: sortNumbers(viewed.ids), found: viewed.query([0.5, 0.5, 0.5], 5), vector: viewed.getVector(500) };

  const other = new Index({ space: Space.Euclidean, numDimensions: 3 });
  other.addItems(randomVectors(10, 3, 99), Array.from({ length: 10 }, (_, i) => 9000 + i));
  other.saveIndex(file);
  assert.deepEqual({ ids: sortNumbers(viewed.ids), found: viewed.query([0.5, 0.5, 0.5], 5), vector: viewed.getVector(500) }, before);
  assert.deepEqual(sortNumbers(Index.loadIndex(file, { view: true }).ids), sortNumbers(other.ids));

  // A view saved over its own file writes a copy of what it reads.
  const again = Index.loadIndex(file, { view: true });
  const found = again.query([0.5, 0.5, 0.5], 5);
  again.saveIndex(file);
  assert.deepEqual(again.query([0.5, 0.5, 0.5], 5), found);
  assert.deepEqual(Index.loadIndex(file).query([0.5, 0.5, 0.5], 5), found);

  again.close();
  assert.throws(() => again.query([0.5, 0.5, 0.5], 1), exactly(Error, 'Index.close() was called; this index can no longer be used.'));
});
