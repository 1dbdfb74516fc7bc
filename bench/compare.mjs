// Side-by-side benchmark of quiver-node and the npm package usearch on synthetic clustered
// data: build time on one thread and on all threads, recall@10 against the exact neighbours,
// single-query QPS on one thread and batch QPS on all threads at several search breadths,
// and the QPS ratio at recall@10 = 0.99; each from number arrays and from typed arrays.
// The tools run in one process, interleaved, each measurement repeated; medians are reported.
//
//   node bench/compare.mjs            full run (50k x 256, about ten minutes)
//   node bench/compare.mjs --quick    a small run (a few seconds) to see that it works
//
// Prints one JSON line per measurement as it is taken, then one table, and draws recall@10
// against QPS, one line per tool and mode from typed input, into bench/results/recall-qps.svg
// (a quick run into the temporary directory).
import { mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clusteredData, exactNeighbours } from './dataset.mjs';
import { recallQpsSvg } from './plot.mjs';
import { inputKinds, makeInputs, quiverTool, usearchTool } from './tools.mjs';
import { printTable, recall } from './report.mjs';

const quick = process.argv.includes('--quick');
const allThreads = os.availableParallelism?.() ?? os.cpus().length;
const params = quick
  ? { count: 5000, queries: 200, dimensions: 64, clusters: 16, latent: 8, repeats: 1, buildRepeats: 1,
      efs: [10, 20, 40, 80, 160], minBatchSeconds: 0.05 }
  : { count: 50000, queries: 1000, dimensions: 256, clusters: 64, latent: 24, repeats: 3, buildRepeats: 2,
      efs: [10, 16, 24, 32, 48, 64, 96, 128, 192, 256], minBatchSeconds: 0.3 };
Object.assign(params, { noise: 0.1, seed: 20240611, k: 10, M: 16, efConstruction: 128, allThreads });

const measurements = [];
function record(entry) {
  measurements.push(entry);
  console.log(JSON.stringify({ bench: 'compare', ...entry }));
}

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
// Alternate which tool (and which input kind) goes first from one repeat to the next.
const inTurn = (items, repeat) => (repeat % 2 === 0 ? items : [...items].reverse());

const { base, queries } = clusteredData(params);
const truth = await exactNeighbours(base, queries, params.dimensions, params.k);
const baseInputs = makeInputs(base, params.dimensions);
const queryInputs = makeInputs(queries, params.dimensions);
const tools = [quiverTool(params), usearchTool(params)];

// Builds. The last build of each tool on all threads from typed input (or number arrays,
// when typed input is not taken) is kept for the searches.
const kept = new Map();
for (const threads of [1, allThreads]) {
  for (let repeat = 0; repeat < params.buildRepeats; repeat++) {
    for (const tool of inTurn(tools, repeat)) {
      for (const input of inTurn(inputKinds.filter(tool.supports), repeat)) {
        const { built, seconds: s } = tool.build(baseInputs[input].batch, threads);
        record({ tool: tool.name, op: 'build', threads, input, repeat, seconds: s,
                 count: params.count, dimensions: params.dimensions });
        if (threads === allThreads) kept.set(tool.name, built);
      }
    }
  }
}

for (const ef of params.efs) {
  const searchers = new Map(tools.map((tool) => [tool.name, tool.searcher(kept.get(tool.name), ef)]));
  for (let repeat = 0; repeat < params.repeats; repeat++) {
    for (const tool of inTurn(tools, repeat)) {
      const searcher = searchers.get(tool.name);
      for (const input of inTurn(inputKinds.filter(tool.supports), repeat)) {
        // One query per call on this thread.
        const rows = input === 'typed' ? queryInputs.typed.rows : queryInputs.array.batch;
        const results = new Array(rows.length);
        let start = process.hrtime.bigint();
        for (let q = 0; q < rows.length; q++) results[q] = tool.single(searcher, rows[q], params.k, ef);
        let elapsed = seconds(start);
        record({ tool: tool.name, op: 'query', mode: 'single', threads: 1, input, ef, repeat,
                 qps: rows.length / elapsed,
                 recall: recall(results.map(tool.singleIds), truth, params.k) });

        // The whole batch per call on all threads, repeated for a measurable time.
        let calls = 0;
        let result;
        start = process.hrtime.bigint();
        do {
          result = tool.batch(searcher, queryInputs[input].batch, params.k, allThreads, ef);
          calls++;
          elapsed = seconds(start);
        } while (elapsed < params.minBatchSeconds);
        record({ tool: tool.name, op: 'query', mode: 'batch', threads: allThreads, input, ef,
                 repeat, qps: (calls * params.queries) / elapsed,
                 recall: recall(tool.batchIds(result), truth, params.k) });
      }
    }
  }
  for (const searcher of searchers.values()) searcher.close();
}
for (const tool of tools) tool.close();

const curves = printTable(measurements, params);

// The picture of the table: a full run replaces the recorded one, a quick run draws into the
// temporary directory.
{
  const lines = [];
  for (const tool of tools) {
    for (const [mode, title] of [['single', 'one query per call, 1 thread'],
                                 ['batch', `batch of ${params.queries}, ${allThreads} threads`]]) {
      const input = inputKinds.filter(tool.supports).includes('typed') ? 'typed' : 'array';
      lines.push({ label: `${tool.name}, ${title}`, group: tool.name, dashed: mode === 'batch',
                   points: curves.get(`${mode} ${tool.name} ${input}`) ?? [] });
    }
  }
  const notes = [
    `${params.count} x ${params.dimensions} clustered vectors (${params.clusters} clusters in ${params.latent} ` +
      `latent dimensions), ${params.queries} queries, squared Euclidean, k ${params.k}, M ${params.M}, ` +
      `efConstruction ${params.efConstruction}, breadths ${params.efs[0]} to ${params.efs.at(-1)}, typed input`,
    `${os.cpus()[0]?.model ?? 'unknown processor'}, ${allThreads} threads, load average ` +
      `${os.loadavg().map((l) => l.toFixed(1)).join(' ')} at the end; ${new Date().toISOString().slice(0, 10)}`,
  ];
  const folder = quick ? os.tmpdir() : path.join(path.dirname(fileURLToPath(import.meta.url)), 'results');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, quick ? 'quiver-recall-qps-quick.svg' : 'recall-qps.svg');
  writeFileSync(file, recallQpsSvg(lines, { title: 'Recall@10 against queries per second', notes }));
  console.log(`\nwrote ${file}`);
}
