'use strict';

// How JavaScript values become vectors and labels, and how failures of that conversion
// reach JavaScript inside and outside the members' work regions (nodejs/error_region.h).

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly } = require('./support');

const { Index, Space } = quiver;

function conversionError(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected the call to throw');
}

test('a non-number element is a TypeError outside the work region and an Error inside it', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  index.addItem([1, 2, 3], 1);
  const outside = conversionError(() => index.addItem([1, '2', 3]));
  assert.equal(Object.getPrototypeOf(outside), TypeError.prototype);
  assert.ok(outside.message.length > 0);

  const inside = conversionError(() => index.query([1, '2', 3]));
  assert.equal(Object.getPrototypeOf(inside), Error.prototype);
  assert.equal(inside.message, outside.message);

  const insideBatch = conversionError(() => index.query([[1, 2, 3], [1, '2', 3]]));
  assert.equal(Object.getPrototypeOf(insideBatch), Error.prototype);
  assert.equal(insideBatch.message, outside.message);
  assert.equal(index.numElements, 1);
});

test('non-number vector elements and holes fail every member that converts outside its work region', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  index.addItem([1, 2, 3], 1);
  // eslint-disable-next-line no-sparse-arrays
  const badVectors = [[1, '2', 3], [1, , 3], [1, null, 3], [1, undefined, 3], [1, 2n, 3], [1, {}, 3]];
  for (const vector of badVectors) {
    const calls = [
      () => index.addItem(vector),
      () => index.addItems([[1, 2, 3], vector]),
      () => index.getDistance(vector, [1, 2, 3]),
      () => index.getDistance([1, 2, 3], vector),
    ];
    for (const call of calls) {
      assert.throws(call, (error) => Object.getPrototypeOf(error) === TypeError.prototype, String(vector));
    }
    assert.throws(() => index.query(vector), (error) => Object.getPrototypeOf(error) === Error.prototype);
  }
  for (const [ids, message] of [
    [[1, '2'], 'ids[1] must be a number or a BigInt; got a string.'],
    [[1, null], 'ids[1] must be a number or a BigInt; got null.'],
    [[undefined], 'ids[0] must be a number or a BigInt; got undefined.'],
    // eslint-disable-next-line no-sparse-arrays
    [[1, , 3], 'ids[1] must be a number or a BigInt; got undefined.'],
  ]) {
    assert.throws(() => index.getVectors(ids), exactly(TypeError, `getVectors() ${message}`));
    assert.throws(() => index.addItems([[1, 2, 3]], ids), exactly(TypeError, `addItems() ${message}`));
  }
  assert.equal(index.numElements, 1);
  assert.deepEqual(index.ids, [1]);
});

test('only Float32Array and Float64Array are vectors, and only BigUint64Array and Float64Array are id lists', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  for (const vector of [new Int32Array([1, 2]), new Uint8Array([1, 2]), new BigInt64Array([1n, 2n])]) {
    assert.throws(() => index.addItem(vector),
      exactly(TypeError, "addItem() missing required argument: 'vector' (an array)"));
    assert.throws(() => index.query(vector),
      exactly(TypeError, "query() missing required argument: 'vector' (an array or an array of arrays)"));
  }
  for (const ids of [new Float32Array([1]), new Uint32Array([1]), new BigInt64Array([1n])]) {
    assert.throws(() => index.getVectors(ids),
      exactly(TypeError, "getVectors() missing required argument: 'ids' (an array of numbers)"));
  }
});

test('vector elements are rounded to 32-bit floats', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  index.addItem([0.1, 1 / 3, 16777217], 4);
  assert.deepEqual(index.getVector(4), [Math.fround(0.1), Math.fround(1 / 3), 16777216]);
  assert.equal(index.getDistance([0.1, 0, 0], [0, 0, 0]), Math.fround(Math.fround(0.1) * Math.fround(0.1)));
});

test('a value beyond the float range becomes Infinity, which every storage type refuses', () => {
  for (const storageDataType of Object.values(quiver.StorageDataType)) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 1, storageDataType });
    assert.throws(() => index.addItem([-1e40], 1),
      exactly(RangeError, 'addItem() vector component 0 is -Infinity; only finite numbers can be stored or searched.'));
    assert.equal(index.numElements, 0);
  }
});

test('an array shortened by a getter during the conversion ends the vector early', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  const vector = [1, 2, 3];
  Object.defineProperty(vector, 0, { get() { vector.length = 2; return 1; } });
  assert.equal(index.addItem(vector, 9), 9);
  assert.deepEqual(index.getVector(9), [1, 2]);
});

test('an exception thrown by a getter outside the work region reaches JavaScript as it is', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  const marker = new RangeError('from the getter');
  const vector = [1, 2];
  Object.defineProperty(vector, 1, { get() { throw marker; } });
  assert.throws(() => index.addItem(vector), (error) => error === marker);
  assert.throws(() => index.query(vector), exactly(Error, 'from the getter'));
});

test('a sparse array of huge length fails at its first hole without reserving its length', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  const sparse = [];
  sparse.length = 2 ** 32 - 1;
  assert.throws(() => index.addItem(sparse), (error) => Object.getPrototypeOf(error) === TypeError.prototype);
  // Its first element is a hole, not a number, so it is taken as a batch of non-arrays.
  assert.throws(() => index.query(sparse), exactly(TypeError,
    'query() expected one- or two-dimensional input data (either a single query vector or multiple query vectors)'));
  sparse[0] = 1;
  assert.throws(() => index.query(sparse), (error) => Object.getPrototypeOf(error) === Error.prototype);
});
