// Filtered queries from JavaScript: what passing a filter of 100,000 ids costs in each of its
// forms (array, Float64Array, BigUint64Array, Set), in units of one unfiltered query, and the
// speed of filtered queries at several shares of allowed ids, one query per call and in
// batches (where the filter is converted once per batch). The recall of filtered queries and
// their choice between graph and scan are measured by build/quiver_filter_bench.
//   node bench/filter.mjs [--quick]
import { createRequire } from 'node:module';
import os from 'node:os';
import { clusteredData } from './dataset.mjs';

const require = createRequire(import.meta.url);
const { Index, Space } = require('..');

const quick = process.argv.includes('--quick');
const count = quick ? 20000 : 100000;
const dimensions = 128;
const queryCount = 200;
const ef = 96;
const k = 10;

const { base, queries } = clusteredData({
  count, queries: queryCount, dimensions, clusters: 100, latent: 16, noise: 0.1, seed: 11,
});
const rows = Array.from({ length: count }, (_, r) => Array.from(base.subarray(r * dimensions, (r + 1) * dimensions)));
const queryRows = Array.from({ length: queryCount }, (_, r) =>
  Array.from(queries.subarray(r * dimensions, (r + 1) * dimensions)));

const index = new Index({ space: Space.Euclidean, numDimensions: dimensions, M: 16, efConstruction: 200 });
let start = process.hrtime.bigint();
index.addItems(rows, null, os.availableParallelism ? os.availableParallelism() : os.cpus().length);
const seconds = (from) => Number(process.hrtime.bigint() - from) / 1e9;
console.log(`built ${count} x ${dimensions} in ${seconds(start).toFixed(1)} s; ef ${ef}, k ${k}`);

// Median seconds per call of fn(q) over the queries, after one warm-up pass.
function perQuery(fn) {
  for (let q = 0; q < queryCount; q++) fn(q);
  const times = [];
  for (let pass = 0; pass < 5; pass++) {
    const from = process.hrtime.bigint();
    for (let q = 0; q < queryCount; q++) fn(q);
    times.push(seconds(from) / queryCount);
  }
  return times.sort((a, b) => a - b)[2];
}

// Median seconds per query of a batch of every query, on all threads.
function perBatchQuery(options) {
  index.query(queryRows, k, options);
  const times = [];
  for (let pass = 0; pass < 5; pass++) {
    const from = process.hrtime.bigint();
    index.query(queryRows, k, options);
    times.push(seconds(from) / queryCount);
  }
  return times.sort((a, b) => a - b)[2];
}

const unfiltered = perQuery((q) => index.query(queryRows[q], k, { queryEf: ef }));
console.log(`unfiltered: ${(unfiltered * 1e6).toFixed(0)} us per query (${(1 / unfiltered).toFixed(0)}/s)\n`);

// A random order of all ids, fixed.
const shuffled = Array.from({ length: count }, (_, i) => i);
let state = 12345;
for (let i = count - 1; i > 0; i--) {
  state = (Math.imul(state, 1103515245) + 12345) >>> 0;
  const j = state % (i + 1);
  [shuffled[i], shuffled[j]] = [shuffled[j], shuffled[i]];
}

console.log('filter of every id: extra cost per query, in unfiltered queries');
const forms = {
  array: (ids) => ids,
  Float64Array: (ids) => Float64Array.from(ids),
  BigUint64Array: (ids) => BigUint64Array.from(ids, BigInt),
  Set: (ids) => new Set(ids),
};
for (const [name, make] of Object.entries(forms)) {
  const filter = make(shuffled);
  const filtered = perQuery((q) => index.query(queryRows[q], k, { filter, queryEf: ef }));
  console.log(`  ${name.padEnd(15)} ${((filtered - unfiltered) / unfiltered).toFixed(2)}`);
}

console.log('\nallowed share: queries/s one per call (Float64Array) and in one batch, vs unfiltered');
const unfilteredBatch = perBatchQuery({ queryEf: ef });
for (const share of [1, 0.5, 0.1, 0.01, 0.001]) {
  const filter = Float64Array.from(shuffled.slice(0, Math.round(share * count)));
  const single = perQuery((q) => index.query(queryRows[q], k, { filter, queryEf: ef }));
  const batch = perBatchQuery({ filter, queryEf: ef });
  console.log(`  ${(share * 100).toString().padStart(5)}%  ${(1 / single).toFixed(0).padStart(7)}/s ` +
    `(${(unfiltered / single).toFixed(2)}x)  batch ${(1 / batch).toFixed(0).padStart(7)}/s ` +
    `(${(unfilteredBatch / batch).toFixed(2)}x)`);
}
