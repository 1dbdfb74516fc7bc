// Search breadth, links and storage type for embedding-sized vectors, side by side with the npm
// package usearch: recall@10 against the exact neighbours and single-query QPS on one thread,
// for unit-length rows of 384, 768 and 1536 dimensions drawn like embeddings (clusters in a
// low-dimensional latent space, bench/dataset.mjs) and for random-normal rows of 384 dimensions
// (the hardest case: no structure at all). Then the recall that Float8 and E4M3 storage keep on
// the same unit-length rows, alone and with their candidates ranked again by the float rows,
// and the time addItemsAsync takes to copy a large input before it returns. Both tools build
// on the same threads with the same M and efConstruction, Cosine distance, and are queried in
// turn at each breadth; medians of the repeats.
//
//   node bench/embeddings.mjs                  the README's tables (an hour or more)
//   node bench/embeddings.mjs --quick          small sizes, to see that it works
//   node bench/embeddings.mjs --only=storage   one part: grid (the breadth tables), storage or input
//   node bench/embeddings.mjs --skip-usearch   quiver alone
//   node bench/embeddings.mjs --threads=6      build on 6 threads (default: every processor)
//
// Prints one JSON line per measurement as it is taken, then the tables.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { clusteredData, exactNeighbours, normaliseRows, randomNormalData } from './dataset.mjs';

const require = createRequire(import.meta.url);
const { Index, Space, StorageDataType } = require('..');

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const only = args.find((a) => a.startsWith('--only='))?.slice('--only='.length);
const withUsearch = !args.includes('--skip-usearch');
const buildThreads = Number(args.find((a) => a.startsWith('--threads='))?.slice('--threads='.length)) ||
  (os.availableParallelism?.() ?? os.cpus().length);
const k = 10;
const efConstruction = 200;
const repeats = quick ? 1 : 3;
const minSeconds = quick ? 0.05 : 0.25;

const count = quick ? 5000 : 100000;
const queryCount = quick ? 100 : 1000;
// Embedding-like rows: clusters in a latent space of `latent` dimensions, mapped into the full
// dimension count, with isotropic noise; the fewer latent dimensions, the easier the search.
const datasets = [
  { name: '384-d, 32 latent', dimensions: 384, latent: 32, clusters: 100, Ms: [16],
    efs: [10, 20, 40, 80, 160] },
  { name: '384-d, 128 latent', dimensions: 384, latent: 128, clusters: 50, Ms: [16, 32],
    efs: [10, 20, 40, 80, 160, 320, 640] },
  { name: '768-d, 128 latent', dimensions: 768, latent: 128, clusters: 50, Ms: [16],
    efs: [10, 20, 40, 80, 160, 320, 640] },
  { name: '1536-d, 128 latent', dimensions: 1536, latent: 128, clusters: 50, Ms: [16], count: quick ? 5000 : 50000,
    efs: [10, 20, 40, 80, 160, 320, 640] },
  { name: '384-d, random normal', dimensions: 384, random: true, Ms: [16, 32],
    efs: [40, 160, 640, 1280, 2560, 5120] },
];

function makeData(set, seed) {
  const size = { count: set.count ?? count, queries: queryCount, dimensions: set.dimensions, seed };
  const { base, queries } = set.random
    ? randomNormalData(size)
    : clusteredData({ ...size, clusters: set.clusters, latent: set.latent, noise: set.latent === 32 ? 0.5 : 1 });
  normaliseRows(base, set.dimensions);
  normaliseRows(queries, set.dimensions);
  return { base, queries, count: size.count };
}

const now = () => process.hrtime.bigint();
const seconds = (from) => Number(now() - from) / 1e9;
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
function record(entry) {
  console.log(JSON.stringify({ bench: 'embeddings', ...entry }));
  return entry;
}

function recall(found, truth) {
  let hits = 0;
  for (let q = 0; q < found.length; q++) {
    const expected = new Set(truth.subarray(q * k, (q + 1) * k));
    for (const id of found[q]) if (expected.has(id)) hits++;
  }
  return hits / (found.length * k);
}

// One query per call on this thread, over every query, repeated for at least minSeconds.
function singleQueries(rows, search) {
  const found = new Array(rows.length);
  let calls = 0;
  const from = now();
  do {
    for (let q = 0; q < rows.length; q++) found[q] = search(rows[q]);
    calls += rows.length;
  } while (seconds(from) < minSeconds);
  return { found, qps: calls / seconds(from) };
}

function quiverBuild(data, dimensions, M, storageDataType = StorageDataType.Float32) {
  const index = new Index({ space: Space.Cosine, numDimensions: dimensions, M, efConstruction,
                            maxElements: data.count, storageDataType });
  const from = now();
  index.addItems(data.base, null, buildThreads);
  return { index, seconds: seconds(from) };
}

function usearchTools() {
  const usearch = require('usearch');
  const directory = mkdtempSync(path.join(os.tmpdir(), 'quiver-embeddings-'));
  const config = (dimensions, M, ef) => ({
    dimensions, metric: usearch.MetricKind.Cos, quantization: usearch.ScalarKind.F32,
    connectivity: M, expansion_add: efConstruction, expansion_search: ef, multi: false,
  });
  let saved = 0;
  return {
    build(data, dimensions, M) {
      const index = new usearch.Index(config(dimensions, M, efConstruction));
      const keys = new BigUint64Array(data.count);
      for (let i = 0; i < data.count; i++) keys[i] = BigInt(i);
      const from = now();
      index.add(keys, data.base, buildThreads);
      return { index, seconds: seconds(from) };
    },
    // The search breadth is fixed when a usearch index object is made: one object per breadth,
    // loaded from a saved copy.
    atBreadth(built, dimensions, M, ef) {
      const file = path.join(directory, `index-${saved++}.usearch`);
      built.save(file);
      const loaded = new usearch.Index(config(dimensions, M, ef));
      loaded.load(file);
      rmSync(file);
      return loaded;
    },
    close: () => rmSync(directory, { recursive: true, force: true }),
  };
}

const rowsOf = (flat, dimensions) =>
  Array.from({ length: flat.length / dimensions }, (_, r) => flat.subarray(r * dimensions, (r + 1) * dimensions));

const gridRows = [];
const storageRows = [];
const competitor = withUsearch ? usearchTools() : null;

if (!only || only === 'grid') {
  for (const [setNumber, set] of datasets.entries()) {
    const data = makeData(set, 1000 + setNumber);
    const truth = await exactNeighbours(data.base, data.queries, set.dimensions, k);
    const queries = rowsOf(data.queries, set.dimensions);
    for (const M of set.Ms) {
      const ours = quiverBuild(data, set.dimensions, M);
      const theirs = competitor?.build(data, set.dimensions, M);
      record({ op: 'build', data: set.name, M, count: data.count, quiverSeconds: ours.seconds,
               usearchSeconds: theirs?.seconds });
      for (const ef of set.efs) {
        const theirsAtEf = theirs && competitor.atBreadth(theirs.index, set.dimensions, M, ef);
        const runs = { quiver: [], usearch: [] };
        for (let repeat = 0; repeat < repeats; repeat++) {
          const order = repeat % 2 === 0 ? ['quiver', 'usearch'] : ['usearch', 'quiver'];
          for (const tool of order) {
            if (tool === 'quiver') {
              const { found, qps } = singleQueries(queries, (row) => ours.index.query(row, k, 1, ef).neighbors);
              runs.quiver.push({ qps, recall: recall(found, truth) });
            } else if (theirsAtEf) {
              const { found, qps } = singleQueries(queries, (row) => Array.from(theirsAtEf.search(row, k, 1).keys, Number));
              runs.usearch.push({ qps, recall: recall(found, truth) });
            }
          }
        }
        const summary = (list) => list.length
          ? { recall: median(list.map((r) => r.recall)), qps: median(list.map((r) => r.qps)) } : null;
        gridRows.push(record({ op: 'query', data: set.name, M, ef, quiver: summary(runs.quiver),
                               usearch: summary(runs.usearch) }));
      }
      ours.index.close();
    }
  }
}

if (!only || only === 'storage') {
  const set = datasets[1];
  const data = makeData(set, 2000);
  const truth = await exactNeighbours(data.base, data.queries, set.dimensions, k);
  const queries = rowsOf(data.queries, set.dimensions);
  const efs = [10, 20, 40, 80, 160];
  // One-byte storage ranks by the stored, rounded vectors; fetching more candidates and ranking
  // them again by the float vectors the caller keeps gives back what the rounding lost.
  const candidates = 4 * k;
  const rerank = (query, ids) => ids
    .map((id) => {
      let sum = 0;
      const offset = id * set.dimensions;
      for (let j = 0; j < set.dimensions; j++) sum += (data.base[offset + j] - query[j]) ** 2;
      return [sum, id];
    })
    .sort((a, b) => a[0] - b[0])
    .slice(0, k)
    .map(([, id]) => id);
  for (const [name, type] of Object.entries(StorageDataType)) {
    const built = quiverBuild(data, set.dimensions, 16, type);
    for (const ef of efs) {
      const runs = [];
      for (let repeat = 0; repeat < repeats; repeat++) {
        const { found, qps } = singleQueries(queries, (row) => built.index.query(row, k, 1, ef).neighbors);
        runs.push({ qps, recall: recall(found, truth) });
      }
      const reranked = queries.map((row) => rerank(row, built.index.query(row, candidates, 1, Math.max(ef, candidates)).neighbors));
      storageRows.push(record({ op: 'storage', data: set.name, storage: name, M: 16, ef,
                                recall: median(runs.map((r) => r.recall)), qps: median(runs.map((r) => r.qps)),
                                rerankedRecall: recall(reranked, truth) }));
    }
    built.index.close();
  }
}
// The one stall a Promise member costs the event loop: reading and copying its input before it
// returns. 190,000 x 384 rows handed to addItemsAsync as number[][] and as one Float32Array in
// one call, and as number[][] in calls of 10,000 rows; each add is aborted as soon as it has
// returned, since only the copy is measured.
const inputRows = [];
if (!only || only === 'input') {
  const rowCount = quick ? 19000 : 190000;
  const set = datasets[0];
  const { base } = randomNormalData({ count: rowCount, queries: 0, dimensions: set.dimensions, seed: 3000 });
  const arrays = rowsOf(base, set.dimensions).map((row) => Array.from(row));
  const callMs = async (input) => {
    const index = new Index({ space: Space.Cosine, numDimensions: set.dimensions, maxElements: rowCount });
    const controller = new AbortController();
    const from = now();
    const pending = index.addItemsAsync(input, null, { signal: controller.signal });
    const returned = Number(now() - from) / 1e6;
    controller.abort();
    await pending.catch(() => {});
    index.close();
    return returned;
  };
  const chunk = rowCount / 19;
  const ways = {
    'number[][], one call': () => callMs(arrays),
    'Float32Array, one call': () => callMs(base),
    [`number[][], calls of ${chunk} rows`]: () => callMs(arrays.slice(0, chunk)),
    [`Float32Array, calls of ${chunk} rows`]: () => callMs(base.subarray(0, chunk * set.dimensions)),
  };
  const runs = Object.fromEntries(Object.keys(ways).map((name) => [name, []]));
  for (let repeat = 0; repeat < 5; repeat++) {
    for (const [name, way] of Object.entries(ways)) runs[name].push(await way());
  }
  for (const [name, list] of Object.entries(runs)) {
    inputRows.push(record({ op: 'input', rows: rowCount, dimensions: set.dimensions, way: name, stallMs: median(list) }));
  }
}
competitor?.close();

const integer = (value) => Math.round(value).toLocaleString('en-US');
const cell = (point) => (point ? `${point.recall.toFixed(3)} ${integer(point.qps).padStart(7)}` : 'n/a');
const lines = [];
lines.push(`Embeddings: ${count} rows (${datasets[3].count} at 1536-d), ${queryCount} queries, k ${k}, Cosine, efConstruction ` +
           `${efConstruction}, built on ${buildThreads} threads, one query per call on one thread; ` +
           `recall@10 and queries/s, medians of ${repeats}`);
if (gridRows.length) {
  lines.push(`${'data'.padEnd(24)}${'M'.padStart(3)}${'ef'.padStart(6)}   ${'quiver'.padEnd(18)}${'usearch'.padEnd(18)}QPS ratio`);
  for (const row of gridRows) {
    const ratio = row.quiver && row.usearch ? (row.quiver.qps / row.usearch.qps).toFixed(2) : '';
    lines.push(`${row.data.padEnd(24)}${String(row.M).padStart(3)}${String(row.ef).padStart(6)}   ` +
               `${cell(row.quiver).padEnd(18)}${cell(row.usearch).padEnd(18)}${ratio}`);
  }
}
if (storageRows.length) {
  lines.push('');
  lines.push(`Storage types on ${datasets[1].name}, M 16: recall@10 against exact float answers, queries/s, ` +
             'and recall@10 when the nearest 40 are ranked again by the float vectors');
  lines.push(`${'ef'.padStart(6)}${Object.keys(StorageDataType).map((name) => name.padStart(26)).join('')}`);
  for (const ef of [...new Set(storageRows.map((r) => r.ef))]) {
    const cells = Object.keys(StorageDataType).map((name) => {
      const row = storageRows.find((r) => r.storage === name && r.ef === ef);
      return `${cell(row)}  ${row.rerankedRecall.toFixed(3)}`.padStart(26);
    });
    lines.push(`${String(ef).padStart(6)}${cells.join('')}`);
  }
}
if (inputRows.length) {
  lines.push('');
  lines.push(`The stall at the call: addItemsAsync of ${inputRows[0].rows} x ${inputRows[0].dimensions}, ` +
             'time until it returns, median of 5');
  for (const row of inputRows) lines.push(`  ${row.way.padEnd(36)}${row.stallMs.toFixed(1).padStart(8)} ms`);
}
console.log(lines.join('\n'));
