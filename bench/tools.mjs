// The two tools under comparison behind one small interface, so that the benchmark times
// exactly the calls a user would make:
//   build(input, threads) -> built index            (input: the base rows in one input kind)
//   searcher(built, ef)   -> something to query at search breadth ef
//   single(searcher, row, k, ef) -> one result      (row: one query in the input kind)
//   batch(searcher, rows, k, threads, ef) -> one result for all rows
//   ids(result) -> the result's ids as arrays of numbers, one per query (outside the timing)
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);

// The input kinds: how base rows and query rows are handed over.
//   array: number[][] for batches, number[] for single queries
//   typed: one flat Float32Array for batches, a Float32Array view for single queries
export const inputKinds = ['array', 'typed'];

export function makeInputs(flat, dimensions) {
  const rows = flat.length / dimensions;
  const typedRows = Array.from({ length: rows }, (_, r) =>
    flat.subarray(r * dimensions, (r + 1) * dimensions));
  return {
    array: { batch: typedRows.map((row) => Array.from(row)), rows: null },
    typed: { batch: flat, rows: typedRows },
  };
}

// `modulePath` names another checkout or build of the package to compare with (by default
// this one), and `name` the tool in the results.
export function quiverTool(params, { modulePath = '..', name = 'quiver' } = {}) {
  const { Index, Space } = require(modulePath);
  // Typed arrays are taken by later versions of the module; earlier ones refuse them.
  const takesTypedArrays = (() => {
    try {
      new Index({ space: Space.Euclidean, numDimensions: 2 }).addItem(new Float32Array([1, 2]));
      return true;
    } catch {
      return false;
    }
  })();
  return {
    name,
    supports: (kind) => kind === 'array' || takesTypedArrays,
    build(input, threads) {
      const index = new Index({
        space: Space.Euclidean,
        numDimensions: params.dimensions,
        M: params.M,
        efConstruction: params.efConstruction,
        maxElements: params.count,
      });
      const start = process.hrtime.bigint();
      index.addItems(input, undefined, threads);
      return { built: index, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
    },
    searcher: (index) => ({ index, close() {} }),
    single: (s, row, k, ef) => s.index.query(row, k, 1, ef),
    batch: (s, rows, k, threads, ef) => s.index.query(rows, k, threads, ef),
    singleIds: (result) => result.neighbors,
    batchIds: (result) => result.neighbors,
    close() {},
  };
}

export function usearchTool(params) {
  const usearch = require('usearch');
  const config = (ef) => ({
    dimensions: params.dimensions,
    metric: usearch.MetricKind.L2sq,
    quantization: usearch.ScalarKind.F32,
    connectivity: params.M,
    expansion_add: params.efConstruction,
    expansion_search: ef,
    multi: false,
  });
  const keys = new BigUint64Array(params.count);
  for (let i = 0; i < params.count; i++) keys[i] = BigInt(i);
  // The search breadth is fixed when an index object is made, so each breadth gets its own
  // object loaded from one saved copy of the built index.
  const directory = mkdtempSync(path.join(os.tmpdir(), 'quiver-bench-'));
  let saved = 0;
  return {
    name: 'usearch',
    supports: () => true,
    build(input, threads) {
      const index = new usearch.Index(config(params.efConstruction));
      const start = process.hrtime.bigint();
      index.add(keys, input, threads);
      return { built: index, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
    },
    searcher(index, ef) {
      const file = path.join(directory, `index-${saved++}.usearch`);
      index.save(file);
      const loaded = new usearch.Index(config(ef));
      loaded.load(file);
      rmSync(file);
      return { index: loaded, close() {} };
    },
    // usearch takes no number[] for one query (it reads it as an empty batch): a user turns
    // the row into a Float32Array first, and that conversion is part of the call.
    single: (s, row, k) => s.index.search(row instanceof Float32Array ? row : new Float32Array(row), k, 1),
    batch: (s, rows, k, threads) => s.index.search(rows, k, threads),
    singleIds: (result) => Array.from(result.keys, Number),
    batchIds: (result) => {
      const k = result.k;
      const all = Array.from(result.keys, Number);
      return Array.from({ length: all.length / k }, (_, r) => all.slice(r * k, (r + 1) * k));
    },
    close() {
      rmSync(directory, { recursive: true, force: true });
    },
  };
}
