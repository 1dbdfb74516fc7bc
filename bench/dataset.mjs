// Synthetic clustered vectors from a fixed seed, and the exact k nearest neighbours of each
// query by brute force (spread over worker threads), as the truth that recall is measured
// against.
import { closeSync, openSync, readSync } from 'node:fs';
import os from 'node:os';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { fileURLToPath } from 'node:url';

// A small, fast 32-bit generator (mulberry32): the same seed gives the same data everywhere.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function gaussian(uniform) {
  let spare = null;
  return () => {
    if (spare !== null) {
      const value = spare;
      spare = null;
      return value;
    }
    const u = 1 - uniform();
    const v = uniform();
    const radius = Math.sqrt(-2 * Math.log(u));
    spare = radius * Math.sin(2 * Math.PI * v);
    return radius * Math.cos(2 * Math.PI * v);
  };
}

// A stream of synthetic vectors drawn like embeddings: a mixture of `clusters` Gaussian
// clusters of differing spread in a `latent`-dimensional space, mapped into `dimensions` by one
// random linear map, plus a little isotropic noise. A low intrinsic dimension is what makes real
// data searchable. draw(rows) gives the next `rows` vectors as one flat row-major Float32Array;
// the same seed gives the same sequence however it is cut into draws.
export function clusteredStream({ dimensions, clusters, latent, noise, seed }) {
  const uniform = generator(seed);
  const normal = gaussian(uniform);
  const map = new Float32Array(dimensions * latent);
  for (let i = 0; i < map.length; i++) map[i] = normal() / Math.sqrt(latent);
  const centres = new Float32Array(clusters * latent);
  for (let i = 0; i < centres.length; i++) centres[i] = 2 * normal();
  const spreads = Array.from({ length: clusters }, () => 0.5 + uniform());
  const point = new Float64Array(latent);
  return {
    draw(rows, out = new Float32Array(rows * dimensions)) {
      for (let r = 0; r < rows; r++) {
        const c = Math.floor(uniform() * clusters);
        for (let l = 0; l < latent; l++) point[l] = centres[c * latent + l] + spreads[c] * normal();
        for (let j = 0; j < dimensions; j++) {
          let value = noise * normal();
          for (let l = 0; l < latent; l++) value += map[j * latent + l] * point[l];
          out[r * dimensions + j] = value;
        }
      }
      return out;
    },
  };
}

// `count` base vectors and then `queries` query vectors of one clustered stream.
export function clusteredData(params) {
  const stream = clusteredStream(params);
  return { base: stream.draw(params.count), queries: stream.draw(params.queries) };
}

// `count` base rows and `queries` query rows of independent standard normal components: no
// structure for a graph to follow, the hardest data for an approximate search.
export function randomNormalData({ count, queries, dimensions, seed }) {
  const normal = gaussian(generator(seed));
  const draw = (rows) => Float32Array.from({ length: rows * dimensions }, normal);
  return { base: draw(count), queries: draw(queries) };
}

// Scales every row of a flat row-major Float32Array to unit length, in place (zero rows stay).
export function normaliseRows(flat, dimensions) {
  for (let offset = 0; offset < flat.length; offset += dimensions) {
    let sum = 0;
    for (let j = 0; j < dimensions; j++) sum += flat[offset + j] * flat[offset + j];
    const scale = sum > 0 ? 1 / Math.sqrt(sum) : 0;
    for (let j = 0; j < dimensions; j++) flat[offset + j] *= scale;
  }
  return flat;
}

// The ids (row numbers) of the k nearest base rows of query rows [begin, end), by squared
// Euclidean distance summed in double precision.
function nearestRows(base, queries, dimensions, k, begin, end) {
  const count = base.length / dimensions;
  const ids = new Int32Array((end - begin) * k);
  const bestIds = new Int32Array(k);
  const bestDistances = new Float64Array(k);
  for (let q = begin; q < end; q++) {
    bestDistances.fill(Infinity);
    bestIds.fill(-1);
    const qo = q * dimensions;
    for (let r = 0; r < count; r++) {
      const ro = r * dimensions;
      let sum = 0;
      for (let j = 0; j < dimensions; j++) {
        const diff = base[ro + j] - queries[qo + j];
        sum += diff * diff;
      }
      if (sum >= bestDistances[k - 1]) continue;
      let p = k - 1;
      while (p > 0 && bestDistances[p - 1] > sum) {
        bestDistances[p] = bestDistances[p - 1];
        bestIds[p] = bestIds[p - 1];
        p--;
      }
      bestDistances[p] = sum;
      bestIds[p] = r;
    }
    ids.set(bestIds, (q - begin) * k);
  }
  return ids;
}

// Int32Array of queries x k row numbers, nearest first.
export async function exactNeighbours(base, queries, dimensions, k) {
  const queryCount = queries.length / dimensions;
  const workers = Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, queryCount));
  const sharedBase = new Float32Array(new SharedArrayBuffer(base.byteLength));
  sharedBase.set(base);
  const sharedQueries = new Float32Array(new SharedArrayBuffer(queries.byteLength));
  sharedQueries.set(queries);
  const result = new Int32Array(queryCount * k);
  const script = fileURLToPath(import.meta.url);
  const parts = [];
  for (let w = 0; w < workers; w++) {
    const begin = Math.floor((queryCount * w) / workers);
    const end = Math.floor((queryCount * (w + 1)) / workers);
    parts.push(new Promise((resolve, reject) => {
      const worker = new Worker(script, {
        workerData: { base: sharedBase, queries: sharedQueries, dimensions, k, begin, end },
      });
      worker.once('message', (ids) => {
        result.set(ids, begin * k);
        resolve();
      });
      worker.once('error', reject);
    }));
  }
  await Promise.all(parts);
  return result;
}

// The k nearest of base rows [begin, end) of a file of float32 rows, for every query: ids
// (row numbers) and squared distances in double precision, nearest first, queries x k each.
// Rows are read a block at a time; a row is given up once its partial sum already reaches the
// k-th distance kept, which changes nothing (the sum only grows).
function nearestInFile(file, queries, dimensions, k, begin, end) {
  const queryCount = queries.length / dimensions;
  const ids = new Int32Array(queryCount * k).fill(-1);
  const distances = new Float64Array(queryCount * k).fill(Infinity);
  const blockRows = 4096;
  const block = new Float32Array(blockRows * dimensions);
  const bytes = new Uint8Array(block.buffer);
  const fd = openSync(file, 'r');
  try {
    for (let first = begin; first < end; first += blockRows) {
      const rows = Math.min(blockRows, end - first);
      const wanted = rows * dimensions * 4;
      let got = 0;
      while (got < wanted) {
        const n = readSync(fd, bytes, got, wanted - got, first * dimensions * 4 + got);
        if (n === 0) throw new Error(`${file} ends before row ${end}`);
        got += n;
      }
      for (let q = 0; q < queryCount; q++) {
        const qo = q * dimensions;
        const kept = q * k;
        let bound = distances[kept + k - 1];
        for (let r = 0; r < rows; r++) {
          const ro = r * dimensions;
          let sum = 0;
          let j = 0;
          for (; j < dimensions; j++) {
            const diff = block[ro + j] - queries[qo + j];
            sum += diff * diff;
            if ((j & 15) === 15 && sum >= bound) break;
          }
          if (j < dimensions || sum >= bound) continue;
          let p = k - 1;
          while (p > 0 && distances[kept + p - 1] > sum) {
            distances[kept + p] = distances[kept + p - 1];
            ids[kept + p] = ids[kept + p - 1];
            p--;
          }
          distances[kept + p] = sum;
          ids[kept + p] = first + r;
          bound = distances[kept + k - 1];
        }
      }
    }
  } finally {
    closeSync(fd);
  }
  return { ids, distances };
}

// Int32Array of queries x k row numbers, nearest first, of the `rows` float32 rows of `file`
// (row-major, `dimensions` each): each of `threads` worker threads scans a share of the rows,
// and the shares' answers are merged by distance, then row number.
export async function exactNeighboursInFile(file, rows, queries, dimensions, k,
  threads = os.availableParallelism?.() ?? os.cpus().length) {
  const queryCount = queries.length / dimensions;
  const workers = Math.max(1, Math.min(threads, rows));
  const sharedQueries = new Float32Array(new SharedArrayBuffer(queries.byteLength));
  sharedQueries.set(queries);
  const script = fileURLToPath(import.meta.url);
  const shares = await Promise.all(Array.from({ length: workers }, (_, w) => new Promise((resolve, reject) => {
    const begin = Math.floor((rows * w) / workers);
    const end = Math.floor((rows * (w + 1)) / workers);
    const worker = new Worker(script, { workerData: { file, queries: sharedQueries, dimensions, k, begin, end } });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  const result = new Int32Array(queryCount * k);
  for (let q = 0; q < queryCount; q++) {
    const candidates = [];
    for (const share of shares) {
      for (let i = q * k; i < (q + 1) * k; i++) {
        if (share.ids[i] >= 0) candidates.push([share.distances[i], share.ids[i]]);
      }
    }
    candidates.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    for (let i = 0; i < k; i++) result[q * k + i] = candidates[i][1];
  }
  return result;
}

if (!isMainThread && workerData?.base) {
  const { base, queries, dimensions, k, begin, end } = workerData;
  parentPort.postMessage(nearestRows(base, queries, dimensions, k, begin, end));
} else if (!isMainThread && workerData?.file) {
  const { file, queries, dimensions, k, begin, end } = workerData;
  parentPort.postMessage(nearestInFile(file, queries, dimensions, k, begin, end));
}
