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
const notNumbers = [undefined, null, '3', [3], {}, 3n, true];
const notStrings = [undefined, null, 42, ['a'], {}, Buffer.from('a')];

const cases = [
  ['addItem', "addItem() missing required argument: 'vector' (an array)", notArrays, (i, v) => i.addItem(v)],
  ['addItems', "addItems() missing required argument: 'vectors' (an array of arrays)", notArrays, (i, v) => i.addItems(v)],
  ['query', "query() missing required argument: 'vector' (an array or an array of arrays)", notArrays, (i, v) => i.query(v)],
  ['getVector', "getVector() missing required argument: 'id' (a number)", notNumbers, (i, v) => i.getVector(v)],
  ['getVectors', "getVectors() missing required argument: 'ids' (an array of numbers)", notArrays, (i, v) => i.getVectors(v)],
  ['markDeleted', "markDeleted() missing required argument: 'id' (a number)", notNumbers, (i, v) => i.markDeleted(v)],
  ['unmarkDeleted', "unmarkDeleted() missing required argument: 'id' (a number)", notNumbers, (i, v) => i.unmarkDeleted(v)],
  ['resize', "resize() missing required argument: 'newSize' (a number)", notNumbers, (i, v) => i.resize(v)],
  ['has', "has() missing required argument: 'id' (a number)", notNumbers, (i, v) => i.has(v)],
  ['saveIndex', "saveIndex() missing required argument: 'path' (a string)", notStrings, (i, v) => i.saveIndex(v)],
  ['loadIndex', "loadIndex() missing required argument: 'path' (a string)", notStrings, (i, v) => Index.loadIndex(v)],
  ['fromBuffer', "fromBuffer() missing required argument: 'buffer' (a Buffer)",
    [undefined, null, 'abc', [1, 2, 3], {}, new ArrayBuffer(8)], (i, v) => Index.fromBuffer(v)],
  ['getDistance (first)', "getDistance() missing required arguments: 'a' and 'b' (both arrays)", notArrays, (i, v) => i.getDistance(v, [1, 2])],
  ['getDistance (second)', "getDistance() missing required arguments: 'a' and 'b' (both arrays)", notArrays, (i, v) => i.getDistance([1, 2], v)],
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
  assert.throws(() => index.addItems([[1, 2], new Float32Array(2)]),
    exactly(TypeError, "addItems() expected each element of 'vectors' to be an array"));
  assert.throws(() => index.query([[1, 2], 3]),
    exactly(TypeError, 'query() expected one- or two-dimensional input data (either a single query vector or multiple query vectors)'));
  assert.throws(() => index.query(['a', [1, 2]]),
    exactly(TypeError, 'query() expected one- or two-dimensional input data (either a single query vector or multiple query vectors)'));
  assert.equal(index.numElements, 2);
});

test('optional arguments of the wrong type count as absent', () => {
  const index = new Index({ space: 0, numDimensions: 2 });
  const assigned = index.addItem([0.1, 0.2], '7');
  assert.equal(assigned, 0);
  assert.equal(index.addItem([0.3, 0.4], 7), 7);
  assert.deepEqual(index.addItems([[1, 2]], 'not ids', 'two'), [1]);
  assert.deepEqual(index.addItems([[3, 4]], null), [2]);
  assert.deepEqual(index.addItems([[5, 6]], undefined, 2), [3]);
  // k defaults to 1 when it is not a number.
  assert.equal(index.query([0.1, 0.2], '3').neighbors.length, 1);
  assert.equal(index.query([[0.1, 0.2]], null, 'x', {}).neighbors[0].length, 1);
  assert.equal(Index.fromBuffer(index.toBuffer(), 'not options').numElements, 5);
});
