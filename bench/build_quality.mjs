// The quality of graphs built on all threads, on the project's clustered data (50,000 x 128,
// 64 clusters, latent 24, noise 0.1, seed 20240611; 1,000 queries, k 10). Per build: the build
// time, recall@10 against brute force at ef 160 and 800, how many of every 25th stored vector
// do not find themselves first at ef 800, and (through build/quiver_reachability, made by
// `node scripts/build.mjs --bench`) how many live elements no search can reach.
//
//   node bench/build_quality.mjs           10 builds at M 16, efConstruction 200
//   node bench/build_quality.mjs --table   the README's recall table: M 8, 16 and 32, three
//                                          builds each, ef 10 to 160, one query per call on
//                                          one thread, and the queries per second at M 16
//   --quick                                a small run of either, to see that it works
//
// Prints one JSON line per build, then a summary.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clusteredData, exactNeighbours } from './dataset.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { Index, Space } = createRequire(import.meta.url)('..');
const args = process.argv.slice(2);
const quick = args.includes('--quick');
const table = args.includes('--table');
const allThreads = os.availableParallelism?.() ?? os.cpus().length;
const data = {
  count: quick ? 5000 : 50000, queries: quick ? 200 : 1000, dimensions: 128, clusters: 64,
  latent: 24, noise: 0.1, seed: 20240611,
};
const k = 10;
const efConstruction = 200;
const reachabilityTool = path.join(root, 'build', process.platform === 'win32' ? 'Release/quiver_reachability.exe' : 'quiver_reachability');

const { base, queries } = clusteredData(data);
const truth = await exactNeighbours(base, queries, data.dimensions, k);
const queryCount = data.queries;
const queryRow = (q) => queries.subarray(q * data.dimensions, (q + 1) * data.dimensions);
const directory = mkdtempSync(path.join(os.tmpdir(), 'quiver-quality-'));
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

// Recall@k of answers given as ids, read back to rows through the ids the build returned.
function recall(neighbors, rowOf) {
  let hits = 0;
  for (let q = 0; q < queryCount; q++) {
    const expected = new Set(truth.subarray(q * k, (q + 1) * k));
    for (const id of neighbors[q]) if (expected.has(rowOf.get(id))) hits++;
  }
  return hits / (queryCount * k);
}

function build(M) {
  const index = new Index({ space: Space.Euclidean, numDimensions: data.dimensions, M, efConstruction,
                            maxElements: data.count });
  const start = process.hrtime.bigint();
  const ids = index.addItems(base, undefined, allThreads);
  const buildSeconds = seconds(start);
  const rowOf = new Map(ids.map((id, row) => [id, row]));
  return { index, ids, rowOf, buildSeconds, idsInRowOrder: ids.every((id, row) => id === row) };
}

function unreachable(index, name) {
  if (!existsSync(reachabilityTool)) return null;
  const file = path.join(directory, `${name}.qvr`);
  index.saveIndex(file);
  const line = execFileSync(reachabilityTool, [file], { encoding: 'utf8' });
  rmSync(file);
  return JSON.parse(line);
}

const range = (values, digits) => {
  const low = Math.min(...values).toFixed(digits);
  const high = Math.max(...values).toFixed(digits);
  return low === high ? low : `${low}–${high}`;
};

try {
  if (!table) {
    const builds = quick ? 2 : 10;
    const rows = [];
    for (let b = 0; b < builds; b++) {
      const { index, ids, rowOf, buildSeconds, idsInRowOrder } = build(16);
      const entry = { bench: 'build_quality', build: b, M: 16, efConstruction, threads: allThreads,
                      seconds: buildSeconds, idsInRowOrder };
      for (const ef of [160, 800]) entry[`recallAtEf${ef}`] = recall(index.query(queries, k, allThreads, ef).neighbors, rowOf);
      let selfMisses = 0;
      for (let row = 0; row < data.count; row += 25) {
        const found = index.query(base.subarray(row * data.dimensions, (row + 1) * data.dimensions), 1, 1, 800);
        if (found.neighbors[0] !== ids[row]) selfMisses++;
      }
      entry.selfMisses = selfMisses;
      const reach = unreachable(index, `build${b}`);
      if (reach) Object.assign(entry, { unreachable: reach.unreachable, withoutInLinks: reach.withoutInLinks });
      console.log(JSON.stringify(entry));
      rows.push(entry);
    }
    const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    console.log(`\n${builds} builds of ${data.count} x ${data.dimensions} on ${allThreads} threads, M 16, efConstruction ${efConstruction}`);
    console.log(`  build seconds: median ${median(rows.map((r) => r.seconds)).toFixed(2)}, range ${range(rows.map((r) => r.seconds), 2)}`);
    console.log(`  recall@10 at ef 160: ${range(rows.map((r) => r.recallAtEf160), 4)}; at ef 800: ${range(rows.map((r) => r.recallAtEf800), 4)}`);
    console.log(`  stored vectors not found first at ef 800 (of every 25th): ${range(rows.map((r) => r.selfMisses), 0)}`);
    if (rows[0].unreachable !== undefined) {
      console.log(`  unreachable elements: ${range(rows.map((r) => r.unreachable), 0)}; without in-links on layer 0: ${range(rows.map((r) => r.withoutInLinks), 0)}`);
    } else {
      console.log(`  unreachable elements: not measured (${reachabilityTool} is missing; build it with node scripts/build.mjs --bench)`);
    }
  } else {
    const efs = [10, 20, 40, 80, 160];
    const recalls = new Map();
    const bestQps = new Map();
    for (const M of [8, 16, 32]) {
      for (let b = 0; b < (quick ? 1 : 3); b++) {
        const { index, rowOf, buildSeconds } = build(M);
        const entry = { bench: 'recall_table', M, build: b, threads: allThreads, seconds: buildSeconds };
        for (const ef of efs) {
          const neighbors = new Array(queryCount);
          const start = process.hrtime.bigint();
          for (let q = 0; q < queryCount; q++) neighbors[q] = index.query(queryRow(q), k, 1, ef).neighbors;
          const qps = queryCount / seconds(start);
          const value = recall(neighbors, rowOf);
          entry[`ef${ef}`] = { recall: value, qps };
          recalls.set(`${M}/${ef}`, [...(recalls.get(`${M}/${ef}`) ?? []), value]);
          bestQps.set(`${M}/${ef}`, Math.max(bestQps.get(`${M}/${ef}`) ?? 0, qps));
        }
        console.log(JSON.stringify(entry));
      }
    }
    const digits = (values) => (Math.min(...values) >= 0.975 ? 3 : 2);
    console.log(`\n| M \\ ef | ${efs.join(' | ')} |`);
    console.log(`|---|${efs.map(() => '---').join('|')}|`);
    for (const M of [8, 16, 32]) {
      console.log(`| ${M} | ${efs.map((ef) => range(recalls.get(`${M}/${ef}`), digits(recalls.get(`${M}/${ef}`)))).join(' | ')} |`);
    }
    console.log(`| queries/s, M = 16 | ${efs.map((ef) => (Math.round(bestQps.get(`16/${ef}`) / 100) * 100).toLocaleString('en-US')).join(' | ')} |`);
  }
} finally {
  rmSync(directory, { recursive: true, force: true });
}
