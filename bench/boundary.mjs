// What crossing the JavaScript boundary costs: reading vectors from arrays of numbers (beyond
// what the same call costs from a Float32Array, whose values are copied at memory speed), and
// building the result arrays of a batch query (beyond the same query asked for typed
// results). Measured through the package entry, which reads arrays of numbers in JavaScript,
// and through the native module loaded on its own (a child process, as modules are shared
// within one). Run: node bench/boundary.mjs [--quick]
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const quick = process.argv.includes('--quick');
const bare = process.argv.includes('--bare');
const require = createRequire(import.meta.url);
const { Index, Space } = require(bare ? path.join(here, '..', 'build', 'Release', 'quiver-node.node') : '..');

const dims = 256;
const rows = quick ? 2000 : 20000;
const repeats = quick ? 3 : 7;
let seed = 5;
const random = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32 - 0.5);
const arrays = Array.from({ length: rows }, () => Array.from({ length: dims }, random));
const flat = new Float32Array(rows * dims);
arrays.forEach((row, r) => flat.set(row, r * dims));
const typedRows = arrays.map((_, r) => flat.subarray(r * dims, (r + 1) * dims));

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
// The median time of fn in nanoseconds, the two forms alternating.
function pair(first, second) {
  const a = [];
  const b = [];
  for (let r = 0; r < repeats; r++) {
    for (const [fn, out] of [[first, a], [second, b]]) {
      const start = process.hrtime.bigint();
      fn();
      out.push(Number(process.hrtime.bigint() - start));
    }
  }
  return [median(a), median(b)];
}

const results = [];
const empty = new Index({ space: Space.Euclidean, numDimensions: dims });
// k = 0 on an empty index: nothing but the reading of the vectors and the call itself.
{
  const [array, typed] = pair(() => { for (const row of arrays) empty.query(row, 0); },
    () => { for (const row of typedRows) empty.query(row, 0); });
  results.push({ measure: 'number[] over Float32Array, one query per call', nsPerValue: (array - typed) / (rows * dims) });
}
{
  const [array, typed] = pair(() => empty.query(arrays, 0, 1), () => empty.query(flat, 0, 1));
  results.push({ measure: 'number[][] over flat Float32Array, one batch', nsPerValue: (array - typed) / (rows * dims) });
}
// Result arrays of a batch query at k = 10 against the same query with typed results.
const index = new Index({ space: Space.Euclidean, numDimensions: dims, M: 16, efConstruction: 64 });
index.addItems(flat.subarray(0, (rows / 2) * dims));
for (const queryEf of [10, 40]) {
  const [withArrays, typed] = pair(() => index.query(flat, 10, { queryEf }),
    () => index.query(flat, 10, { queryEf, typedResults: 'Float64Array' }));
  results.push({ measure: `result arrays, batch query k = 10, ef ${queryEf}`,
                 shareOfQuery: (withArrays - typed) / withArrays });
}

const entry = bare ? 'native module alone' : 'package entry';
for (const result of results) console.log(JSON.stringify({ bench: 'boundary', entry, ...result }));
if (!bare) {
  const child = execFileSync(process.execPath, [fileURLToPath(import.meta.url), '--bare', ...(quick ? ['--quick'] : [])],
    { encoding: 'utf8' });
  const all = [...results.map((r) => ({ entry, ...r })), ...child.trim().split('\n').map((line) => JSON.parse(line))];
  console.log(child.trim());
  console.log(`\nBoundary costs (${rows} vectors of ${dims} values, medians of ${repeats})`);
  for (const r of all) {
    const figure = r.nsPerValue !== undefined ? `${r.nsPerValue.toFixed(2)} ns per value`
      : `${(100 * r.shareOfQuery).toFixed(1)}% of the query`;
    console.log(`  ${r.entry.padEnd(20)} ${r.measure.padEnd(48)} ${figure}`);
  }
}
