'use strict';

// Ids: number ids are the integers from 0 to 2^53 - 1, BigInt ids cover the unsigned 64-bit
// range, and every id comes back in the form that names it exactly (a number up to
// Number.MAX_SAFE_INTEGER, else a BigInt).

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly } = require('./support');

const { Index, Space } = quiver;

const MAX_BIGINT_ID = 2n ** 64n - 1n;
const idRange = (what, got) => `${what} must be an integer from 0 to 9007199254740991 or a BigInt from 0n to 18446744073709551615n; got ${got}.`;

function newIndex() {
  return new Index({ space: Space.Euclidean, numDimensions: 2 });
}

test('every storable id comes back exactly and works again in every member', () => {
  const cases = [
    // [id given, id returned]
    [0, 0],
    [0n, 0],
    [5n, 5],
    [2 ** 53 - 1, 2 ** 53 - 1],
    [2n ** 53n - 1n, 2 ** 53 - 1],
    [2n ** 53n, 2n ** 53n],
    [2n ** 63n, 2n ** 63n],
    [MAX_BIGINT_ID, MAX_BIGINT_ID],
  ];
  for (const [given, returned] of cases) {
    const label = `${typeof given} ${given}`;
    const index = newIndex();
    index.addItem([9, 9], 7);
    assert.equal(index.addItem([1, 2], given), returned, label);
    assert.deepEqual(index.ids.filter((id) => id !== 7), [returned], label);
    assert.deepEqual(index.query([1, 2]).neighbors, [returned], label);
    assert.deepEqual(index.query([[1, 2]]).neighbors, [[returned]], label);
    const loaded = Index.fromBuffer(index.toBuffer());
    for (const target of [index, loaded]) {
      // The id as it came back, and as the BigInt it stands for, name the same element.
      for (const id of [returned, BigInt(returned)]) {
        assert.equal(target.has(id), true, label);
        assert.deepEqual(target.getVector(id), [1, 2], label);
        assert.deepEqual(target.getVectors([id, 7]), [[1, 2], [9, 9]], label);
      }
      assert.deepEqual(target.getVectors(new BigUint64Array([BigInt(returned)])), [[1, 2]], label);
      target.markDeleted(returned);
      assert.deepEqual(target.query([1, 2]).neighbors, [7], label);
      target.unmarkDeleted(BigInt(returned));
      assert.deepEqual(target.query([1, 2]).neighbors, [returned], label);
    }
  }
});

test('results carry each id as a number when it is safe and as a BigInt otherwise', () => {
  const index = newIndex();
  assert.deepEqual(index.addItems([[0, 0], [1, 1], [2, 2]], [3, 2n ** 60n, 2 ** 53 - 1]),
    [3, 2n ** 60n, 2 ** 53 - 1]);
  assert.deepEqual(index.query([0, 0], 3).neighbors, [3, 2n ** 60n, 2 ** 53 - 1]);
  assert.deepEqual(index.query([[2, 2]], 3).neighbors, [[2 ** 53 - 1, 2n ** 60n, 3]]);
  assert.deepEqual(index.ids.map(String).sort(), ['1152921504606846976', '3', '9007199254740991']);
  // An index that only ever holds safe ids never shows a BigInt.
  const small = newIndex();
  small.addItems([[0, 0], [1, 1]], [1n, 2n]);
  assert.deepEqual([small.ids.sort(), small.query([0, 0], 2).neighbors], [[1, 2], [1, 2]]);
});

test('id lists may be arrays of numbers and BigInts, BigUint64Arrays or Float64Arrays', () => {
  const lists = [
    [[5, 6n], [5, 6]],
    [new BigUint64Array([5n, MAX_BIGINT_ID]), [5, MAX_BIGINT_ID]],
    [new Float64Array([5, 2 ** 53 - 1]), [5, 2 ** 53 - 1]],
  ];
  for (const [ids, expected] of lists) {
    const index = newIndex();
    assert.deepEqual(index.addItems([[1, 1], [2, 2]], ids), expected, String(ids));
    assert.deepEqual(index.getVectors(ids), [[1, 1], [2, 2]], String(ids));
  }
  // Absent, undefined and null leave the ids to the counter, in addItems as in addItem.
  const index = newIndex();
  assert.deepEqual(index.addItems([[1, 1]]), [0]);
  assert.deepEqual(index.addItems([[1, 1]], undefined), [1]);
  assert.deepEqual(index.addItems([[1, 1]], null), [2]);
  assert.equal(index.addItem([1, 1], undefined), 3);
  assert.equal(index.addItem([1, 1], null), 4);
});

test('ids that cannot name exactly one element are refused with a RangeError', () => {
  const refused = [
    [-1, '-1'], [-0.5, '-0.5'], [1.5, '1.5'], [NaN, 'NaN'], [Infinity, 'Infinity'], [-Infinity, '-Infinity'],
    [2 ** 53, '9007199254740992'], [1e30, '1e+30'], [-1n, '-1n'], [2n ** 64n, '18446744073709551616n'],
  ];
  const index = newIndex();
  index.addItem([1, 2], 1);
  const before = index.toBuffer();
  for (const [id, shown] of refused) {
    const calls = [
      ['addItem() id', () => index.addItem([3, 4], id)],
      ['addItems() ids[1]', () => index.addItems([[3, 4], [5, 6]], [2, id])],
      ['getVector() id', () => index.getVector(id)],
      ['getVectors() ids[0]', () => index.getVectors([id])],
      ['has() id', () => index.has(id)],
      ['markDeleted() id', () => index.markDeleted(id)],
      ['unmarkDeleted() id', () => index.unmarkDeleted(id)],
    ];
    if (typeof id === 'number') {
      calls.push(['addItems() ids[0]', () => index.addItems([[3, 4]], new Float64Array([id]))]);
    }
    for (const [what, call] of calls) {
      assert.throws(call, exactly(RangeError, idRange(what, shown)), `${what} ${shown}`);
    }
  }
  assert.ok(index.toBuffer().equals(before));
});

test('an id of another type is a TypeError, never an id the counter picks', () => {
  const index = newIndex();
  index.addItem([1, 2], 0);
  const before = index.toBuffer();
  const cases = [
    [() => index.addItem([3, 4], '5'), "addItem() id must be a number or a BigInt; got a string."],
    [() => index.addItem([3, 4], [5]), "addItem() id must be a number or a BigInt; got an array."],
    [() => index.addItem([3, 4], true), "addItem() id must be a number or a BigInt; got a boolean."],
    [() => index.addItem([3, 4], {}), "addItem() id must be a number or a BigInt; got an object."],
    [() => index.addItems([[3, 4]], 'not ids'),
      'addItems() ids must be an array of numbers or BigInts, a BigUint64Array or a Float64Array; got a string.'],
    [() => index.addItems([[3, 4]], new Uint32Array([5])),
      'addItems() ids must be an array of numbers or BigInts, a BigUint64Array or a Float64Array; got a typed array.'],
    [() => index.addItems([[3, 4]], 5),
      'addItems() ids must be an array of numbers or BigInts, a BigUint64Array or a Float64Array; got a number.'],
  ];
  for (const [call, message] of cases) assert.throws(call, exactly(TypeError, message), message);
  assert.ok(index.toBuffer().equals(before));
});
