// The Promise members against the synchronous ones: a 100k x 128 batch add and a 10k batch
// query, each run both ways on the same data and thread count, alternating, twice. For the
// Promise runs the event loop's delay is sampled (perf_hooks.monitorEventLoopDelay, 1 ms
// resolution) from the moment the call has returned until the Promise settles, so the
// synchronous reading of the input, timed on its own, is left out of it. Reported: wall times,
// their ratio, the input reading time, and the delay's p50, p99 and maximum; then the longest
// stall of the event loop while a 100k x 10 batch queryAsync settles, with arrays of arrays
// and with typedResults.
//   node --expose-gc bench/async.mjs [--quick]
import { createRequire } from 'node:module';
import os from 'node:os';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { clusteredData } from './dataset.mjs';

const require = createRequire(import.meta.url);
const { Index, Space } = require('..');

const quick = process.argv.includes('--quick');
const count = quick ? 20000 : 100000;
const queryCount = quick ? 2000 : 10000;
const dimensions = 128;
const k = 10;
const threads = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const rounds = 3;
// A collection between runs, so that neither way pays for the garbage of the other.
const collect = typeof globalThis.gc === 'function' ? globalThis.gc : () => {};

const { base, queries } = clusteredData({
  count, queries: queryCount, dimensions, clusters: 100, latent: 16, noise: 0.1, seed: 21,
});
// Rows as arrays of numbers, the common input; the reading of typed arrays is faster still.
const rows = Array.from({ length: count }, (_, r) => Array.from(base.subarray(r * dimensions, (r + 1) * dimensions)));
const queryRows = Array.from({ length: queryCount }, (_, r) =>
  Array.from(queries.subarray(r * dimensions, (r + 1) * dimensions)));

const newIndex = () => new Index({ space: Space.Euclidean, numDimensions: dimensions, M: 16, efConstruction: 200 });
const now = () => process.hrtime.bigint();
const ms = (from, to = now()) => Number(to - from) / 1e6;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs start() (which returns a Promise) and samples the loop's delay until it settles.
async function measureAsync(start) {
  collect();
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  const from = now();
  const promise = start();
  const returned = now();
  histogram.enable();
  const value = await promise;
  const to = now();
  histogram.disable();
  return {
    value,
    wallMs: ms(from, to),
    readingMs: ms(from, returned),
    p50: histogram.percentile(50) / 1e6,
    p99: histogram.percentile(99) / 1e6,
    max: histogram.max / 1e6,
  };
}

function measureSync(run) {
  collect();
  const from = now();
  const value = run();
  return { value, wallMs: ms(from) };
}

const results = { add: { sync: [], async: [] }, query: { sync: [], async: [] } };
let queried;
for (let round = 0; round < rounds; round++) {
  // Alternate which goes first, so that neither always meets a warmer machine.
  const order = round % 2 === 0 ? ['sync', 'async'] : ['async', 'sync'];
  for (const way of order) {
    const index = newIndex();
    if (way === 'sync') {
      results.add.sync.push(measureSync(() => index.addItems(rows, null, threads)));
    } else {
      results.add.async.push(await measureAsync(() => index.addItemsAsync(rows, null, { numThreads: threads })));
    }
    queried = index;
  }
  for (const way of order) {
    if (way === 'sync') {
      results.query.sync.push(measureSync(() => queried.query(queryRows, k, { numThreads: threads })));
    } else {
      results.query.async.push(await measureAsync(() => queried.queryAsync(queryRows, k, { numThreads: threads })));
    }
  }
}

// Settling a large batch queryAsync on the JavaScript thread: 100,000 queries x k 10 on a
// small index, the longest stall of the event loop (a chain of setImmediate) from the call
// until it settles, with arrays of arrays and with typedResults, alternating.
const settleQueries = quick ? 20000 : 100000;
const small = new Index({ space: Space.Euclidean, numDimensions: 8, M: 8, efConstruction: 40 });
small.addItems(base.slice(0, 2000 * 8));
const settleInput = Float32Array.from({ length: settleQueries * 8 }, (_, i) => base[(i * 7) % base.length]);
async function longestStall(options) {
  collect();
  let longest = 0;
  let last = now();
  let done = false;
  const tick = () => {
    const t = now();
    longest = Math.max(longest, ms(last, t));
    last = t;
    if (!done) setImmediate(tick);
  };
  setImmediate(tick);
  const promise = small.queryAsync(settleInput, k, { numThreads: 2, ...options });
  last = now();
  await promise;
  done = true;
  return Math.max(longest, ms(last));
}
const stalls = { arrays: [], typed: [] };
for (let round = 0; round < 2 * rounds + 1; round++) {
  stalls.arrays.push(await longestStall({}));
  stalls.typed.push(await longestStall({ typedResults: 'Float64Array' }));
}

console.log(`Promise members vs synchronous: ${count} x ${dimensions} add, ${queryCount} queries (k ${k}), ` +
  `${threads} threads, median of ${rounds} alternating rounds`);
for (const [name, label] of [['add', `addItemsAsync (${count} rows)`], ['query', `queryAsync (${queryCount} queries)`]]) {
  const sync = median(results[name].sync.map((r) => r.wallMs));
  const async = results[name].async;
  const wall = median(async.map((r) => r.wallMs));
  console.log(`${label}: sync ${sync.toFixed(0)} ms, async ${wall.toFixed(0)} ms (ratio ${(wall / sync).toFixed(3)}); ` +
    `input read before returning ${median(async.map((r) => r.readingMs)).toFixed(0)} ms; event-loop delay while pending ` +
    `p50 ${median(async.map((r) => r.p50)).toFixed(2)} ms, p99 ${median(async.map((r) => r.p99)).toFixed(2)} ms, ` +
    `max ${Math.max(...async.map((r) => r.max)).toFixed(2)} ms`);
  console.log(`  rounds (ms): sync ${results[name].sync.map((r) => r.wallMs.toFixed(0)).join(', ')}; ` +
    `async ${async.map((r) => r.wallMs.toFixed(0)).join(', ')}`);
}
console.log(`queryAsync settling ${settleQueries} x ${k}: longest event-loop stall, median of ${stalls.arrays.length}: ` +
  `arrays ${median(stalls.arrays).toFixed(1)} ms, typedResults ${median(stalls.typed).toFixed(1)} ms`);
