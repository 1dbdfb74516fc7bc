'use strict';

// Churn with reuseDeletedSlots: 1,000 live 128-d vectors, 20 rounds of marking 500 deleted and
// adding 500 new ids (run it with node --expose-gc for resident memory figures without JavaScript
// garbage). Prints, per round, the saved size, the resident memory and recall@10 over
// the live set against a fresh build of the same live vectors, and the cost of an add that
// reuses a slot against one into a new slot. Run: node --expose-gc bench/churn.js
const { Index, Space } = require('..');

const dims = 128;
const live = 1000;
const rounds = 20;
const replaced = 500;
const k = 10;

let seed = 7;
function random() {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32 - 0.5;
}
const randomVector = () => Float64Array.from({ length: dims }, random);
const toRows = (vectors) => vectors.map((v) => Array.from(v));

function exactNeighbours(query, vectors, ids) {
  const scored = vectors.map((v, i) => {
    let d = 0;
    for (let j = 0; j < dims; j += 1) d += (v[j] - query[j]) ** 2;
    return [d, ids[i]];
  });
  scored.sort((a, b) => a[0] - b[0]);
  return scored.slice(0, k).map((s) => s[1]);
}

function recall(index, vectors, ids, queries) {
  let hits = 0;
  for (const query of queries) {
    const truth = new Set(exactNeighbours(query, vectors, ids));
    for (const id of index.query(Array.from(query), k, -1, 64).neighbors) hits += truth.has(id);
  }
  return hits / (queries.length * k);
}

function build(options, vectors, ids) {
  const index = new Index({ space: Space.Euclidean, numDimensions: dims, M: 16, ...options });
  index.addItems(toRows(vectors), ids);
  return index;
}

function timePerAdd(index, count, nextId) {
  const rows = Array.from({ length: count }, () => Array.from(randomVector()));
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i += 1) index.addItem(rows[i], nextId + i);
  return Number(process.hrtime.bigint() - start) / count / 1e3;
}

const vectors = Array.from({ length: live }, randomVector);
const ids = Array.from({ length: live }, (_, i) => i);
const index = build({ reuseDeletedSlots: true }, vectors, ids);
const queries = Array.from({ length: 300 }, randomVector);
let nextId = live;
const rows = [];
const snapshots = new Map();
for (let round = 1; round <= rounds; round += 1) {
  for (let r = round % 2; r < live; r += 2) {
    index.markDeleted(ids[r]);
    ids[r] = nextId;
    vectors[r] = randomVector();
    index.addItem(Array.from(vectors[r]), nextId);
    nextId += 1;
  }
  // Garbage of the JavaScript side is collected first where node allows it (--expose-gc).
  if (global.gc) global.gc();
  rows.push({
    round,
    savedBytes: index.toBuffer().length,
    rssMiB: +(process.memoryUsage().rss / 2 ** 20).toFixed(1),
    // Resident memory less the JavaScript heap and external buffers: the native side.
    nativeMiB: +((process.memoryUsage().rss - process.memoryUsage().heapTotal -
      process.memoryUsage().external) / 2 ** 20).toFixed(1),
    recall: +recall(index, vectors, ids, queries).toFixed(4),
  });
  if (round === 1 || round % 5 === 0) snapshots.set(round, [vectors.slice(), ids.slice()]);
}
// Fresh builds of the same live vectors, made after the rounds so that they do not weigh on the
// resident memory measured above.
for (const [round, [liveVectors, liveIds]] of snapshots) {
  rows[round - 1].freshRecall = +recall(build({}, liveVectors, liveIds), liveVectors, liveIds, queries).toFixed(4);
}
console.table(rows);
const first = rows[0];
const last = rows[rows.length - 1];
console.log(`saved size: round ${rounds} / round 1 = ${(last.savedBytes / first.savedBytes).toFixed(3)}`);
console.log(`RSS: round ${rounds} / round 1 = ${(last.rssMiB / first.rssMiB).toFixed(3)}; native part ` +
  `${(last.nativeMiB / first.nativeMiB).toFixed(3)} (the kept snapshots of live vectors weigh on the heap)`);
const compared = rows.filter((row) => row.freshRecall !== undefined);
const worst = Math.min(...compared.map((row) => row.recall / row.freshRecall));
console.log(`recall against a fresh build of the same live vectors: worst ${worst.toFixed(3)}x`);

// Adds that reuse a slot against adds into new slots, interleaved over several repetitions.
const ratios = [];
for (let repetition = 0; repetition < 5; repetition += 1) {
  const reusing = build({ reuseDeletedSlots: true, maxElements: 2 * live }, vectors, ids);
  for (const id of ids.slice(0, replaced)) reusing.markDeleted(id);
  const growing = build({ maxElements: 2 * live }, vectors, ids);
  const reuseMicros = timePerAdd(reusing, replaced, 10 ** 6);
  const newMicros = timePerAdd(growing, replaced, 10 ** 6);
  ratios.push(reuseMicros / newMicros);
}
ratios.sort((a, b) => a - b);
console.log(`add into a reused slot / add into a new slot: median ${ratios[2].toFixed(2)}x ` +
  `(range ${ratios[0].toFixed(2)}-${ratios[4].toFixed(2)})`);
console.log(JSON.stringify({ benchmark: 'churn', rounds: rows, reuseAddRatio: ratios[2] }));
