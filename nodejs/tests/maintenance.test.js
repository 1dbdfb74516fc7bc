'use strict';

// Vector access, distances, deletion marks, capacity and query breadth.

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly } = require('./support');

const { Index, Space, StorageDataType } = quiver;

function euclidean(dimensions, options = {}) {
  return new Index({ space: Space.Euclidean, numDimensions: dimensions, ...options });
}

test('getVector returns the stored vector as the storage type keeps it', () => {
  const cases = [
    [{ space: Space.Euclidean, storageDataType: StorageDataType.Float32 }, [0.5, -0.25], [0.5, -0.25]],
    [{ space: Space.Euclidean, storageDataType: StorageDataType.Float8 }, [0.5, -1], [Math.fround(63 / 127), -1]],
    [{ space: Space.Cosine, storageDataType: StorageDataType.Float32 }, [3, 4], [Math.fround(0.6), Math.fround(0.8)]],
    [{ space: Space.InnerProduct, storageDataType: StorageDataType.Float32 }, [1, 2], [1, 2]],
    [{ space: Space.Euclidean, storageDataType: StorageDataType.E4M3 }, [0.5, 2], [0.5, 2]],
  ];
  for (const [options, vector, expected] of cases) {
    const index = new Index({ numDimensions: 2, ...options });
    index.addItem(vector, 3);
    const got = index.getVector(3);
    assert.equal(got.length, 2, JSON.stringify(options));
    for (let i = 0; i < 2; i++) {
      assert.ok(Math.abs(got[i] - expected[i]) < 1e-6, `${JSON.stringify(options)}: ${got} vs ${expected}`);
    }
  }
});

test('getVector and getVectors of an absent or deleted label fail with the index message', () => {
  const index = euclidean(2);
  index.addItems([[1, 2], [3, 4]], [5, 6]);
  assert.throws(() => index.getVector(7), exactly(Error, 'Label 7 not found in index.'));
  assert.throws(() => index.getVector(2n ** 64n - 1n), exactly(Error, 'Label 18446744073709551615 not found in index.'));
  index.markDeleted(5);
  assert.throws(() => index.getVector(5), exactly(Error, 'Label 5 not found in index.'));
  assert.throws(() => index.getVectors([6, 5]), exactly(Error, 'Label 5 not found in index.'));
  index.unmarkDeleted(5);
  assert.deepEqual(index.getVector(5), [1, 2]);
  assert.deepEqual(index.getVectors([6, 5, 6]), [[3, 4], [1, 2], [3, 4]]);
  assert.deepEqual(index.getVectors([]), []);
});

test('getDistance measures two given vectors as the index does', () => {
  assert.equal(euclidean(2).getDistance([0, 0], [3, 4]), 25);
  const cosine = new Index({ space: Space.Cosine, numDimensions: 2 });
  assert.ok(Math.abs(cosine.getDistance([1, 0], [0, 5]) - 1) < 1e-6);
  assert.ok(Math.abs(cosine.getDistance([2, 0], [7, 0])) < 1e-6);
  const wrong = euclidean(3);
  assert.throws(() => wrong.getDistance([1, 2], [1, 2, 3]),
    exactly(Error, 'Index has 3 dimensions, but received vectors of size: 2 and 3.'));
  assert.throws(() => wrong.getDistance([1, 2, 3], []),
    exactly(Error, 'Index has 3 dimensions, but received vectors of size: 3 and 0.'));
});

test('has tells whether a label was ever added, deleted ones included', () => {
  const index = euclidean(1);
  index.addItems([[1], [2]], [5, 9]);
  index.markDeleted(5);
  const cases = [[5, true], [9, true], [9n, true], [6, false], [0, false], [2n ** 64n - 1n, false]];
  for (const [label, expected] of cases) assert.equal(index.has(label), expected, String(label));
  index.addItem([3], 2n ** 64n - 1n);
  assert.equal(index.has(2n ** 64n - 1n), true);
});

test('isDeleted and numLiveElements follow every change of the deletion state; has keeps deleted ids', () => {
  const index = euclidean(1, { reuseDeletedSlots: true });
  index.addItems([[1], [2], [3]], [5, 9, 2n ** 64n - 1n]);
  // Each step, then [id, has, isDeleted] for the ids it concerns, and the live count.
  const steps = [
    ['added', () => {}, [[5, true, false], [9, true, false], [4, false, false]], 3],
    ['5 deleted', () => index.markDeleted(5), [[5, true, true], [9, true, false]], 2],
    ['top id deleted', () => index.markDeleted(2n ** 64n - 1n), [[2n ** 64n - 1n, true, true]], 1],
    ['5 undeleted', () => index.unmarkDeleted(5), [[5, true, false]], 2],
    ['5 deleted again', () => index.markDeleted(5), [[5, true, true]], 1],
    ['5 added again', () => index.addItem([1.5], 5), [[5, true, false]], 2],
    // A new id takes the deleted slot of the top id, which the index then forgets.
    ['new id in a reused slot', () => index.addItem([4], 11),
      [[11, true, false], [2n ** 64n - 1n, false, false]], 3],
  ];
  for (const [step, change, ids, live] of steps) {
    change();
    for (const [id, has, deleted] of ids) {
      assert.deepEqual([index.has(id), index.isDeleted(id)], [has, deleted], `${step}: id ${id}`);
    }
    assert.equal(index.numLiveElements, live, step);
    assert.equal(index.query([0], live).neighbors.length, live, step);
  }
  assert.equal(index.numElements, 3);
  assert.equal(index.length, 3);
});

test('markDeleted and unmarkDeleted toggle the mark and reject the wrong state', () => {
  const index = euclidean(1);
  index.addItems([[1], [2]], [5, 9]);
  index.markDeleted(5);
  assert.deepEqual(index.ids.sort((a, b) => a - b), [5, 9]);
  assert.equal(index.length, 2);
  assert.equal(index.numElements, 2);
  assert.deepEqual(index.query([1], 1).neighbors, [9]);

  const failures = [
    [() => index.markDeleted(5), 'The requested to delete element is already deleted'],
    [() => index.markDeleted(4), 'Label not found'],
    [() => index.unmarkDeleted(9), 'The requested to undelete element is not deleted'],
    [() => index.unmarkDeleted(4), 'Label not found'],
  ];
  for (const [call, message] of failures) assert.throws(call, exactly(Error, message), message);

  assert.equal(index.unmarkDeleted(5), undefined);
  assert.deepEqual(index.query([1], 1).neighbors, [5]);
  assert.equal(index.markDeleted(9), undefined);
});

test('resize and the maxElements setter change the capacity and refuse to shrink below the count', () => {
  const index = euclidean(2);
  index.addItems([[1, 1], [2, 2], [3, 3]]);
  assert.equal(index.resize(10), undefined);
  assert.equal(index.maxElements, 10);
  index.maxElements = 1000;
  assert.equal(index.maxElements, 1000);
  index.resize(3);
  assert.equal(index.maxElements, 3);
  const shrink = 'Cannot resize to 2 elements, as this index already contains 3 elements.';
  assert.throws(() => index.resize(2), exactly(Error, shrink));
  assert.throws(() => { index.maxElements = 2; }, exactly(Error, shrink));
  assert.throws(() => { index.maxElements = 2.99; }, exactly(Error, shrink));
  assert.equal(index.maxElements, 3);
  assert.deepEqual(index.getVectors([0, 1, 2]), [[1, 1], [2, 2], [3, 3]]);
});

test('ef reads and sets the query breadth', () => {
  const index = euclidean(2);
  assert.equal(index.ef, 10);
  index.ef = 20;
  assert.equal(index.ef, 20);
  index.ef = 57.8;
  assert.equal(index.ef, 57);
  assert.throws(() => { index.ef = '20'; }, exactly(TypeError, 'ef must be set to a number'));
  assert.equal(index.ef, 57);
});

test('ids lists every label once, in any order', () => {
  const index = euclidean(1);
  assert.deepEqual(index.ids, []);
  const labels = [3, 1, 2 ** 40, 77, 0];
  index.addItems(labels.map((l, i) => [i]), labels);
  assert.deepEqual(index.ids.sort((a, b) => a - b), [...labels].sort((a, b) => a - b));
  assert.equal(index.length, labels.length);
});
