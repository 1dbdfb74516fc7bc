// Thread scaling of quiver-node beside the npm package usearch: build time and batch-query QPS
// at 1, 2, 4, 8 and all threads, on one data set, in one process. Thread counts and tools take
// turns within each repetition (the order reversed from one repetition to the next), so a
// change in the machine's load touches every cell alike; medians are reported, with the load
// average before and after. The queries run on the index each tool built on the most threads.
//
//   node bench/scaling.mjs                 60,000 x 784 (M 12, efConstruction 200), about 20 minutes
//   node bench/scaling.mjs --quick         a small run to see that it works
//   node bench/scaling.mjs --repeats 5     more repetitions
//   node bench/scaling.mjs --before DIR    also the package in DIR (an earlier checkout, built),
//                                          as the tool "before", in the same turns
//   node bench/scaling.mjs --dimensions 128 --count 200000
//                                          another shape of the same data (vectors that fit the
//                                          caches better, to tell memory waits from other limits)
//   node bench/scaling.mjs --threads 1,8,15   other thread counts
//
// The data are bench/dataset.mjs's synthetic clustered vectors, drawn at the shape of a common
// real data set (60,000 rows of 784 values), with 10,000 held-out queries; recall@10 is measured
// against their exact neighbours. Prints one JSON line per measurement, then the tables.
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { clusteredData, exactNeighbours } from './dataset.mjs';
import { quiverTool, usearchTool } from './tools.mjs';
import { qpsAtRecall, recall } from './report.mjs';

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? Number(args[at + 1]) : fallback;
};
const allThreads = os.availableParallelism?.() ?? os.cpus().length;
const params = quick
  ? { count: 4000, queries: 400, dimensions: 64, efs: [10, 20, 40, 80], singleQueries: 200 }
  : { count: 60000, queries: 10000, dimensions: 784, efs: [16, 24, 32, 48, 64, 96, 128, 192],
      singleQueries: 2000 };
Object.assign(params, { clusters: 64, latent: 24, noise: 0.1, seed: 20240611, k: 10, M: 12,
                        efConstruction: 200, allThreads, repeats: option('--repeats', quick ? 1 : 3),
                        count: option('--count', params.count),
                        dimensions: option('--dimensions', params.dimensions) });
const threadsAt = args.indexOf('--threads');
const threadCounts = threadsAt >= 0 && threadsAt + 1 < args.length
  ? [...new Set(args[threadsAt + 1].split(',').map(Number))]
  : [...new Set([1, 2, 4, 8, allThreads].filter((t) => t <= allThreads))];
const keptThreads = Math.max(...threadCounts);

const measurements = [];
function record(entry) {
  measurements.push(entry);
  console.log(JSON.stringify({ bench: 'scaling', ...entry }));
}
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
// Processor seconds of the whole process since `from` (process.cpuUsage()), every thread's.
const cpuSeconds = (from) => {
  const { user, system } = process.cpuUsage(from);
  return (user + system) / 1e6;
};
// Processor seconds of the whole machine, from /proc/stat where there is one (Linux): `stolen`
// is the time a virtual machine's processors were ready to run but the host ran something else,
// which no change of ours can win back; null elsewhere.
const machineTimes = () => {
  try {
    const fields = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
    const tick = 100;  // USER_HZ on every Linux this runs on
    return { idle: (fields[3] + fields[4]) / tick, stolen: (fields[7] ?? 0) / tick };
  } catch {
    return null;
  }
};
const machineSince = (from) => {
  const now = machineTimes();
  return from && now ? { idle: now.idle - from.idle, stolen: now.stolen - from.stolen } : { idle: null, stolen: null };
};
const inTurn = (items, repeat) => (repeat % 2 === 0 ? items : [...items].reverse());
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length === 0 ? null : sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const loadBefore = os.loadavg();
const { base, queries } = clusteredData(params);
const truth = await exactNeighbours(base, queries, params.dimensions, params.k);
const queryRows = Array.from({ length: params.singleQueries }, (_, r) =>
  queries.subarray(r * params.dimensions, (r + 1) * params.dimensions));
const beforeAt = args.indexOf('--before');
const tools = [
  quiverTool(params),
  ...(beforeAt >= 0 ? [quiverTool(params, { modulePath: path.resolve(args[beforeAt + 1]), name: 'before' })] : []),
  usearchTool(params),
];

const kept = new Map();
for (let repeat = 0; repeat < params.repeats; repeat++) {
  for (const threads of inTurn(threadCounts, repeat)) {
    for (const tool of inTurn(tools, repeat)) {
      const cpuFrom = process.cpuUsage();
      const machineFrom = machineTimes();
      const { built, seconds: s } = tool.build(base, threads);
      record({ tool: tool.name, op: 'build', threads, repeat, seconds: s, cpu: cpuSeconds(cpuFrom),
               ...machineSince(machineFrom), load: os.loadavg()[0] });
      if (threads === keptThreads) {
        kept.get(tool.name)?.close?.();
        kept.set(tool.name, built);
      } else {
        built.close?.();
      }
    }
  }
}

for (const ef of params.efs) {
  const searchers = new Map(tools.map((tool) => [tool.name, tool.searcher(kept.get(tool.name), ef)]));
  for (let repeat = 0; repeat < params.repeats; repeat++) {
    for (const tool of inTurn(tools, repeat)) {
      const searcher = searchers.get(tool.name);
      const results = new Array(queryRows.length);
      const start = process.hrtime.bigint();
      for (let q = 0; q < queryRows.length; q++) results[q] = tool.single(searcher, queryRows[q], params.k, ef);
      const elapsed = seconds(start);
      record({ tool: tool.name, op: 'query', mode: 'single', threads: 1, ef, repeat,
               qps: queryRows.length / elapsed,
               recall: recall(results.map(tool.singleIds), truth.subarray(0, queryRows.length * params.k), params.k) });
    }
    for (const threads of inTurn(threadCounts, repeat)) {
      for (const tool of inTurn(tools, repeat)) {
        const cpuFrom = process.cpuUsage();
        const start = process.hrtime.bigint();
        const result = tool.batch(searchers.get(tool.name), queries, params.k, threads, ef);
        const elapsed = seconds(start);
        const cpu = cpuSeconds(cpuFrom);
        record({ tool: tool.name, op: 'query', mode: 'batch', threads, ef, repeat,
                 qps: params.queries / elapsed, cpu, recall: recall(tool.batchIds(result), truth, params.k),
                 load: os.loadavg()[0] });
      }
    }
  }
  for (const searcher of searchers.values()) searcher.close();
}
for (const tool of tools) tool.close();
const loadAfter = os.loadavg();

const names = tools.map((tool) => tool.name);
const select = (filter) => measurements.filter((m) => Object.entries(filter).every(([key, value]) => m[key] === value));
const pad = (text, width) => String(text).padStart(width);
const fixed = (value, digits) => (value === null || value === undefined ? 'n/a' : value.toFixed(digits));
const integer = (value) => (value === null || value === undefined ? 'n/a' : Math.round(value).toLocaleString('en-US'));
const ratio = (a, b) => (a && b ? (a / b).toFixed(2) : 'n/a');
const lines = [''];
lines.push(`Thread scaling: ${params.count} x ${params.dimensions} (${params.clusters} clusters in ${params.latent} latent dimensions), ` +
           `${params.queries} queries, k = ${params.k}, M = ${params.M}, efConstruction = ${params.efConstruction}, ` +
           `Float32Array input; medians of ${params.repeats}; ${os.cpus().length} processors, ` +
           `load average ${loadBefore.map((l) => l.toFixed(1)).join(' ')} before, ${loadAfter.map((l) => l.toFixed(1)).join(' ')} after`);
lines.push('');
lines.push('  (tool/u: against usearch, of seconds for builds and of QPS for queries; tool vs 1t: the speed-up');
lines.push('  over the same tool on 1 thread)');
lines.push('');
const others = names.filter((tool) => tool !== 'usearch');
const header = (title, width) =>
  `${title.padEnd(width)}${names.map((tool) => pad(tool, 10)).join('')}` +
  `${others.map((tool) => pad(`${tool}/u`, 12)).join('')}${names.map((tool) => pad(`${tool} vs 1t`, 15)).join('')}`;
const row = (label, width, values, ones, format) =>
  `${label.padEnd(width)}${values.map((v) => pad(format(v), 10)).join('')}` +
  `${others.map((tool) => pad(ratio(values[names.indexOf(tool)], values[names.indexOf('usearch')]), 12)).join('')}` +
  `${values.map((v, i) => pad(ones(v, i), 15)).join('')}`;
lines.push(header('Build, seconds', 14));
const buildAt = (tool, threads) => median(select({ tool, op: 'build', threads }).map((m) => m.seconds));
for (const threads of threadCounts) {
  const values = names.map((tool) => buildAt(tool, threads));
  lines.push(row(`  ${threads} thread${threads === 1 ? '' : 's'}`, 14, values,
                 (v, i) => ratio(buildAt(names[i], 1), v), (v) => fixed(v, 2)));
}
lines.push('');
lines.push('  (processor seconds of every thread; vs 1t: the work against the same tool on 1 thread)');
lines.push(header('Build, processor s', 20));
const buildCpuAt = (tool, threads) => median(select({ tool, op: 'build', threads }).map((m) => m.cpu));
for (const threads of threadCounts) {
  const values = names.map((tool) => buildCpuAt(tool, threads));
  lines.push(row(`  ${threads} thread${threads === 1 ? '' : 's'}`, 20, values,
                 (v, i) => ratio(v, buildCpuAt(names[i], 1)), (v) => fixed(v, 2)));
}
if (machineTimes()) {
  lines.push('');
  lines.push('  (the whole machine during the build, processor seconds: idle, and stolen by the host of this');
  lines.push('  virtual machine, time in which runnable threads did not run)');
  lines.push(`${'Build, machine'.padEnd(20)}${names.map((tool) => pad(`${tool} idle`, 14) + pad('stolen', 9)).join('')}`);
  for (const threads of threadCounts) {
    const cells = names.map((tool) => {
      const runs = select({ tool, op: 'build', threads });
      return pad(fixed(median(runs.map((m) => m.idle)), 1), 14) + pad(fixed(median(runs.map((m) => m.stolen)), 1), 9);
    });
    lines.push(`${`  ${threads} thread${threads === 1 ? '' : 's'}`.padEnd(20)}${cells.join('')}`);
  }
}
const curve = (tool, mode, threads) => params.efs.map((ef) => {
  const runs = select({ tool, op: 'query', mode, threads, ef });
  return { ef, recall: median(runs.map((m) => m.recall)), qps: median(runs.map((m) => m.qps)) };
}).filter((p) => p.qps !== null);
lines.push('');
lines.push(`Batch query of ${params.queries} per call: recall@10 and QPS per ef`);
lines.push(`  ${'ef'.padEnd(5)}${threadCounts.flatMap((t) => names.map((tool) => pad(`${tool} ${t}t`, 18))).join('')}`);
for (const ef of params.efs) {
  const cells = threadCounts.flatMap((threads) => names.map((tool) => {
    const point = curve(tool, 'batch', threads).find((p) => p.ef === ef);
    return pad(point ? `${point.recall.toFixed(3)} ${pad(integer(point.qps), 8)}` : 'n/a', 18);
  }));
  lines.push(`  ${String(ef).padEnd(5)}${cells.join('')}`);
}
lines.push('');
lines.push(header('QPS at recall@10 = 0.99', 26));
const at99 = (tool, mode, threads) => qpsAtRecall(curve(tool, mode, threads), 0.99);
{
  const values = names.map((tool) => at99(tool, 'single', 1));
  lines.push(row('  one per call, 1 thread', 26, values, () => '', integer));
  record({ op: 'qpsAtRecall', mode: 'single', threads: 1, ...Object.fromEntries(names.map((n, i) => [n, values[i]])) });
}
for (const threads of threadCounts) {
  const values = names.map((tool) => at99(tool, 'batch', threads));
  lines.push(row(`  batch, ${threads} thread${threads === 1 ? '' : 's'}`, 26, values,
                 (v, i) => ratio(v, at99(names[i], 'batch', 1)), integer));
  record({ op: 'qpsAtRecall', mode: 'batch', threads, ...Object.fromEntries(names.map((n, i) => [n, values[i]])) });
}
console.log(lines.join('\n'));
