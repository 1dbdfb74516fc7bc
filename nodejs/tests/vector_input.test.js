'use strict';

// Vectors in every accepted form (arrays of numbers, Float32Array, Float64Array, arrays of
// typed arrays, one flat typed array for a batch) and results as arrays or typed arrays. The
// package entry reads arrays of numbers in JavaScript; scripts/test.mjs runs this file against
// the module on its own as well, and both must give exactly these answers and errors.

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, randomVectors, exactly } = require('./support');

const { Index, Space } = quiver;

const dims = 5;
// Doubles that are not floats, so that every form has to round them the same way.
const rows = randomVectors(40, dims, 11).map((row) => row.map((v) => v + 1e-9));
const queries = randomVectors(6, dims, 12);

const flat = (vectors, Type) => {
  const out = new Type(vectors.length * dims);
  vectors.forEach((row, r) => out.set(row, r * dims));
  return out;
};

// Each form of one vector and of a batch, with the number arrays first.
const vectorForms = {
  'number[]': (v) => v,
  Float32Array: (v) => Float32Array.from(v),
  Float64Array: (v) => Float64Array.from(v),
};
// Float32Array rows that are views into one buffer, past a few values of something else.
const views = (vs, Type = ArrayBuffer) => {
  const total = vs.reduce((sum, row) => sum + row.length, 0);
  const values = new Float32Array(new Type((3 + total) * 4), 3 * 4);
  let offset = 0;
  return vs.map((row) => {
    values.set(row, offset);
    offset += row.length;
    return values.subarray(offset - row.length, offset);
  });
};
const batchForms = {
  'number[][]': (vs) => vs,
  'Float32Array[]': (vs) => vs.map((v) => Float32Array.from(v)),
  'Float64Array[]': (vs) => vs.map((v) => Float64Array.from(v)),
  'mixed rows': (vs) => vs.map((v, i) => (i % 2 ? Float32Array.from(v) : v)),
  'Float32Array[] then number[]': (vs) => vs.map((v, i) => (i < vs.length - 1 ? Float32Array.from(v) : v)),
  'flat Float32Array': (vs) => flat(vs, Float32Array),
  'flat Float64Array': (vs) => flat(vs, Float64Array),
  // Read where they lie: the offsets into the buffer must be honoured.
  'Float32Array views': (vs) => views(vs),
  'flat Float32Array view': (vs) => {
    const values = new Float32Array(vs.length * dims + 7);
    values.set(flat(vs, Float32Array), 7);
    return values.subarray(7);
  },
  // Another thread could write these meanwhile: they are copied instead.
  'Float32Array views over a SharedArrayBuffer': (vs) => views(vs, SharedArrayBuffer),
  'flat Float32Array over a SharedArrayBuffer': (vs) => {
    const values = new Float32Array(new SharedArrayBuffer(vs.length * dims * 4));
    values.set(flat(vs, Float32Array));
    return values;
  },
};

function newIndex(space = Space.Euclidean) {
  return new Index({ space, numDimensions: dims, randomSeed: 3 });
}

// Everything an index gives back for the same data, to compare bit for bit.
function observe(index) {
  return {
    ids: index.ids,
    vectors: index.getVectors(index.ids),
    single: queries.map((q) => index.query(q, 4)),
    batch: index.query(queries, 4, 1),
  };
}

test('every member that takes vectors gives the same results, bit for bit, for every form', () => {
  for (const space of [Space.Euclidean, Space.Cosine, Space.InnerProduct]) {
    const reference = newIndex(space);
    reference.addItems(rows, undefined, 1);
    const expected = observe(reference);

    for (const [name, form] of Object.entries(batchForms)) {
      const index = newIndex(space);
      assert.deepEqual(index.addItems(form(rows), undefined, 1), rows.map((_, i) => i), name);
      assert.deepEqual(observe(index), expected, `addItems(${name}), space ${space}`);
      assert.deepEqual(index.query(form(queries), 4, 1), expected.batch, `query(${name})`);
    }
    for (const [name, form] of Object.entries(vectorForms)) {
      const index = newIndex(space);
      for (const row of rows) index.addItem(form(row));
      assert.deepEqual(observe(index), expected, `addItem(${name}), space ${space}`);
      queries.forEach((q, i) => {
        assert.deepEqual(index.query(form(q), 4), expected.single[i], `query(${name})`);
        assert.ok(Object.is(index.getDistance(form(q), form(rows[i])), reference.getDistance(q, rows[i])),
          `getDistance(${name})`);
      });
    }
  }
});

test('a typed array of numDimensions values is one query, any other multiple a batch', () => {
  const index = newIndex();
  index.addItems(rows);
  const one = index.query(Float32Array.from(queries[0]), 3);
  assert.ok(Array.isArray(one));
  assert.deepEqual(one, index.query(queries[0], 3));
  const two = index.query(flat(queries.slice(0, 2), Float64Array), 3);
  assert.ok(!Array.isArray(two));
  assert.deepEqual(two, index.query(queries.slice(0, 2), 3));
  // No values: a batch of no rows, unlike [], whose rows have no known length.
  assert.deepEqual(index.query(new Float32Array(0), 3), { neighbors: [], distances: [] });
  assert.deepEqual(index.addItems(new Float64Array(0)), []);
  assert.equal(index.numElements, rows.length);
});

test('wrong shapes and values fail alike in every form', () => {
  const index = newIndex();
  index.addItems(rows.slice(0, 8));
  const before = index.toString();
  const notAMultiple = (member, length) => exactly(RangeError, `${member}() expected a Float32Array or ` +
    `Float64Array of rows of ${dims} values each; got ${length} values, which is not a multiple of ${dims}.`);
  for (const Type of [Float32Array, Float64Array]) {
    assert.throws(() => index.addItems(new Type(dims + 1)), notAMultiple('addItems', dims + 1));
    // Only exactly numDimensions values make one query vector.
    assert.throws(() => index.query(new Type(dims - 2)), notAMultiple('query', dims - 2));
    assert.throws(() => index.query(new Type(2 * dims - 1)), notAMultiple('query', 2 * dims - 1));
  }
  const short = [1, 2, 3];
  const ragged = [rows[0], rows[1].slice(1)];
  const infinite = [...rows[0].slice(1), Infinity];
  const cases = [
    ['addItem, short vector', (form) => index.addItem(form(short))],
    ['getDistance, short vector', (form) => index.getDistance(form(short), form(rows[0]))],
    ['addItem, infinite value', (form) => index.addItem(form(infinite))],
    ['query, infinite value', (form) => index.query(form(infinite))],
  ];
  for (const [label, call] of cases) {
    const expected = (() => { try { call(vectorForms['number[]']); } catch (error) { return error; } })();
    assert.ok(expected instanceof Error, label);
    for (const [name, form] of Object.entries(vectorForms)) {
      assert.throws(() => call(form), exactly(expected.constructor, expected.message), `${label}, ${name}`);
    }
  }
  for (const [name, form] of Object.entries(batchForms).filter(([n]) => !n.startsWith('flat'))) {
    const unequal = exactly(Error, `All vectors must be of the same size, but received vectors of size: ${dims} and ${dims - 1}.`);
    assert.throws(() => index.addItems(form(ragged)), unequal, name);
    assert.throws(() => index.query(form(ragged)), unequal, name);
  }
  assert.throws(() => index.addItems([rows[0], new Uint8Array(dims)]),
    exactly(TypeError, "addItems() expected each element of 'vectors' to be an array"));
  assert.equal(index.toString(), before);
});

test('arrays that are not plain arrays of numbers keep their errors and results', () => {
  const index = newIndex();
  index.addItems(rows.slice(0, 8));
  const vector = [...rows[0]];

  // A hole and a non-number: the Node-API error, a TypeError outside query's work region.
  for (const bad of [[1, , 3, 4, 5], [1, 2, '3', 4, 5], [1, 2, 3, 4, { valueOf: () => 4 }]]) { // eslint-disable-line no-sparse-arrays
    let message;
    assert.throws(() => index.addItem(bad), (error) => {
      message = error.message;
      return Object.getPrototypeOf(error) === TypeError.prototype;
    });
    assert.throws(() => index.query(bad), exactly(Error, message));
    assert.throws(() => index.addItems([vector, bad]), exactly(TypeError, message));
    assert.throws(() => index.query([vector, bad]), exactly(Error, message));
    assert.throws(() => index.getDistance(vector, bad), exactly(TypeError, message));
  }

  // A getter that gives numbers reads like the plain array.
  const expected = index.query(vector, 3);
  const withGetter = [...vector];
  Object.defineProperty(withGetter, 2, { get: () => vector[2], enumerable: true });
  assert.deepEqual(index.query(withGetter, 3), expected);
  assert.deepEqual(index.query([withGetter, vector], 3).neighbors[0], expected.neighbors);
  // A proxy is not an array to the module, neither as the vector nor as a row.
  const proxy = new Proxy([...vector], {});
  assert.throws(() => index.query(proxy),
    exactly(TypeError, "query() missing required argument: 'vector' (an array or an array of arrays)"));
  assert.throws(() => index.addItems([vector, proxy]),
    exactly(TypeError, "addItems() expected each element of 'vectors' to be an array"));
  assert.throws(() => index.query([vector, proxy]), exactly(TypeError,
    'query() expected one- or two-dimensional input data (either a single query vector or multiple query vectors)'));
  // A getter that calls into the index while its own vector is being read.
  const reentrant = [...vector];
  let inner;
  Object.defineProperty(reentrant, 1, { get() { inner = index.query(rows[3], 2); return vector[1]; } });
  assert.deepEqual(index.query(reentrant, 3), expected);
  assert.deepEqual(inner, index.query(rows[3], 2));
  // A getter that throws: its error reaches JavaScript as it is, outside query's work region.
  const marker = new RangeError('from the getter');
  const throwing = [...vector];
  Object.defineProperty(throwing, 4, { get() { throw marker; } });
  assert.throws(() => index.addItem(throwing), (error) => error === marker);
  assert.throws(() => index.addItems([vector, throwing]), (error) => error === marker);
  assert.throws(() => index.query(throwing), exactly(Error, 'from the getter'));
});

test('input memory is read, never kept', () => {
  const index = newIndex();
  const values = flat(rows.slice(0, 4), Float32Array);
  index.addItems(values);
  const vector = Float32Array.from(rows[4]);
  index.addItem(vector, 50);
  const stored = index.getVectors([0, 1, 2, 3, 50]);
  values.fill(7);
  vector.fill(7);
  assert.deepEqual(index.getVectors([0, 1, 2, 3, 50]), stored);
  assert.deepEqual(stored[0], Array.from(Float32Array.from(rows[0])));
});

// A synchronous addItems reads Float32Array rows where they lie, and only once it has read
// every argument: an ids getter that detaches a buffer or empties a row meanwhile leaves rows
// that are judged as they are then, never freed memory read as a vector.
test('Float32Array rows are judged once every argument has been read', () => {
  const detach = (typed) => structuredClone(typed.buffer, { transfer: [typed.buffer] });
  const idsThat = (act) => {
    const ids = [0, 1, 2, 3];
    Object.defineProperty(ids, 2, { get() { act(); return 2; } });
    return ids;
  };
  const cases = [
    ['a detached row', () => {
      const batch = rows.slice(0, 4).map((row) => Float32Array.from(row));
      return [batch, () => detach(batch[1])];
    }, 'All vectors must be of the same size, but received vectors of size: 5 and 0.'],
    ['every row detached', () => {
      const batch = views(rows.slice(0, 4));
      return [batch, () => detach(batch[0])];
    }, 'The provided vector(s) have 0 dimensions, but this index expects vectors with 5 dimensions.'],
    ['a detached flat array', () => {
      const batch = flat(rows.slice(0, 4), Float32Array);
      return [batch, () => detach(batch)];
    }, '0 vectors were provided, but 4 IDs were provided. If providing IDs along with vectors, the number of provided IDs must match the number of vectors.'],
  ];
  for (const [name, make, message] of cases) {
    const index = newIndex();
    const [batch, act] = make();
    assert.throws(() => index.addItems(batch, idsThat(act)), exactly(Error, message), name);
    assert.equal(index.numElements, 0, name);
  }
});

test('batches larger than the reused read buffer read the same', () => {
  const wide = 300;
  const many = randomVectors(260, wide, 5); // 78,000 values
  const index = new Index({ space: Space.Euclidean, numDimensions: wide });
  const typed = new Index({ space: Space.Euclidean, numDimensions: wide });
  index.addItems(many, undefined, 1);
  typed.addItems(many.map((v) => Float32Array.from(v)), undefined, 1);
  assert.deepEqual(index.query(many.slice(0, 230), 20, 1),
    typed.query(many.slice(0, 230).map((v) => Float32Array.from(v)), 20, 1));
  assert.deepEqual(index.getVectors(index.ids), typed.getVectors(typed.ids));
  // An unusual row after the first buffer's worth of rows: the whole batch is read again.
  const late = many.slice(0, 250);
  late[240] = Float32Array.from(late[240]);
  assert.deepEqual(index.query(late, 5, 1), typed.query(many.slice(0, 250), 5, 1));
  late[240] = [...many[240].slice(1), 'x'];
  assert.throws(() => index.addItems(late), (error) => Object.getPrototypeOf(error) === TypeError.prototype);
  assert.equal(index.numElements, many.length);
});

test('typed results carry the same ids and distances, flat and nearest first', () => {
  const index = newIndex();
  index.addItems(rows);
  const arrays = index.query(queries, 4, 1);
  const single = index.query(queries[0], 4);
  for (const [typedResults, Ids, toNumber] of [['Float64Array', Float64Array, Number], ['BigUint64Array', BigUint64Array, Number]]) {
    const batch = index.query(queries, 4, { numThreads: 1, typedResults });
    assert.ok(batch.neighbors instanceof Ids && batch.distances instanceof Float32Array);
    assert.deepEqual(Array.from(batch.neighbors, toNumber), arrays.neighbors.flat());
    assert.deepEqual(Array.from(batch.distances), arrays.distances.flat());
    const one = index.query(Float32Array.from(queries[0]), 4, { typedResults });
    assert.deepEqual(Array.from(one.neighbors, toNumber), single.neighbors);
    assert.deepEqual(Array.from(one.distances), single.distances);
  }
  assert.deepEqual(index.query(queries[0], 4, {}), single);
});

test('typed results keep every id exact, and their options are checked', () => {
  const index = newIndex();
  const big = 2n ** 60n + 1n;
  index.addItems(rows.slice(0, 3), [1, 2, big]);
  assert.deepEqual(Array.from(index.query(rows[2], 1, { typedResults: 'BigUint64Array' }).neighbors), [big]);
  assert.throws(() => index.query(rows[2], 1, { typedResults: 'Float64Array' }), exactly(RangeError,
    "query() found id 1152921504606846977, which a Float64Array cannot hold exactly; use typedResults: 'BigUint64Array'."));
  assert.deepEqual(Array.from(index.query(rows[0], 1, { typedResults: 'Float64Array' }).neighbors), [1]);
  // A filter and typed results together.
  assert.deepEqual(Array.from(index.query(rows[0], 3, { filter: [2, big], typedResults: 'BigUint64Array' }).neighbors)
    .sort((a, b) => (a < b ? -1 : 1)), [2n, big]);
  for (const [value, shown] of [['float64', "'float64'"], [Float64Array, 'a function'], [true, 'a boolean']]) {
    assert.throws(() => index.query(rows[0], 1, { typedResults: value }),
      exactly(TypeError, `query() options.typedResults must be 'Float64Array' or 'BigUint64Array'; got ${shown}.`));
  }
});
