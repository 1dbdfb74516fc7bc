'use strict';

// The argument tests that every member makes before it touches the index.

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly } = require('./support');

const { Index } = quiver;

function filledIndex() {
  const index = new Index({ space: 0, numDimensions: 2 });
  index.addItems([[0, 0], [1, 1]], [1, 2]);
  return index;
}

const notArrays = [undefined, null, 3, 'abc', {}, new Float32Array(2), Buffer.from([1, 2])];
// Float32Array and Float64Array are vectors too; no other typed array is.
const notVectors = [undefined, null, 3, 'abc', {}, new Int8Array(2), new Float64Array(2).buffer, Buffer.from([1, 2])];
const notNumbers = [undefined, null, '3', [3], {}, 3n, true];
// Ids may also be BigInts.
const notIds = [undefined, null, '3', [3], {}, true];
const notStrings = [undefined, null, 42, ['a'], {}, Buffer.from('a')];

const cases = [
  ['addItem', "addItem() missing required argument: 'vector' (an array)", notVectors, (i, v) => i.addItem(v)],
  ['addItems', "addItems() missing required argument: 'vectors' (an array of arrays)", notVectors, (i, v) => i.addItems(v)],
  ['query', "query() missing required argument: 'vector' (an array or an array of arrays)", notVectors, (i, v) => i.query(v)],
  ['getVector', "getVector() missing required argument: 'id' (a number)", notIds, (i, v) => i.getVector(v)],
  ['getVectors', "getVectors() missing required argument: 'ids' (an array of numbers)", notArrays, (i, v) => i.getVectors(v)],
  ['markDeleted', "markDeleted() missing required argument: 'id' (a number)", notIds, (i, v) => i.markDeleted(v)],
  ['unmarkDeleted', "unmarkDeleted() missing required argument: 'id' (a number)", notIds, (i, v) => i.unmarkDeleted(v)],
  ['resize', "resize() missing required argument: 'newSize' (a number)", notNumbers, (i, v) => i.resize(v)],
  ['has', "has() missing required argument: 'id' (a number)", notIds, (i, v) => i.has(v)],
  ['isDeleted', "isDeleted() missing required argument: 'id' (a number)", notIds, (i, v) => i.isDeleted(v)],
  ['saveIndex', "saveIndex() missing required argument: 'path' (a string)", notStrings, (i, v) => i.saveIndex(v)],
  ['loadIndex', "loadIndex() missing required argument: 'path' (a string)", notStrings, (i, v) => Index.loadIndex(v)],
  ['fromBuffer', "fromBuffer() missing required argument: 'buffer' (a Buffer)",
    [undefined, null, 'abc', [1, 2, 3], {}, new ArrayBuffer(8)], (i, v) => Index.fromBuffer(v)],
  ['getDistance (first)', "getDistance() missing required arguments: 'a' and 'b' (both arrays)", notVectors, (i, v) => i.getDistance(v, [1, 2])],
  ['getDistance (second)', "getDistance() missing required arguments: 'a' and 'b' (both arrays)", notVectors, (i, v) => i.getDistance([1, 2], v)],
  ['ef =', 'ef must be set to a number', notNumbers, (i, v) => { i.ef = v; }],
  ['maxElements =', 'maxElements must be set to a number', notNumbers, (i, v) => { i.maxElements = v; }],
];

for (const [member, message, badValues, call] of cases) {
  test(`${member} rejects a missing or mistyped argument with its TypeError`, () => {
    const index = filledIndex();
    const before = index.toString();
    for (const value of badValues) {
      assert.throws(() => call(index, value), exactly(TypeError, message), `${member}(${String(value)})`);
    }
    assert.equal(index.toString(), before);
    assert.equal(index.ef, 10);
  });
}

test('members with no arguments at all throw the same TypeErrors', () => {
  const index = filledIndex();
  const calls = [
    [() => index.addItem(), "addItem() missing required argument: 'vector' (an array)"],
    [() => index.addItems(), "addItems() missing required argument: 'vectors' (an array of arrays)"],
    [() => index.query(), "query() missing required argument: 'vector' (an array or an array of arrays)"],
    [() => index.getVector(), "getVector() missing required argument: 'id' (a number)"],
    [() => index.getVectors(), "getVectors() missing required argument: 'ids' (an array of numbers)"],
    [() => index.markDeleted(), "markDeleted() missing required argument: 'id' (a number)"],
    [() => index.unmarkDeleted(), "unmarkDeleted() missing required argument: 'id' (a number)"],
    [() => index.resize(), "resize() missing required argument: 'newSize' (a number)"],
    [() => index.has(), "has() missing required argument: 'id' (a number)"],
    [() => index.saveIndex(), "saveIndex() missing required argument: 'path' (a string)"],
    [() => Index.loadIndex(), "loadIndex() missing required argument: 'path' (a string)"],
    [() => Index.fromBuffer(), "fromBuffer() missing required argument: 'buffer' (a Buffer)"],
    [() => index.getDistance(), "getDistance() missing required arguments: 'a' and 'b' (both arrays)"],
    [() => index.getDistance([1, 2]), "getDistance() missing required arguments: 'a' and 'b' (both arrays)"],
  ];
  for (const [call, message] of calls) {
    assert.throws(call, exactly(TypeError, message), message);
  }
});

test('batch elements that are not arrays throw the batch TypeErrors', () => {
  const index = filledIndex();
  assert.throws(() => index.addItems([[1, 2], 3]),
    exactly(TypeError, "addItems() expected each element of 'vectors' to be an array"));
  assert.throws(() => index.addItems([[1, 2], new Int16Array(2)]),
    exactly(TypeError, "addItems() expected each element of 'vectors' to be an array"));
  assert.throws(() => index.query([[1, 2], 3]),
    exactly(TypeError, 'query() expected one- or two-dimensional input data (either a single query vector or multiple query vectors)'));
  assert.throws(() => index.query(['a', [1, 2]]),
    exactly(TypeError, 'query() expected one- or two-dimensional input data (either a single query vector or multiple query vectors)'));
  assert.equal(index.numElements, 2);
});

test('optional arguments other than ids count as absent when they are of the wrong type', () => {
  const index = new Index({ space: 0, numDimensions: 2 });
  assert.equal(index.addItem([0.1, 0.2]), 0);
  assert.equal(index.addItem([0.3, 0.4], 7), 7);
  assert.deepEqual(index.addItems([[1, 2]], undefined, 'two'), [1]);
  assert.deepEqual(index.addItems([[3, 4]], null, 3n), [2]);
  assert.deepEqual(index.addItems([[5, 6]], undefined, 2), [3]);
  // k defaults to 1 when it is not a number.
  assert.equal(index.query([0.1, 0.2], '3').neighbors.length, 1);
  assert.equal(index.query([[0.1, 0.2]], null, 'x', {}).neighbors[0].length, 1);
  assert.equal(Index.fromBuffer(index.toBuffer(), 'not options').numElements, 5);
});

test('a number outside its parameter\'s range is refused with a RangeError instead of wrapping', () => {
  const index = filledIndex();
  const range = (what, min, max, got) => `${what} must be an integer from ${min} to ${max}; got ${got}.`;
  const INT32 = [-2147483648, 2147483647];
  const cases = [
    [() => new Index({ space: 0, numDimensions: 2 ** 32 + 3 }), range('Index() numDimensions', 1, 2147483647, 4294967299)],
    [() => new Index({ space: 0, numDimensions: 0 }), range('Index() numDimensions', 1, 2147483647, 0)],
    [() => new Index({ space: 0, numDimensions: NaN }), range('Index() numDimensions', 1, 2147483647, NaN)],
    [() => new Index({ space: 0, numDimensions: 2, M: 1 }), range('Index() M', 2, 32767, 1)],
    [() => new Index({ space: 0, numDimensions: 2, M: 2 ** 64 }), range('Index() M', 2, 32767, 18446744073709552000)],
    [() => new Index({ space: 0, numDimensions: 2, efConstruction: -1 }), range('Index() efConstruction', 0, 2147483647, -1)],
    [() => new Index({ space: 0, numDimensions: 2, maxElements: -1 }), range('Index() maxElements', 0, 4294967295, -1)],
    [() => new Index({ space: 0, numDimensions: 2, maxElements: Infinity }), range('Index() maxElements', 0, 4294967295, Infinity)],
    [() => index.query([0, 0], 1e12), range('query() k', 0, 2147483647, 1000000000000)],
    [() => index.query([[0, 0]], -1), range('query() k', 0, 2147483647, -1)],
    [() => index.query([0, 0], 2 ** 32 - 1), range('query() k', 0, 2147483647, 4294967295)],
    [() => index.query([0, 0], NaN), range('query() k', 0, 2147483647, NaN)],
    [() => index.query([0, 0], 1, 2 ** 31), range('query() numThreads', ...INT32, 2147483648)],
    [() => index.query([0, 0], 1, -1, 2 ** 32 + 5), range('query() queryEf', ...INT32, 4294967301)],
    [() => index.query([[0, 0]], 1, -1, -Infinity), range('query() queryEf', ...INT32, -Infinity)],
    [() => index.addItems([[0, 0]], undefined, 2 ** 40), range('addItems() numThreads', ...INT32, 1099511627776)],
    [() => index.resize(-1), range('resize() newSize', 0, 4294967295, -1)],
    [() => index.resize(2 ** 32), range('resize() newSize', 0, 4294967295, 4294967296)],
    [() => { index.maxElements = -1; }, range('maxElements', 0, 4294967295, -1)],
    [() => { index.ef = 1e10; }, range('ef', 0, 2147483647, 10000000000)],
    [() => { index.ef = -1; }, range('ef', 0, 2147483647, -1)],
    [() => Index.fromBuffer(index.toBuffer(), { numDimensions: 2 ** 31 }), range('fromBuffer() numDimensions', ...INT32, 2147483648)],
  ];
  const before = index.toBuffer();
  for (const [call, message] of cases) {
    assert.throws(call, exactly(RangeError, message), message);
  }
  assert.ok(index.toBuffer().equals(before));
  assert.deepEqual([index.ef, index.maxElements, index.numElements], [10, 2, 2]);

  // The ends of each range are accepted, and fractions are dropped before the test.
  assert.equal(index.query([0, 0], -0.5).neighbors.length, 0);
  assert.equal(index.query([0, 0], 2.9, 2 ** 31 - 1, -(2 ** 31)).neighbors.length, 2);
  index.ef = 2 ** 31 - 1;
  assert.equal(index.ef, 2 ** 31 - 1);
  index.ef = 0.9;
  assert.equal(index.ef, 0);
  assert.equal(new Index({ space: 0, numDimensions: 2, M: 2, efConstruction: 0, maxElements: 0 }).toString(),
    'Index(space=Euclidean, dimensions=2, storageDatatType=Float32, M=2, efConstruction=2, numElements=0, maxElements=0)');
});

test('options objects refuse a key they do not know, naming it and the known ones, before any work', async () => {
  const index = filledIndex();
  const buffer = index.toBuffer();
  const path = require('node:path').join(require('node:os').tmpdir(), `quiver-options-${process.pid}.bin`);
  const unknown = (member, key, known) =>
    exactly(TypeError, `${member} options.${key} is unknown; the known options are ${known}.`);
  const query = 'exact, filter, numThreads, queryEf, typedResults';
  const load = 'numDimensions, reuseDeletedSlots, signal, space, storageDataType';
  assert.throws(() => index.query([0, 0], 1, { ef: 100 }), unknown('query()', 'ef', query));
  assert.throws(() => index.query([[0, 0]], 1, { queryEf: 5, filter: null, 7: true }), unknown('query()', '7', query));
  const rejections = [
    [() => index.queryAsync([0, 0], 1, { ef: 100 }), unknown('queryAsync()', 'ef', `${query.replace('queryEf, ', 'queryEf, signal, ')}`)],
    [() => index.addItemsAsync([[3, 3]], null, { threads: 2 }), unknown('addItemsAsync()', 'threads', 'numThreads, onProgress, signal')],
    [() => index.saveIndexAsync(path, { overwrite: true }), unknown('saveIndexAsync()', 'overwrite', 'signal')],
    [() => index.toBufferAsync({ sigal: undefined }), unknown('toBufferAsync()', 'sigal', 'signal')],
    [() => Index.loadIndexAsync(path, { dimensions: 2 }), unknown('loadIndexAsync()', 'dimensions', `${load}, view`)],
    [() => Index.fromBufferAsync(buffer, { numDimensions: 2, storage: 32 }), unknown('fromBufferAsync()', 'storage', load)],
    // A Buffer is in memory already: only files are viewed.
    [() => Index.fromBufferAsync(buffer, { view: true }), unknown('fromBufferAsync()', 'view', load)],
  ];
  for (const [call, expected] of rejections) await assert.rejects(call(), expected);
  assert.equal(index.numElements, 2);
  assert.equal(require('node:fs').existsSync(path), false);

  // Only own string keys count; every known key passes.
  const inherited = Object.assign(Object.create({ ef: 100 }), { [Symbol('tag')]: 1 });
  assert.deepEqual(index.query([0, 0], 1, inherited).neighbors, [1]);
  const all = { filter: [2], numThreads: 1, queryEf: 4, typedResults: undefined };
  assert.deepEqual(index.query([0, 0], 1, all).neighbors, [2]);
  assert.deepEqual((await index.queryAsync([0, 0], 1, { ...all, signal: undefined })).neighbors, [2]);
  assert.deepEqual(await index.addItemsAsync([[3, 3]], null, { numThreads: 1, onProgress: () => {}, signal: undefined }), [0]);
  assert.equal((await Index.fromBufferAsync(buffer, { space: 0, numDimensions: 2, storageDataType: 32, reuseDeletedSlots: false })).numElements, 2);
});

test('the positional arguments, the constructor and the synchronous loads keep their readings', () => {
  const index = filledIndex();
  assert.deepEqual(index.query([0, 0], 2, 1, 50).neighbors, [1, 2]);
  // Their options are read by name: other keys are left alone.
  assert.equal(new Index({ space: 0, numDimensions: 2, ef: 100 }).ef, 10);
  assert.equal(Index.fromBuffer(index.toBuffer(), { numDimensions: 2, dims: 3 }).numElements, 2);
});
