// Read-only views of index files against loads, and loads against usearch's:
//
//   load     loadIndex and a view's open against usearch's load and view of the same data
//            (100k x 384 clustered, M 16, construction ef 128), for Float32 and for one-byte
//            storage (Float8 and E4M3 against usearch's i8); files warm in the page cache,
//            the four opens interleaved, medians of the repeats
//   memory   for each size (1M x 128 Float32 by default): open time and memory (RSS, PSS and
//            private bytes from /proc/<pid>/smaps_rollup) of a view and of a load, each in a
//            fresh process, after opening and after 1,000 queries; four processes viewing one
//            file (total PSS) against one process that loaded it
//   cold     a view opened with the file dropped from the page cache (dd iflag=nocache): open
//            time and the latency of its first queries
//   speed    warm query speed of a view against a load of the same file in one process: the
//            same 1,000 queries, single queries on one thread and batches on all threads,
//            interleaved, medians
//
//   node bench/view.mjs [--quick] [--dir DIR] [--sizes 1000000,10000000] [--skip-load]
//                       [--file INDEX --queries QUERIES]
//
// --file measures views of a saved 128-dimensional Float32 index instead of the sizes (with
// --queries, a file of 1,000 or more queries as little-endian 32-bit floats).
//
// Index files are kept in DIR (default: a directory under the system's temporary one) and
// reused by later runs; a 10M x 128 file takes about 6.5 GB there and as much page cache.
// Prints one JSON line per measurement, then a summary.
import { execFileSync, fork } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clusteredData } from './dataset.mjs';

const require = createRequire(import.meta.url);
const script = fileURLToPath(import.meta.url);
const allThreads = os.availableParallelism?.() ?? os.cpus().length;
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (bytes) => Math.round(bytes / 2 ** 20);

// RSS, PSS and private bytes of a process (its own when pid is omitted).
function memoryOf(pid = 'self') {
  const fields = {};
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
    const match = /^(\w+):\s+(\d+) kB/.exec(line);
    if (match) fields[match[1]] = Number(match[2]) * 1024;
  }
  return { rss: fields.Rss, pss: fields.Pss, private: (fields.Private_Clean ?? 0) + (fields.Private_Dirty ?? 0) };
}

function readQueries(file, dimensions) {
  const bytes = readFileSync(file);
  const flat = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  return Array.from({ length: flat.length / dimensions }, (_, r) => flat.subarray(r * dimensions, (r + 1) * dimensions));
}

// ---- the child processes: each opens one file and answers the parent's requests ----

async function child() {
  const { Index } = require('..');
  const task = JSON.parse(process.argv[process.argv.indexOf('--child') + 1]);
  const queries = readQueries(task.queries, task.dimensions);
  const run = (index) => { for (const q of queries) index.query(q, 10, 1, 64); };
  let start = process.hrtime.bigint();
  const index = Index.loadIndex(task.file, { view: task.view });
  const openSeconds = seconds(start);
  const opened = memoryOf();
  if (task.kind === 'cold') {
    const latencies = [];
    for (const q of queries.slice(0, 10)) {
      start = process.hrtime.bigint();
      index.query(q, 10, 1, 64);
      latencies.push(seconds(start));
    }
    process.send({ openSeconds, first: latencies[0], next: median(latencies.slice(1)) });
    return;
  }
  run(index);
  process.send({ openSeconds, opened, queried: memoryOf() });
  // Held open (and referenced, so that no collection closes it) until the parent has read
  // this process's memory.
  process.on('message', () => {
    index.close();
    process.exit(0);
  });
}

function startChild(task) {
  const worker = fork(script, ['--child', JSON.stringify(task)], { stdio: 'inherit' });
  const first = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('exit', (code) => reject(new Error(`bench child exited with ${code}`)));
  });
  return { worker, first };
}

async function inChild(task) {
  const { worker, first } = startChild(task);
  const answer = await first;
  worker.send('done');
  return answer;
}

// ---- the parent ----

async function main() {
  const args = process.argv.slice(2);
  const quick = args.includes('--quick');
  const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
  const dir = option('--dir', path.join(os.tmpdir(), 'quiver-view-bench'));
  mkdirSync(dir, { recursive: true });
  const sizes = option('--sizes', quick ? '20000' : '1000000').split(',').map(Number).filter((n) => n > 0);
  const repeats = quick ? 3 : 5;
  const results = [];
  const record = (entry) => {
    results.push(entry);
    console.log(JSON.stringify({ bench: 'view', ...entry }));
  };
  console.log(JSON.stringify({ bench: 'view', loadavg: os.loadavg(), threads: allThreads }));

  if (!args.includes('--skip-load')) await compareLoads({ dir, quick, repeats, record });
  if (args.includes('--file')) {
    const file = option('--file');
    await measureViews({ saved: { file, queries: option('--queries') }, count: fileCount(file), quick, repeats, record });
  } else {
    for (const count of sizes) await measureViews({ dir, count, quick, repeats, record });
  }
  console.log(JSON.stringify({ bench: 'view', loadavg: os.loadavg() }));
}

// A clustered data set of count x dimensions, its queries, and a Quiver index of it saved to
// DIR (each made once and reused).
function prepared({ dir, count, dimensions, storageDataType = 32, M = 16, efConstruction = 128 }) {
  const { Index, Space } = require('..');
  const name = `clustered-${count}x${dimensions}${storageDataType === 16 ? '-scaled' : ''}`;
  const file = path.join(dir, `${name}-${storageDataType}.quiver`);
  const queries = path.join(dir, `${name}.queries.f32`);
  let data = null;
  // Float8 holds values in [-1, 1] only: for it the data are scaled into that range.
  const data_ = () => {
    if (data) return data;
    data = clusteredData({ count, queries: 1000, dimensions, clusters: 64, latent: 24, noise: 0.1, seed: 20240611 });
    if (storageDataType === 16) {
      let largest = 0;
      for (const value of data.base) largest = Math.max(largest, Math.abs(value));
      for (const array of [data.base, data.queries]) for (let i = 0; i < array.length; i++) array[i] /= largest;
    }
    return data;
  };
  if (!existsSync(queries)) writeFileSync(queries, Buffer.from(data_().queries.buffer));
  if (!existsSync(file)) {
    const index = new Index({ space: Space.Euclidean, numDimensions: dimensions, storageDataType, M, efConstruction, maxElements: count });
    const start = process.hrtime.bigint();
    index.addItems(data_().base, undefined, allThreads);
    console.log(JSON.stringify({ bench: 'view', op: 'build', count, dimensions, storageDataType, seconds: seconds(start) }));
    index.saveIndex(file);
    index.close();
  }
  return { file, queries, base: data_ };
}

async function compareLoads({ dir, quick, repeats, record }) {
  const { Index, StorageDataType } = require('..');
  let usearch = null;
  try {
    usearch = require('usearch');
  } catch {
    console.log('usearch is not installed in bench/node_modules: loads are measured without it');
  }
  const count = quick ? 10000 : 100000;
  const dimensions = quick ? 64 : 384;
  const kinds = [
    { storage: 'Float32', quiver: StorageDataType.Float32, usearch: 'F32' },
    { storage: 'Float8', quiver: StorageDataType.Float8, usearch: 'I8' },
    { storage: 'E4M3', quiver: StorageDataType.E4M3, usearch: 'I8' },
  ];
  for (const kind of kinds) {
    const { file, base } = prepared({ dir, count, dimensions, storageDataType: kind.quiver });
    let usearchFile = null;
    let usearchConfig = null;
    if (usearch) {
      usearchConfig = { dimensions, metric: usearch.MetricKind.L2sq, quantization: usearch.ScalarKind[kind.usearch],
        connectivity: 16, expansion_add: 128, expansion_search: 64, multi: false };
      usearchFile = path.join(dir, `clustered-${count}x${dimensions}-${kind.storage}-${kind.usearch}.usearch`);
      if (!existsSync(usearchFile)) {
        const built = new usearch.Index(usearchConfig);
        const keys = new BigUint64Array(count);
        for (let i = 0; i < count; i++) keys[i] = BigInt(i);
        built.add(keys, base().base, allThreads);
        built.save(usearchFile);
      }
    }
    const opens = {
      'quiver load': () => Index.loadIndex(file).close(),
      'quiver view': () => Index.loadIndex(file, { view: true }).close(),
      ...(usearch && {
        'usearch load': () => new usearch.Index(usearchConfig).load(usearchFile),
        'usearch view': () => new usearch.Index(usearchConfig).view(usearchFile),
      }),
    };
    // One untimed round brings every file into the page cache.
    for (const open of Object.values(opens)) open();
    const times = Object.fromEntries(Object.keys(opens).map((name) => [name, []]));
    for (let r = 0; r < repeats; r++) {
      const names = Object.keys(opens);
      for (const name of r % 2 === 0 ? names : names.reverse()) {
        const start = process.hrtime.bigint();
        opens[name]();
        times[name].push(seconds(start));
      }
      globalThis.gc?.();
    }
    const medians = Object.fromEntries(Object.entries(times).map(([name, t]) => [name, median(t)]));
    record({ op: 'open', count, dimensions, storage: kind.storage, fileMiB: mib(statSync(file).size),
      ms: Object.fromEntries(Object.entries(medians).map(([name, s]) => [name, +(s * 1e3).toFixed(2)])),
      ...(usearch && { loadRatio: +(medians['quiver load'] / medians['usearch load']).toFixed(3) }) });
  }
}

// The element count of a saved index, read through a view.
function fileCount(file) {
  const { Index } = require('..');
  const view = Index.loadIndex(file, { view: true });
  const count = view.numElements;
  view.close();
  return count;
}

async function measureViews({ dir, saved, count, quick, repeats, record }) {
  const dimensions = 128;
  const { file, queries } = saved ?? prepared({ dir, count, dimensions });
  const fileBytes = statSync(file).size;
  const task = (view, kind = 'memory') => ({ file, queries, dimensions, view, kind });

  // Open time and memory, each open in a fresh process, view and load in turn.
  const byMode = { view: [], load: [] };
  for (let r = 0; r < repeats; r++) {
    for (const view of r % 2 === 0 ? [true, false] : [false, true]) byMode[view ? 'view' : 'load'].push(await inChild(task(view)));
  }
  for (const [mode, runs] of Object.entries(byMode)) {
    const pick = (stage, field) => mib(median(runs.map((run) => run[stage][field])));
    record({ op: 'memory', mode, count, dimensions, fileMiB: mib(fileBytes),
      openMs: +(median(runs.map((run) => run.openSeconds)) * 1e3).toFixed(2),
      openedMiB: { rss: pick('opened', 'rss'), pss: pick('opened', 'pss'), private: pick('opened', 'private') },
      queriedMiB: { rss: pick('queried', 'rss'), pss: pick('queried', 'pss'), private: pick('queried', 'private') } });
  }

  // Four processes viewing one file against one that loaded it: PSS summed over the four.
  const viewers = [0, 1, 2, 3].map(() => startChild(task(true)));
  await Promise.all(viewers.map((v) => v.first));
  const shared = viewers.map((v) => memoryOf(v.worker.pid));
  for (const v of viewers) v.worker.send('done');
  const loader = startChild(task(false));
  await loader.first;
  const loaded = memoryOf(loader.worker.pid);
  loader.worker.send('done');
  const totalPss = shared.reduce((sum, m) => sum + m.pss, 0);
  record({ op: 'shared', count, dimensions, viewers: 4, totalPssMiB: mib(totalPss), onePssMiB: shared.map((m) => mib(m.pss)),
    loadPssMiB: mib(loaded.pss), ratio: +(totalPss / loaded.pss).toFixed(3) });

  // Cold: the file's pages dropped from the page cache first (only this file's, and only
  // clean ones; dd leaves the rest of the cache alone).
  const colds = [];
  for (let r = 0; r < (quick ? 1 : 3); r++) {
    try {
      execFileSync('dd', [`if=${file}`, 'iflag=nocache', 'count=0', 'status=none']);
    } catch {
      console.log('dd could not drop the file from the page cache: the cold figures are warm');
    }
    colds.push(await inChild(task(true, 'cold')));
  }
  record({ op: 'cold', count, dimensions, openMs: +(median(colds.map((c) => c.openSeconds)) * 1e3).toFixed(2),
    firstQueryMs: +(median(colds.map((c) => c.first)) * 1e3).toFixed(2),
    laterQueryMs: +(median(colds.map((c) => c.next)) * 1e3).toFixed(3) });

  // Warm query speed, view against load, in this process.
  const { Index } = require('..');
  const rows = readQueries(queries, dimensions);
  const flat = new Float32Array(rows.length * dimensions);
  rows.forEach((row, r) => flat.set(row, r * dimensions));
  const indexes = { view: Index.loadIndex(file, { view: true }), load: Index.loadIndex(file) };
  // Queries per second of wall time, and per second of the process's processor time, which
  // a machine shared with other work disturbs less.
  const kinds = ['single', 'batch', 'singleCpu', 'batchCpu'];
  const speed = Object.fromEntries(['view', 'load'].map((mode) => [mode, Object.fromEntries(kinds.map((k) => [k, []]))]));
  const cpuSeconds = (since) => {
    const used = process.cpuUsage(since);
    return (used.user + used.system) / 1e6;
  };
  for (const index of Object.values(indexes)) for (const q of rows) index.query(q, 10, 1, 64);
  for (let r = 0; r < (quick ? 3 : 9); r++) {
    for (const mode of r % 2 === 0 ? ['view', 'load'] : ['load', 'view']) {
      const index = indexes[mode];
      let start = process.hrtime.bigint();
      let cpu = process.cpuUsage();
      for (const q of rows) index.query(q, 10, 1, 64);
      speed[mode].single.push(rows.length / seconds(start));
      speed[mode].singleCpu.push(rows.length / cpuSeconds(cpu));
      start = process.hrtime.bigint();
      cpu = process.cpuUsage();
      for (let b = 0; b < 4; b++) index.query(flat, 10, allThreads, 64);
      speed[mode].batch.push((4 * rows.length) / seconds(start));
      speed[mode].batchCpu.push((4 * rows.length) / cpuSeconds(cpu));
    }
  }
  const qps = (mode, how) => Math.round(median(speed[mode][how]));
  const pair = (how) => ({ view: qps('view', how), load: qps('load', how), ratio: +(qps('view', how) / qps('load', how)).toFixed(3) });
  record({ op: 'speed', count, dimensions, ef: 64, threads: allThreads,
    singleQps: pair('single'), batchQps: pair('batch'), singleQpsPerCpuSecond: pair('singleCpu'), batchQpsPerCpuSecond: pair('batchCpu') });
  for (const index of Object.values(indexes)) index.close();
}

if (process.argv.includes('--child')) await child();
else await main();
