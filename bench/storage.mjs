// Storage types side by side: search speed and recall@10 of Float32 and E4M3 indexes built
// from the same clustered data (bench/dataset.mjs, as bench/compare.mjs draws it) at 128 and
// 784 dimensions, one query per call on one thread at the same breadths, interleaved and
// repeated; medians of wall-clock and of processor-time QPS. The E4M3 index reads a quarter
// of the bytes per vector, which pays where a search waits on memory.
//
//   node bench/storage.mjs [--quick] [--dimensions 128,784] [--module path]
//     --module: another build of the module, measured beside this one in the same run
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import os from 'node:os';
import { clusteredData, exactNeighbours } from './dataset.mjs';

const require = createRequire(import.meta.url);
const args = process.argv.slice(2);
const quick = args.includes('--quick');
const moduleArg = args.indexOf('--module');
const modules = [path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')];
if (moduleArg >= 0) modules.push(path.resolve(args[moduleArg + 1]));
const dimensionsArg = args.indexOf('--dimensions');

const settings = quick
  ? { count: 3000, queries: 100, repeats: 1, efs: [20, 40], dimensions: [128, 784] }
  : { count: 60000, queries: 500, repeats: 9, efs: [20, 40, 80], dimensions: [128, 784] };
if (dimensionsArg >= 0) settings.dimensions = args[dimensionsArg + 1].split(',').map(Number);
const k = 10;
const types = ['Float32', 'E4M3'];
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

const summary = [];
for (const dimensions of settings.dimensions) {
  const params = { count: settings.count, queries: settings.queries, dimensions, clusters: 64,
                   latent: 24, noise: 0.1, seed: 20240611 };
  const { base, queries } = clusteredData(params);
  const truth = await exactNeighbours(base, queries, dimensions, k);
  const rows = Array.from({ length: params.queries }, (_, r) => queries.subarray(r * dimensions, (r + 1) * dimensions));
  const indexes = [];
  for (const modulePath of modules) {
    const { Index, Space, StorageDataType } = require(modulePath);
    for (const type of types) {
      const index = new Index({ space: Space.Euclidean, numDimensions: dimensions, M: 16, efConstruction: 128,
                                maxElements: params.count, storageDataType: StorageDataType[type] });
      index.addItems(base, undefined, os.availableParallelism?.() ?? os.cpus().length);
      indexes.push({ build: modulePath === modules[0] ? 'this' : 'other', type, index });
    }
  }
  for (const ef of settings.efs) {
    const runs = new Map(indexes.map((entry) => [entry, []]));
    let recall = new Map();
    for (let repeat = 0; repeat < settings.repeats; repeat++) {
      for (const entry of repeat % 2 === 0 ? indexes : [...indexes].reverse()) {
        const found = new Array(rows.length);
        const start = process.hrtime.bigint();
        const cpuStart = process.cpuUsage();
        for (let q = 0; q < rows.length; q++) found[q] = entry.index.query(rows[q], k, 1, ef).neighbors;
        const cpu = process.cpuUsage(cpuStart);
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        // Processor time as well as wall time: on a shared machine it leaves out the time the
        // thread waited for a processor.
        runs.get(entry).push({ qps: rows.length / seconds, cpuQps: rows.length / ((cpu.user + cpu.system) / 1e6) });
        let hits = 0;
        for (let q = 0; q < rows.length; q++) {
          const expected = truth.subarray(q * k, (q + 1) * k);
          for (const id of found[q]) if (expected.includes(id)) hits++;
        }
        recall.set(entry, hits / (rows.length * k));
      }
    }
    const medians = (entry) => ({ qps: median(runs.get(entry).map((r) => r.qps)),
                                  cpuQps: median(runs.get(entry).map((r) => r.cpuQps)) });
    for (const entry of indexes) {
      const float32 = medians(indexes.find((e) => e.build === entry.build && e.type === 'Float32'));
      const { qps, cpuQps } = medians(entry);
      const line = { bench: 'storage', build: entry.build, type: entry.type, dimensions, count: params.count, ef, qps,
                     cpuQps, recall: recall.get(entry), ratioToFloat32: qps / float32.qps,
                     cpuRatioToFloat32: cpuQps / float32.cpuQps };
      summary.push(line);
      console.log(JSON.stringify(line));
    }
  }
  for (const entry of indexes) entry.index.close?.();
}

const cell = (text, width) => String(text).padStart(width);
console.log(`\nFloat32 and E4M3 storage, ${settings.count} clustered vectors, one query per call on 1 thread, ` +
            `medians of ${settings.repeats}; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
console.log(`${'build'.padEnd(7)}${cell('dims', 5)}${cell('ef', 5)}${cell('type', 9)}${cell('QPS', 9)}` +
            `${cell('CPU QPS', 9)}${cell('recall', 8)}${cell('÷ Float32', 11)}${cell('CPU ÷ Float32', 15)}`);
for (const s of summary) {
  console.log(`${s.build.padEnd(7)}${cell(s.dimensions, 5)}${cell(s.ef, 5)}${cell(s.type, 9)}` +
              `${cell(Math.round(s.qps), 9)}${cell(Math.round(s.cpuQps), 9)}${cell(s.recall.toFixed(4), 8)}` +
              `${cell(s.ratioToFloat32.toFixed(2), 11)}${cell(s.cpuRatioToFloat32.toFixed(2), 15)}`);
}
