'use strict';

// Filtered queries: query(vectors, k, { filter, numThreads, queryEf }) returns the k nearest
// live elements among the allowed ids.

const test = require('node:test');
const assert = require('node:assert');
const { quiver, randomVectors, exactly } = require('./support');

const { Index, Space } = quiver;

const kDimensions = 8;
const kRows = 800;
const data = randomVectors(kRows, kDimensions, 41);
const queries = randomVectors(30, kDimensions, 42);

function squaredDistance(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; ++i) sum += (a[i] - b[i]) ** 2;
  return sum;
}

// An index of the rows under ids 1000 + row, with every seventh row deleted.
function buildIndex() {
  const index = new Index({ space: Space.Euclidean, numDimensions: kDimensions });
  index.addItems(data, data.map((_, row) => 1000 + row));
  const deleted = new Set();
  for (let row = 0; row < kRows; row += 7) {
    index.markDeleted(1000 + row);
    deleted.add(1000 + row);
  }
  return { index, deleted };
}

// The exact answer: the k nearest live allowed ids.
function exactAmong(query, k, allowed, deleted) {
  return data
    .map((vector, row) => ({ id: 1000 + row, distance: squaredDistance(query, vector) }))
    .filter(({ id }) => allowed.has(id) && !deleted.has(id))
    .sort((a, b) => a.distance - b.distance)
    .slice(0, k)
    .map(({ id }) => id);
}

const selections = {
  all: () => true,
  half: (row) => row % 2 === 0,
  tenth: (row) => row % 10 === 3,
  hundredth: (row) => row % 100 === 5,
  region: (row) => data[row][0] > 0.7, // allowed elements clustered in one corner
};

test('filtered queries match the exact filtered answer at every selectivity, single and batch, on one thread and many', () => {
  const { index, deleted } = buildIndex();
  const k = 10;
  for (const [name, allows] of Object.entries(selections)) {
    const allowed = new Set();
    data.forEach((_, row) => { if (allows(row)) allowed.add(1000 + row); });
    const filter = [...allowed, 5000, 9999]; // ids not in the index are never matched
    for (const numThreads of [0, 1, 4]) { // 0: one query at a time
      const answers = numThreads === 0
        ? queries.map((query) => index.query(query, k, { filter, queryEf: 50 }))
        : (() => {
          const batch = index.query(queries, k, { filter, numThreads, queryEf: 50 });
          return batch.neighbors.map((neighbors, i) => ({ neighbors, distances: batch.distances[i] }));
        })();
      let hits = 0;
      let wanted = 0;
      answers.forEach(({ neighbors, distances }, q) => {
        const exact = exactAmong(queries[q], k, allowed, deleted);
        assert.strictEqual(neighbors.length, exact.length, `${name}, ${numThreads} threads`);
        for (const id of neighbors) {
          assert.ok(allowed.has(id) && !deleted.has(id), `${name}: ${id} is not an allowed live id`);
        }
        for (let j = 1; j < distances.length; ++j) assert.ok(distances[j - 1] <= distances[j]);
        hits += neighbors.filter((id) => exact.includes(id)).length;
        wanted += exact.length;
      });
      assert.ok(hits >= 0.95 * wanted, `${name}, ${numThreads} threads: recall ${hits / wanted}`);
    }
  }
});

test('every filter form gives the same answer; ids above 2^53 come back as BigInts', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  const huge = 2n ** 60n;
  index.addItems([[0, 0], [1, 0], [2, 0], [3, 0]], [10, 11, 12, huge]);
  const forms = [
    [12, 11],
    [12n, 11, 11],
    new Float64Array([11, 12]),
    new BigUint64Array([12n, 11n]),
    new Set([11, 12n]),
  ];
  for (const filter of forms) {
    assert.deepStrictEqual(index.query([0, 0], 5, { filter }).neighbors, [11, 12]);
  }
  assert.deepStrictEqual(index.query([5, 0], 1, { filter: [huge, 10] }).neighbors, [huge]);
  assert.deepStrictEqual(index.query([[5, 0]], 2, { filter: new BigUint64Array([huge]) }).neighbors,
    [[huge]]);
});

test('a filter holds exactly the values read: shrinking arrays, Sets whose size lies, sparse and huge arrays', async () => {
  // Id 0 is the nearest to the query: a filter that admitted an id it never held would show it.
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 0], [2, 0], [3, 0]], [0, 1, 2, 3]);
  const shrinking = () => {
    const list = [3, 2, 1];
    Object.defineProperty(list, 0, { get() { list.length = 1; return 3; } });
    return list;
  };
  const growing = () => {
    const list = [3];
    Object.defineProperty(list, 0, { get() { list[1] = 2; return 3; } });
    return list;
  };
  // A Set that reports `size` but iterates over `values`.
  const lyingSet = (size, values) => new (class extends Set {
    get size() { return size; }
    * [Symbol.iterator]() { yield* values; }
  })(values);
  const sparse = (values, length) => {
    const list = [...values];
    list.length = length;
    return list;
  };
  const cases = [
    ['an array shrunk while read', shrinking, [3]],
    ['an array grown while read', growing, [2, 3]],
    ['a Set with fewer values than its size', () => lyingSet(3, [3]), [3]],
    ['a Set with more values than its size', () => lyingSet(1, [3, 2]), [2, 3]],
    ['a Set whose size is not a count', () => lyingSet(NaN, [2]), [2]],
    ['a Set whose size is negative', () => lyingSet(-5, [1, 3]), [1, 3]],
    ['a Set whose size is huge', () => lyingSet(2 ** 40, [3]), [3]],
    ['an empty Set with a size', () => lyingSet(4, []), []],
  ];
  for (const [name, makeFilter, expected] of cases) {
    assert.deepStrictEqual([...index.query([0, 0], 4, { filter: makeFilter() }).neighbors], expected, name);
    assert.deepStrictEqual(index.query([[0, 0]], 4, { filter: makeFilter() }).neighbors, [expected], name);
    assert.deepStrictEqual([...(await index.queryAsync([0, 0], 4, { filter: makeFilter() })).neighbors], expected, name);
  }
  // Holes are not ids: the documented TypeError, without room made for the claimed length.
  const holes = [
    [sparse([], 2 ** 32 - 1), 0],
    [sparse([3, 2], 2 ** 32 - 1), 2],
    [sparse([3], 10), 1],
  ];
  for (const [filter, at] of holes) {
    const message = `query() options.filter[${at}] must be a number or a BigInt; got undefined.`;
    assert.throws(() => index.query([0, 0], 1, { filter }), exactly(TypeError, message));
    await assert.rejects(index.queryAsync([0, 0], 1, { filter }), exactly(TypeError, message.replace('query()', 'queryAsync()')));
  }
});

test('long filters of numbers: every id converts exactly and the first bad one is named, wherever it lies', () => {
  // Long lists are converted a block of numbers at a time: ids at the edges of what a number
  // holds, and bad ones at the start, middle and end of a block and in the tail after the
  // last whole block, each in a list of absent ids.
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  const edges = [0, 2 ** 52 + 1, 2 ** 53 - 1, 2 ** 52 - 1];
  index.addItems([[0, 0], [1, 0], [2, 0], [3, 0]], edges);
  const listWith = (entries) => {
    const ids = Array.from({ length: 200 }, (_, i) => 1000 + i);
    for (const [at, value] of entries) ids[at] = value;
    return ids;
  };
  const valid = listWith([[70, -0], [100, 2 ** 52 + 1], [150, 2 ** 53 - 1], [199, 2 ** 52 - 1]]);
  const range = 'must be an integer from 0 to 9007199254740991 or a BigInt from 0n to 18446744073709551615n';
  const bad = [
    [0, NaN, 'NaN'],
    [5, 0.5, '0.5'],
    [64, 2 ** 53, '9007199254740992'],
    [90, -0.5, '-0.5'],
    [100, Infinity, 'Infinity'],
    [130, 2 ** 52 - 0.5, '4503599627370495.5'],
    [150, -Infinity, '-Infinity'],
    [170, -(2 ** 52), '-4503599627370496'],
    [191, -1, '-1'],
    [199, Infinity, 'Infinity'],
  ];
  for (const form of [(ids) => ids, (ids) => Float64Array.from(ids)]) {
    assert.deepStrictEqual([...index.query([0, 0], 4, { filter: form(valid) }).neighbors], edges);
    for (const [at, value, shown] of bad) {
      // A valid id just before the bad one must not hide it.
      const filter = form(listWith(at > 0 ? [[at - 1, 7], [at, value]] : [[at, value]]));
      assert.throws(() => index.query([0, 0], 1, { filter }),
        exactly(RangeError, `query() options.filter[${at}] ${range}; got ${shown}.`));
    }
  }
});

test('fewer allowed live ids than k: all of them, nearest first, without an error', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 0], [2, 0], [3, 0], [4, 0]], [0, 1, 2, 3, 4]);
  index.markDeleted(1);
  const filter = [3, 1, 0, 77];
  const single = index.query([0, 0], 10, { filter });
  assert.deepStrictEqual([...single.neighbors], [0, 3]);
  assert.deepStrictEqual([...single.distances], [0, 9]);
  const rows = [[0, 0], [4, 0], [3, 0], [0, 0], [1, 0], [2, 0]];
  assert.deepStrictEqual(index.query(rows, 10, { filter, numThreads: 2 }).neighbors,
    [[0, 3], [3, 0], [3, 0], [0, 3], [0, 3], [3, 0]]);
  assert.deepStrictEqual(index.query([0, 0], 3, { filter: [] }).neighbors, []);
  assert.deepStrictEqual(index.query(rows, 3, { filter: [1] }).neighbors, rows.map(() => []));
  // Without a filter the query still insists on k results.
  assert.throws(() => index.query([0, 0], 10), /only found 4 of 10 requested neighbors/);
});

test('the options object carries numThreads and queryEf; positional ones still work', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 0], [2, 0]]);
  assert.throws(() => index.query([0, 0], 3, { queryEf: 2 }),
    exactly(Error, 'queryEf must be equal to or greater than the requested number of neighbors'));
  assert.throws(() => index.query([0, 0], 3, 1, 2),
    exactly(Error, 'queryEf must be equal to or greater than the requested number of neighbors'));
  assert.deepStrictEqual(index.query([[0, 0]], 3, { numThreads: 2, queryEf: 3 }).neighbors, [[0, 1, 2]]);
  // Absent and null filters mean no filter.
  assert.deepStrictEqual([...index.query([0, 0], 3, {}).neighbors], [0, 1, 2]);
  assert.deepStrictEqual([...index.query([0, 0], 3, { filter: null }).neighbors], [0, 1, 2]);
});

test('bad filters and options fail clearly before any search', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 0]]);
  const kinds = 'must be an array, a Float64Array, a BigUint64Array or a Set of ids';
  const range = 'must be an integer from 0 to 9007199254740991 or a BigInt from 0n to 18446744073709551615n';
  const cases = [
    ['ids', TypeError, `query() options.filter ${kinds}; got a string.`],
    [{ 0: 1 }, TypeError, `query() options.filter ${kinds}; got an object.`],
    [new Int32Array([1]), TypeError, `query() options.filter ${kinds}; got a typed array.`],
    [7, TypeError, `query() options.filter ${kinds}; got a number.`],
    [[0, 'a'], TypeError, 'query() options.filter[1] must be a number or a BigInt; got a string.'],
    [new Set([0, null]), TypeError, 'query() options.filter[1] must be a number or a BigInt; got null.'],
    [[1.5], RangeError, `query() options.filter[0] ${range}; got 1.5.`],
    [[0, -1], RangeError, `query() options.filter[1] ${range}; got -1.`],
    [[2 ** 53], RangeError, `query() options.filter[0] ${range}; got 9007199254740992.`],
    [new Float64Array([0, NaN]), RangeError, `query() options.filter[1] ${range}; got NaN.`],
    [[-1n], RangeError, `query() options.filter[0] ${range}; got -1n.`],
    [new Set([2n ** 64n]), RangeError, `query() options.filter[0] ${range}; got 18446744073709551616n.`],
  ];
  for (const [filter, type, message] of cases) {
    // The query vector has the wrong length: the filter is refused before the search sees it.
    assert.throws(() => index.query([0, 0, 0], 1, { filter }), exactly(type, message));
    assert.throws(() => index.query([[0, 0, 0]], 1, { filter }), exactly(type, message));
  }
  assert.throws(() => index.query([0, 0], 1, { numThreads: '2' }),
    exactly(TypeError, 'query() options.numThreads must be a number; got a string.'));
  assert.throws(() => index.query([0, 0], 1, { queryEf: 2 ** 40 }),
    exactly(RangeError, 'query() options.queryEf must be an integer from -2147483648 to 2147483647; got 1099511627776.'));
  // The index is still usable.
  assert.deepStrictEqual([...index.query([0, 0], 1, { filter: [1] }).neighbors], [1]);
});
