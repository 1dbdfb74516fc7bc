'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly, randomVectors } = require('./support');

const { Index, Space, StorageDataType } = quiver;

function innerProductDistance(a, b) {
  let dot = 0;
  for (let i = 0; i < a.length; i++) dot += a[i] * b[i];
  return 1 - dot;
}

for (const [spaceName, space] of Object.entries(Space)) {
  for (const [storageName, storageDataType] of Object.entries(StorageDataType)) {
    test(`add and query end to end: ${spaceName} x ${storageName}`, () => {
      const dimensions = 8;
      const count = 40;
      const k = 3;
      const index = new Index({ space, numDimensions: dimensions, storageDataType });
      const vectors = randomVectors(count, dimensions, 7 + space + storageDataType);
      const ids = Array.from({ length: count }, (_, i) => 100 + i);
      assert.deepEqual(index.addItems(vectors, ids), ids);
      assert.equal(index.numElements, count);
      assert.equal(index.length, count);

      // The distance the index should report between the query vectors[row] and stored
      // element i. Euclidean and Cosine prepare both sides of getDistance as they prepare
      // stored and query vectors. InnerProduct's getDistance would add augmentation
      // components, but its queries are converted as its stored vectors are, so a stored
      // vector read back is the query as the index sees it.
      const stored = index.getVectors(ids);
      const expectedDistance = (row, i) => (space === Space.InnerProduct
        ? innerProductDistance(stored[row], stored[i])
        : index.getDistance(vectors[row], vectors[i]));

      // queryEf above the element count makes the search exhaustive.
      const result = index.query(vectors, k, 2, 64);
      assert.deepEqual(Object.keys(result), ['neighbors', 'distances']);
      assert.equal(Array.isArray(result), false);
      assert.equal(result.neighbors.length, count);
      assert.equal(result.distances.length, count);
      for (let row = 0; row < count; row++) {
        const neighbors = result.neighbors[row];
        const distances = result.distances[row];
        assert.equal(neighbors.length, k);
        assert.equal(distances.length, k);
        for (let j = 0; j < k; j++) {
          const expected = expectedDistance(row, ids.indexOf(neighbors[j]));
          assert.ok(Math.abs(distances[j] - expected) < 1e-4, `row ${row}: ${distances[j]} vs ${expected}`);
          if (j > 0) assert.ok(distances[j - 1] <= distances[j]);
        }
        const ranking = ids.map((id, i) => [expectedDistance(row, i), id]).sort((x, y) => x[0] - y[0]);
        if (ranking[1][0] - ranking[0][0] > 1e-4) assert.equal(neighbors[0], ranking[0][1], `row ${row}`);
        if (space === Space.Euclidean) assert.deepEqual([neighbors[0], distances[0]], [ids[row], 0]);
      }

      const single = index.query(vectors[5], k, 2, 64);
      assert.equal(Array.isArray(single), true);
      assert.equal(single.length, 0);
      assert.deepEqual(Object.keys(single), ['neighbors', 'distances']);
      assert.deepEqual(single.neighbors, result.neighbors[5]);
      assert.deepEqual(single.distances, result.distances[5]);
    });
  }
}

test('ids chosen by the index follow the counter, which ignores caller ids', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  assert.equal(index.addItem([1, 1], 7), 7);
  assert.equal(index.addItem([2, 2]), 0);
  assert.deepEqual(index.addItems([[3, 3], [4, 4]]), [1, 2]);
  assert.deepEqual(index.ids.sort((a, b) => a - b), [0, 1, 2, 7]);
});

test('a batch spread over several threads stores every row under a distinct id', () => {
  const index = new Index({ space: Space.Cosine, numDimensions: 4 });
  const vectors = randomVectors(200, 4, 3);
  const ids = index.addItems(vectors, undefined, 4);
  assert.deepEqual([...ids].sort((a, b) => a - b), Array.from({ length: 200 }, (_, i) => i));
  assert.equal(index.numElements, 200);
  assert.equal(index.maxElements, 200);
  const result = index.query(vectors, 1, 4, 50);
  assert.deepEqual(result.neighbors.map((row) => row[0]), ids);
});

test('a batch without ids stores row r under the counter\'s r-th next value on any number of threads, sync and async', async () => {
  const rows = 3000;
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  index.addItem([9, 9, 9]); // the counter starts at 1
  let first = 1;
  for (const numThreads of [1, 2, 4, 0]) { // 0: one per processor
    for (const add of [
      (vectors) => index.addItems(vectors, null, numThreads),
      (vectors) => index.addItemsAsync(vectors, null, { numThreads }),
    ]) {
      const vectors = new Float32Array(rows * 3).map((_, i) => first + i / 3);
      const expected = Array.from({ length: rows }, (_, r) => first + r);
      assert.deepEqual(await add(vectors), expected, `${numThreads} threads`);
      const misplaced = expected.filter((id, r) => index.getVector(id)[0] !== vectors[3 * r]);
      assert.deepEqual(misplaced, [], `${numThreads} threads: ids of rows stored under another row's id`);
      first += rows;
    }
  }
});

test('ids on both sides of 2^53 come back exactly from single and batch queries', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [5, 5]], [2n ** 53n, 2 ** 53 - 1]);
  assert.deepEqual(index.query([0.1, 0], 2).neighbors, [2n ** 53n, 2 ** 53 - 1]);
  assert.deepEqual(index.query([[5, 5.1]], 2).neighbors, [[2 ** 53 - 1, 2n ** 53n]]);
});

test('query reads k, numThreads and queryEf as the index expects them', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems(randomVectors(10, 2, 11));
  assert.equal(index.query([0.5, 0.5], 3, 8, 50).neighbors.length, 3);
  assert.equal(index.query([0.5, 0.5], 2.9).neighbors.length, 2);
  assert.equal(index.query([0.5, 0.5], 5, -1, 5.9).neighbors.length, 5);
  const breadthMessage = 'queryEf must be equal to or greater than the requested number of neighbors';
  assert.throws(() => index.query([0.5, 0.5], 6, -1, 5), exactly(Error, breadthMessage));
  assert.throws(() => index.query([[0.5, 0.5]], 6, -1, 5), exactly(Error, breadthMessage));
  for (const queryEf of [-1, 0, 3]) {
    assert.equal(index.query([0.5, 0.5], 3, -1, queryEf).neighbors.length, 3, String(queryEf));
  }
});

test('k = 0 gives empty results', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItem([1, 2]);
  const single = index.query([1, 2], 0);
  assert.deepEqual([single.neighbors, single.distances], [[], []]);
  assert.deepEqual(index.query([[1, 2], [3, 4]], 0), { neighbors: [[], []], distances: [[], []] });
});

test('a k outside 0 to 2^31 - 1 is rejected with a RangeError before anything else', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItem([1, 2]);
  for (const [k, shown] of [[-1, '-1'], [-2.5, '-2.5'], [2 ** 32 - 1, '4294967295'], [-(2 ** 31), '-2147483648']]) {
    const message = `query() k must be an integer from 0 to 2147483647; got ${shown}.`;
    assert.throws(() => index.query([1, 2], k), exactly(RangeError, message), String(k));
    assert.throws(() => index.query([[1, 2]], k), exactly(RangeError, message), String(k));
    // Even a vector of the wrong length is not looked at.
    assert.throws(() => index.query([1, 2, 3], k), exactly(RangeError, message), String(k));
  }
});

test('too few results raise the RecallError as a plain Error with the true count and the live count', async () => {
  const recall = (found, k) => `Fewer than expected results were retrieved; only found ${found} of ${k} requested neighbors because the index holds ${found} live element${found === 1 ? '' : 's'}.`;
  const empty = new Index({ space: Space.Euclidean, numDimensions: 2 });
  assert.throws(() => empty.query([1, 2]), exactly(Error, recall(0, 1)));
  await assert.rejects(empty.queryAsync([[1, 2]]), exactly(Error, recall(0, 1)));

  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 1], [2, 2], [3, 3], [4, 4]], [1, 2, 3, 4, 5]);
  index.markDeleted(3);
  assert.throws(() => index.query([0, 0], 5), exactly(Error, recall(4, 5)));
  assert.throws(() => index.query([[0, 0]], 5), exactly(Error, recall(4, 5)));
  // A huge k is not used to size anything before the search.
  const huge = 2 ** 31 - 1;
  assert.throws(() => index.query([0, 0], huge), exactly(Error, recall(4, huge)));
  assert.throws(() => index.query([[0, 0]], huge), exactly(Error, recall(4, huge)));
});

test('the index rejects malformed vectors and batches with plain Errors and stays unchanged', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  index.addItem([1, 2, 3], 1);
  const cases = [
    [() => index.addItem([1, 2, 3, 4]),
      'The provided vector(s) have 4 dimensions, but this index expects vectors with 3 dimensions.'],
    [() => index.addItems([[1, 2]]),
      'The provided vector(s) have 2 dimensions, but this index expects vectors with 3 dimensions.'],
    [() => index.addItems([]),
      'The provided vector(s) have 0 dimensions, but this index expects vectors with 3 dimensions.'],
    [() => index.addItems([[1, 2, 3], [1]]),
      'All vectors must be of the same size, but received vectors of size: 3 and 1.'],
    [() => index.addItems([[1, 2, 3], [4, 5, 6]], [1, 2, 3]),
      '2 vectors were provided, but 3 IDs were provided. If providing IDs along with vectors, the number of provided IDs must match the number of vectors.'],
    [() => index.query([1, 2]), 'Query vector expected to share dimensionality with index.'],
    [() => index.query([[1, 2]]), 'Query vectors expected to share dimensionality with index.'],
    [() => index.query([]), 'Query vectors expected to share dimensionality with index.'],
    [() => index.query([[1, 2, 3], [1, 2]]), 'All vectors must be of the same size, but received vectors of size: 3 and 2.'],
  ];
  for (const [call, message] of cases) {
    assert.throws(call, exactly(Error, message), message);
  }
  assert.equal(index.numElements, 1);
  assert.deepEqual(index.ids, [1]);
});

test('values a storage type cannot hold are rejected with plain Errors', () => {
  const float8 = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType: StorageDataType.Float8 });
  assert.throws(() => float8.addItem([1.5, 0]), (error) => Object.getPrototypeOf(error) === Error.prototype);
  assert.throws(() => float8.query([1.5, 0]), (error) => Object.getPrototypeOf(error) === Error.prototype);
  assert.equal(float8.numElements, 0);
  // Cosine normalises first, so the same vector fits.
  const cosine = new Index({ space: Space.Cosine, numDimensions: 2, storageDataType: StorageDataType.Float8 });
  assert.equal(cosine.addItem([1.5, 0], 3), 3);
  const e4m3 = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType: StorageDataType.E4M3 });
  assert.throws(() => e4m3.addItem([1000, 0]), (error) => Object.getPrototypeOf(error) === Error.prototype);
});

test('adding under an existing id replaces its vector', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItem([1, 1], 4);
  index.addItem([2, 3], 4);
  assert.equal(index.numElements, 1);
  assert.deepEqual(index.getVector(4), [2, 3]);
});
