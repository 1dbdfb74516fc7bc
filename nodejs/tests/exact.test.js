'use strict';

// Exact queries: query(vectors, k, { exact: true }) and queryAsync measure every live (or
// allowed) element instead of searching the graph.

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, randomVectors, exactly } = require('./support');

const { Index, Space, StorageDataType } = quiver;

// Large enough that a single query's scan of the live elements is split over threads (some
// megabytes of vectors), and its scan of a third of them is not.
const kDimensions = 64;
const kRows = 33000;
const data = new Float32Array(kRows * kDimensions).map((_, i) => Math.sin(i * 0.37) + Math.cos(i * 0.011));
const rowOf = (r) => data.subarray(r * kDimensions, (r + 1) * kDimensions);

// Squared Euclidean distance summed in order in single precision, as the kernels sum it.
function kernelDistance(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) {
    const d = Math.fround(a[i] - b[i]);
    sum = Math.fround(sum + Math.fround(d * d));
  }
  return sum;
}

// The k nearest rows among `allowed` (by id), ties by the smaller id.
function reference(query, k, allowed) {
  const scored = [];
  for (let r = 0; r < kRows; r++) if (allowed(r)) scored.push({ id: r, distance: kernelDistance(query, rowOf(r)) });
  scored.sort((a, b) => a.distance - b.distance || a.id - b.id);
  const nearest = scored.slice(0, k);
  return { neighbors: nearest.map((s) => s.id), distances: nearest.map((s) => s.distance) };
}

test('exact queries give the nearest live ids and the kernels\' distances, single and batch, sync and async, however the scan is split', async () => {
  // The sparsest graph there is: its searches miss many neighbours, an exact query none.
  const index = new Index({ space: Space.Euclidean, numDimensions: kDimensions, M: 2, efConstruction: 2, maxElements: kRows });
  index.addItems(data);
  for (let r = 0; r < kRows; r += 7) index.markDeleted(r);
  const live = (r) => r % 7 !== 0;
  const allowedIds = Array.from({ length: kRows / 3 }, (_, i) => 3 * i).concat([kRows + 5]);
  const allowed = (r) => live(r) && r % 3 === 0;
  const queries = [0, 1, 5000, 32999].map((r) => Float32Array.from(rowOf(r), (x) => x + 0.01));
  const k = 7;
  // A search of so sparse a graph may even fall short of k, which is a miss too.
  const searched = (q) => {
    try {
      return index.query(q, k).neighbors.join();
    } catch (error) {
      if (!error.message.startsWith('Fewer than expected results were retrieved')) throw error;
      return null;
    }
  };
  const missed = queries.filter((q) => searched(q) !== reference(q, k, live).neighbors.join());
  assert.ok(missed.length > 0, 'the graph search found every neighbour: the index is too easy to show an exact scan');
  for (const numThreads of [1, 2, 4, 0]) {
    for (const [name, options, admits] of [['live', {}, live], ['filtered', { filter: allowedIds }, allowed]]) {
      const expected = queries.map((q) => reference(q, k, admits));
      const label = `${name}, ${numThreads} threads`;
      const exact = { ...options, exact: true, numThreads };
      queries.forEach((q, i) => assert.deepEqual({ ...index.query(q, k, exact) }, expected[i], label));
      assert.deepEqual({ ...(await index.queryAsync(queries[1], k, exact)) }, expected[1], label);
      const rows = Array.from(queries, (q) => Array.from(q));
      const batch = {
        neighbors: expected.map((e) => e.neighbors),
        distances: expected.map((e) => e.distances),
      };
      assert.deepEqual(index.query(rows, k, exact), batch, label);
      assert.deepEqual(await index.queryAsync(rows, k, exact), batch, label);
    }
  }
});

test('exact queries agree with an exhaustive graph search in every space and storage type', () => {
  const rows = randomVectors(120, 6, 3).map((v) => v.map((x) => x * 0.9));
  const queries = randomVectors(5, 6, 4).map((v) => v.map((x) => x * 0.9));
  for (const space of [Space.Euclidean, Space.Cosine, Space.InnerProduct]) {
    for (const storageDataType of [StorageDataType.Float32, StorageDataType.Float8, StorageDataType.E4M3]) {
      const index = new Index({ space, numDimensions: 6, storageDataType });
      index.addItems(rows);
      index.markDeleted(4);
      // A search as broad as the index measures everything it can reach, which is all of it.
      const searched = index.query(queries, 10, { queryEf: 200 });
      assert.deepEqual(index.query(queries, 10, { exact: true }), searched, `space ${space}, storage ${storageDataType}`);
      assert.deepEqual(index.query(queries, 10, { exact: false }), index.query(queries, 10), `space ${space}, storage ${storageDataType}`);
    }
  }
});

test('exact queries keep the shapes and errors of queries', async () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 1], [2, 2], [3, 3]], [10, 11, 12, 13]);
  index.markDeleted(12);
  const short = 'Fewer than expected results were retrieved; only found 3 of 5 requested neighbors because the index holds 3 live elements.';
  const exact = { exact: true };
  const cases = [
    ['fewer live than k', () => index.query([0, 0], 5, exact), exactly(Error, short)],
    ['fewer live than k, batch', () => index.query([[0, 0], [1, 1]], 5, exact), exactly(Error, short)],
    ['wrong dimensions', () => index.query([0, 0, 0], 1, exact), exactly(Error, 'Query vector expected to share dimensionality with index.')],
    ['wrong columns', () => index.query([[0, 0, 0]], 1, exact), exactly(Error, 'Query vectors expected to share dimensionality with index.')],
    ['queryEf below k', () => index.query([0, 0], 3, { exact: true, queryEf: 2 }), exactly(Error, 'queryEf must be equal to or greater than the requested number of neighbors')],
    ['exact not a boolean', () => index.query([0, 0], 1, { exact: 1 }), exactly(TypeError, 'query() options.exact must be a boolean; got a number.')],
    ['a non-finite value', () => index.query([0, NaN], 1, exact), (error) => error instanceof RangeError],
  ];
  for (const [name, call, expected] of cases) assert.throws(call, expected, name);
  await assert.rejects(index.queryAsync([[0, 0]], 5, exact), exactly(Error, short));

  // A filter allowing fewer than k gives all of them, every row alike; k = 0 gives nothing.
  const filtered = { exact: true, filter: [12, 13, 11, 99] };
  assert.deepEqual({ ...index.query([0, 0], 5, filtered) }, { neighbors: [11, 13], distances: [2, 18] });
  assert.deepEqual(index.query([[0, 0], [3, 3]], 5, filtered), { neighbors: [[11, 13], [13, 11]], distances: [[2, 18], [0, 8]] });
  assert.deepEqual({ ...index.query([0, 0], 0, exact) }, { neighbors: [], distances: [] });
  assert.deepEqual(index.query([[0, 0]], 0, exact), { neighbors: [[]], distances: [[]] });
  const typed = index.query([[0, 0], [3, 3]], 2, { exact: true, typedResults: 'Float64Array' });
  assert.deepEqual([...typed.neighbors], [10, 11, 13, 11]);
  assert.deepEqual([...typed.distances], [0, 2, 0, 8]);
  const empty = new Index({ space: Space.Cosine, numDimensions: 2 });
  assert.throws(() => empty.query([1, 0], 1, exact),
    exactly(Error, 'Fewer than expected results were retrieved; only found 0 of 1 requested neighbors because the index holds 0 live elements.'));
});
