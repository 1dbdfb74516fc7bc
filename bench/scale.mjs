// quiver-node at scale, side by side with the npm package usearch: N clustered vectors of 128
// dimensions (bench/dataset.mjs, fixed seed; 10 million by default), the settings of
// bench/compare.mjs (M 16, efConstruction 128, Euclidean, Float32, all threads). Per tool: the
// build time, the resident memory the built index adds against the plain layout
// N x (vector + layer-0 links + id), the file size, the load time, the view open time where
// the tool opens a file in place, and recall@10 of 1,000 queries against the exact answer at
// several search breadths with the batch QPS (all threads) and single-query QPS (one thread)
// at each; then the QPS of each at recall@10 = 0.95 and 0.99. Optionally one build of many
// one-byte (E4M3) vectors, drawn as they are added: build time and memory against the layout.
//
// Every build, load and search runs in a child process of its own, one after the other, so
// that each tool's memory is measured alone and the two never hold memory at the same time.
// The data (vectors, queries, the exact answer) is made once and kept in the data directory,
// outside the repository; the index files are written beside it and removed at the end.
//
//   node bench/scale.mjs [--count N] [--data DIR] [--keep-files]
//   node bench/scale.mjs --e4m3 N [--data DIR]    only the one-byte build of N vectors
//   node bench/scale.mjs --quick                  20,000 vectors, to see that it works
//
// Needs about N x 1.4 KB of memory for the 128-dimensional Float32 builds (14 GB at 10 million:
// the index and the page cache of its file) and N x 2.6 KB of disk. Prints one JSON line per
// measurement, then a table.
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, rmSync, statSync, writeFileSync, writeSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clusteredStream, exactNeighboursInFile } from './dataset.mjs';
import { qpsAtRecall } from './report.mjs';

const require = createRequire(import.meta.url);
const script = fileURLToPath(import.meta.url);
const allThreads = os.availableParallelism?.() ?? os.cpus().length;

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
};
const flag = (name) => process.argv.includes(name);

// The data: the project's clustered stream, in 128 dimensions.
const dataShape = { dimensions: 128, clusters: 64, latent: 24, noise: 0.1, seed: 20240611 };
const build = { M: 16, efConstruction: 128, k: 10 };
// Rows handed to one add call: a user adding a large set adds it in slices.
const sliceRows = 500000;

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
const layoutBytes = (vectorBytes) => vectorBytes + (2 * build.M * 4 + 4) + 8;

function memory() {
  const rollup = readFileSync('/proc/self/smaps_rollup', 'utf8');
  const status = readFileSync('/proc/self/status', 'utf8');
  const field = (text, name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) * 1024;
  return { rss: field(rollup, 'Rss'), pss: field(rollup, 'Pss'), peak: field(status, 'VmHWM') };
}

function readRows(fd, first, rows, dimensions, out) {
  const bytes = new Uint8Array(out.buffer, out.byteOffset, rows * dimensions * 4);
  let got = 0;
  while (got < bytes.length) {
    const n = readSync(fd, bytes, got, bytes.length - got, first * dimensions * 4 + got);
    if (n === 0) throw new Error(`the data file ends before row ${first + rows}`);
    got += n;
  }
  return out.subarray(0, rows * dimensions);
}

// ---- The tools, as a user would call them. ----

const tools = {
  quiver: {
    create({ dimensions, count, storage }) {
      const { Index, Space, StorageDataType } = require('..');
      return new Index({
        space: Space.Euclidean, numDimensions: dimensions, M: build.M, efConstruction: build.efConstruction,
        maxElements: count, storageDataType: StorageDataType[storage],
      });
    },
    add: (index, rows, first, count) => index.addItems(rows, null, allThreads),
    save: (index, file) => index.saveIndex(file),
    load: (file) => require('..').Index.loadIndex(file),
    view: (file) => require('..').Index.loadIndex(file, { view: true }),
    setEf: (index, ef) => { index.ef = ef; return index; },
    batch: (index, queries, k) => index.query(queries, k, { numThreads: allThreads, typedResults: 'Float64Array' }).neighbors,
    single: (index, query, k) => index.query(query, k),
  },
  usearch: {
    config({ dimensions }, ef) {
      const usearch = require('usearch');
      return {
        dimensions, metric: usearch.MetricKind.L2sq, quantization: usearch.ScalarKind.F32,
        connectivity: build.M, expansion_add: build.efConstruction, expansion_search: ef, multi: false,
      };
    },
    create(params) {
      const usearch = require('usearch');
      return new usearch.Index(this.config(params, 64));
    },
    add(index, rows, first, count) {
      const keys = new BigUint64Array(count);
      for (let i = 0; i < count; i++) keys[i] = BigInt(first + i);
      index.add(keys, rows, allThreads);
    },
    save: (index, file) => index.save(file),
    load(file, params, ef = 64) {
      const usearch = require('usearch');
      const index = new usearch.Index(this.config(params, ef));
      index.load(file);
      return index;
    },
    view(file, params, ef = 64) {
      const usearch = require('usearch');
      const index = new usearch.Index(this.config(params, ef));
      index.view(file);
      return index;
    },
    // The search breadth is fixed when an index object is made, so each breadth loads its own.
    setEf: null,
    batch: (index, queries, k) => index.search(queries, k, allThreads).keys,
    single: (index, query, k) => index.search(query, k, 1).keys,
  },
};

// ---- Children: one build, or one set of searches, per process. ----

function childBuild({ tool: name, dir, count, dimensions, storage, generate }) {
  const tool = tools[name];
  // Written once before the first reading, so that the pages of the slice count before the
  // build, not as part of what it adds.
  const slice = new Float32Array(Math.min(sliceRows, count) * dimensions).fill(1);
  const stream = generate ? clusteredStream({ ...dataShape, dimensions }) : null;
  const fd = generate ? null : openSync(path.join(dir, 'base.f32'), 'r');
  const index = tool.create({ dimensions, count, storage });
  const before = memory();
  let buildSeconds = 0;
  for (let first = 0; first < count; first += sliceRows) {
    const rows = Math.min(sliceRows, count - first);
    const input = generate ? stream.draw(rows, slice).subarray(0, rows * dimensions)
      : readRows(fd, first, rows, dimensions, slice);
    const start = process.hrtime.bigint();
    tool.add(index, input, first, rows);
    buildSeconds += seconds(start);
  }
  if (fd !== null) closeSync(fd);
  global.gc?.();
  const after = memory();
  const vectorBytes = storage === 'Float32' ? dimensions * 4 : dimensions;
  const result = {
    buildSeconds, indexRss: after.rss - before.rss, peakRss: after.peak - before.rss,
    layout: count * layoutBytes(vectorBytes),
  };
  result.rssOverLayout = result.indexRss / result.layout;
  if (!generate) {
    const file = path.join(dir, `index-${name}.bin`);
    const start = process.hrtime.bigint();
    tool.save(index, file);
    result.saveSeconds = seconds(start);
    result.fileBytes = statSync(file).size;
  }
  return result;
}

function recallOf(found, truth, k) {
  let hits = 0;
  const queries = truth.length / k;
  for (let q = 0; q < queries; q++) {
    const expected = new Set(truth.subarray(q * k, (q + 1) * k));
    for (let i = 0; i < k; i++) if (expected.has(Number(found[q * k + i]))) hits++;
  }
  return hits / truth.length;
}

function childSearch({ tool: name, dir, dimensions, efs, open }) {
  const tool = tools[name];
  const file = path.join(dir, `index-${name}.bin`);
  const queries = new Float32Array(readFileSync(path.join(dir, 'queries.f32')).buffer.slice(0));
  const truth = new Int32Array(readFileSync(path.join(dir, 'truth.i32')).buffer.slice(0));
  const queryCount = queries.length / dimensions;
  const rows = Array.from({ length: queryCount }, (_, q) => queries.subarray(q * dimensions, (q + 1) * dimensions));
  const k = build.k;
  const before = memory();
  let start = process.hrtime.bigint();
  let index = open === 'view' ? tool.view(file, { dimensions }, efs[0]) : tool.load(file, { dimensions }, efs[0]);
  if (index === null) return { unsupported: true };
  const result = { openSeconds: seconds(start), openRss: memory().rss - before.rss, points: [] };
  // The first query after opening: for a view, the pages it touches are read then.
  start = process.hrtime.bigint();
  tool.single(index, rows[0], k);
  result.firstQuerySeconds = seconds(start);
  for (const ef of efs) {
    if (tool.setEf) tool.setEf(index, ef);
    else if (ef !== efs[0]) index = open === 'view' ? tool.view(file, { dimensions }, ef) : tool.load(file, { dimensions }, ef);
    tool.batch(index, queries, k);  // warm
    let calls = 0;
    let found;
    start = process.hrtime.bigint();
    do {
      found = tool.batch(index, queries, k);
      calls++;
    } while (seconds(start) < 2 || calls < 3);
    const batchQps = (calls * queryCount) / seconds(start);
    start = process.hrtime.bigint();
    for (const row of rows) tool.single(index, row, k);
    const singleQps = queryCount / seconds(start);
    result.points.push({ ef, recall: recallOf(found, truth, k), batchQps, singleQps });
  }
  return result;
}

// ---- The parent: data, then the children in turn, then the table. ----

function runChild(task) {
  const output = execFileSync(process.execPath, ['--expose-gc', script, '--child', JSON.stringify(task)],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 26 });
  const lines = output.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

async function prepareData(dir, count, queryCount) {
  const meta = { ...dataShape, count, queries: queryCount, k: build.k };
  const metaFile = path.join(dir, 'meta.json');
  const files = ['base.f32', 'queries.f32', 'truth.i32'].map((f) => path.join(dir, f));
  if (existsSync(metaFile) && files.every(existsSync) &&
      JSON.stringify(JSON.parse(readFileSync(metaFile, 'utf8'))) === JSON.stringify(meta)) return;
  mkdirSync(dir, { recursive: true });
  rmSync(metaFile, { force: true });
  const stream = clusteredStream(dataShape);
  let start = process.hrtime.bigint();
  const fd = openSync(files[0], 'w');
  const slice = new Float32Array(Math.min(sliceRows, count) * dataShape.dimensions);
  for (let first = 0; first < count; first += sliceRows) {
    const rows = Math.min(sliceRows, count - first);
    const drawn = stream.draw(rows, slice);
    writeSync(fd, new Uint8Array(drawn.buffer, 0, rows * dataShape.dimensions * 4));
  }
  closeSync(fd);
  const queries = stream.draw(queryCount);
  writeFileSync(files[1], new Uint8Array(queries.buffer));
  console.log(JSON.stringify({ bench: 'scale', op: 'data', count, seconds: seconds(start) }));
  start = process.hrtime.bigint();
  const truth = await exactNeighboursInFile(files[0], count, queries, dataShape.dimensions, build.k,
    Number(option('--truth-threads', allThreads)));
  writeFileSync(files[2], new Uint8Array(truth.buffer));
  console.log(JSON.stringify({ bench: 'scale', op: 'truth', queries: queryCount, seconds: seconds(start) }));
  writeFileSync(metaFile, JSON.stringify(meta));
}

const gib = (bytes) => (bytes / 2 ** 30).toFixed(2);
const fixed = (value, digits) => (value === null || value === undefined ? 'n/a' : value.toFixed(digits));
const ratio = (a, b) => (a && b ? (a / b).toFixed(2) : 'n/a');
const integer = (value) => (value === null || value === undefined ? 'n/a' : Math.round(value).toLocaleString('en-US'));

function printTable(count, builds, searches, views, loads) {
  const names = Object.keys(builds);
  const row = (label, cells) => `${label.padEnd(34)}${cells.map((c) => String(c).padStart(16)).join('')}`;
  const lines = ['', `quiver-node vs usearch: ${count.toLocaleString('en-US')} x ${dataShape.dimensions} clustered ` +
    `(${dataShape.clusters} clusters in ${dataShape.latent} latent dimensions), M ${build.M}, ` +
    `efConstruction ${build.efConstruction}, ${allThreads} threads`,
    ...names.map((n) => `  ${n} measured ${loads[n]}`), ''];
  lines.push(row('', [...names, 'quiver/usearch']));
  const pair = (label, pick, format) => {
    const values = names.map((n) => pick(n));
    lines.push(row(label, [...values.map(format), ratio(values[0], values[1])]));
  };
  pair('build, seconds', (n) => builds[n].buildSeconds, (v) => fixed(v, 1));
  pair('RSS after build, GiB', (n) => builds[n].indexRss, gib);
  pair('RSS / plain layout', (n) => builds[n].rssOverLayout, (v) => fixed(v, 3));
  pair('peak RSS during build, GiB', (n) => builds[n].peakRss, gib);
  pair('file, GiB', (n) => builds[n].fileBytes, gib);
  pair('save, seconds', (n) => builds[n].saveSeconds, (v) => fixed(v, 2));
  pair('load, seconds', (n) => searches[n]?.openSeconds, (v) => fixed(v, 2));
  pair('view open, ms', (n) => (views[n]?.unsupported ? null : views[n]?.openSeconds * 1000), (v) => fixed(v, 1));
  pair('view: first query, ms', (n) => (views[n]?.unsupported ? null : views[n]?.firstQuerySeconds * 1000), (v) => fixed(v, 1));
  lines.push('', 'recall@10, batch QPS on all threads, single-query QPS on one thread');
  lines.push(`  ${'ef'.padEnd(6)}${names.map((n) => `${n.padStart(10)} recall  batch QPS single QPS`).join('')}`);
  const efs = searches[names[0]].points.map((p) => p.ef);
  for (const [i, ef] of efs.entries()) {
    lines.push(`  ${String(ef).padEnd(6)}${names.map((n) => {
      const p = searches[n].points[i];
      return `${p.recall.toFixed(4).padStart(17)}${integer(p.batchQps).padStart(11)}${integer(p.singleQps).padStart(11)}`;
    }).join('')}`);
  }
  lines.push('');
  for (const target of [0.95, 0.99]) {
    for (const mode of ['batchQps', 'singleQps']) {
      pair(`QPS at recall ${target}, ${mode === 'batchQps' ? 'batch' : 'single'}`,
        (n) => qpsAtRecall(searches[n].points.map((p) => ({ recall: p.recall, qps: p[mode] })), target), integer);
    }
  }
  console.log(lines.join('\n'));
}

if (flag('--child')) {
  const task = JSON.parse(option('--child'));
  const result = task.kind === 'build' ? childBuild(task) : childSearch(task);
  console.log(JSON.stringify(result));
} else {
  const quick = flag('--quick');
  const dir = path.resolve(option('--data', path.join(os.tmpdir(), 'quiver-scale')));
  const e4m3 = option('--e4m3', null);
  const { dimensions } = dataShape;
  if (e4m3 !== null) {
    const count = Number(e4m3);
    const result = runChild({ kind: 'build', tool: 'quiver', dir, count, dimensions, storage: 'E4M3', generate: true });
    console.log(JSON.stringify({ bench: 'scale', op: 'build', tool: 'quiver', storage: 'E4M3', count, ...result }));
    console.log(`\nquiver-node E4M3, ${count.toLocaleString('en-US')} x ${dimensions}: build ${result.buildSeconds.toFixed(1)} s, ` +
      `RSS after build ${gib(result.indexRss)} GiB = ${result.rssOverLayout.toFixed(3)} x the plain layout ` +
      `(${gib(result.layout)} GiB), peak ${gib(result.peakRss)} GiB; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  } else {
    const count = quick ? 20000 : Number(option('--count', 10000000));
    const queryCount = quick ? 200 : 1000;
    const efs = quick ? [16, 32, 64, 128] : [16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512];
    // --tools quiver,usearch (the default) measures both in turn; a run of one tool keeps its
    // figures in the data directory, so the two can be measured at different times and shown
    // side by side afterwards (--table prints what is kept without measuring).
    const chosen = option('--tools', Object.keys(tools).join(',')).split(',');
    await prepareData(dir, count, queryCount);
    if (flag('--prepare-only')) process.exit(0);
    const kept = (tool) => path.join(dir, `figures-${tool}-${count}.json`);
    for (const tool of flag('--table') ? [] : chosen) {
      const figures = { loadBefore: os.loadavg() };
      try {
        figures.build = runChild({ kind: 'build', tool, dir, count, dimensions, storage: 'Float32', generate: false });
        console.log(JSON.stringify({ bench: 'scale', op: 'build', tool, count, ...figures.build }));
        if (tools[tool].setEf) {
          figures.search = runChild({ kind: 'search', tool, dir, dimensions, efs, open: 'load' });
        } else {
          // One process per breadth: each loads its own copy.
          const runs = efs.map((ef) => runChild({ kind: 'search', tool, dir, dimensions, efs: [ef], open: 'load' }));
          figures.search = { ...runs[0], points: runs.flatMap((r) => r.points) };
        }
        console.log(JSON.stringify({ bench: 'scale', op: 'search', tool, count, ...figures.search }));
        figures.view = runChild({ kind: 'search', tool, dir, dimensions, efs: [efs[Math.floor(efs.length / 2)]], open: 'view' });
        console.log(JSON.stringify({ bench: 'scale', op: 'view', tool, count, ...figures.view }));
      } finally {
        if (!flag('--keep-files')) rmSync(path.join(dir, `index-${tool}.bin`), { force: true });
      }
      figures.loadAfter = os.loadavg();
      figures.when = new Date().toISOString();
      writeFileSync(kept(tool), JSON.stringify(figures));
    }
    const builds = {};
    const searches = {};
    const views = {};
    const loads = {};
    for (const tool of Object.keys(tools)) {
      if (!existsSync(kept(tool))) continue;
      const figures = JSON.parse(readFileSync(kept(tool), 'utf8'));
      builds[tool] = figures.build;
      searches[tool] = figures.search;
      views[tool] = figures.view;
      loads[tool] = `${figures.when}, load average ${figures.loadBefore[0].toFixed(1)} before, ${figures.loadAfter[0].toFixed(1)} after`;
    }
    if (Object.keys(builds).length > 0) printTable(count, builds, searches, views, loads);
  }
}
