'use strict';
// A short tour of Quiver: build an index over clustered vectors, query it in a batch, check
// recall against exact search, and use getVector, markDeleted and isDeleted.
//
//   node examples/demo.js [--vectors 20000] [--queries 200]
const { Index, Space } = require('quiver-node');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? Number(process.argv[at + 1]) : fallback;
}
const numDimensions = 128;
const numVectors = option('vectors', 20000);
const numQueries = option('queries', 200);
const k = 10;

// A small deterministic generator, so every run sees the same data.
let seed = 42;
function random() {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32;
}
function gaussian() {
  return Math.sqrt(-2 * Math.log(1 - random())) * Math.cos(2 * Math.PI * random());
}

// Vectors scattered around 50 cluster centres.
const centres = Array.from({ length: 50 }, () => Array.from({ length: numDimensions }, gaussian));
function clusteredVector() {
  const centre = centres[Math.floor(random() * centres.length)];
  return centre.map((c) => c + 0.3 * gaussian());
}
const vectors = Array.from({ length: numVectors }, clusteredVector);
const queries = Array.from({ length: numQueries }, clusteredVector);

const index = new Index({ space: Space.Euclidean, numDimensions, M: 16, efConstruction: 200 });

let start = process.hrtime.bigint();
index.addItems(vectors); // row r gets id r, on all processors
const addSeconds = Number(process.hrtime.bigint() - start) / 1e9;

index.ef = 100;
start = process.hrtime.bigint();
const { neighbors } = index.query(queries, k);
const querySeconds = Number(process.hrtime.bigint() - start) / 1e9;

// The true k nearest of each query, by measuring every stored vector, to measure recall@k.
const exact = index.query(queries, k, { exact: true }).neighbors;
let hits = 0;
queries.forEach((query, q) => {
  const found = new Set(neighbors[q]);
  hits += exact[q].filter((id) => found.has(id)).length;
});

console.log(`${index}`);
console.log(`added ${numVectors} vectors in ${addSeconds.toFixed(2)} s (${Math.round(numVectors / addSeconds)} per second)`);
console.log(`${numQueries} queries in ${querySeconds.toFixed(3)} s (${Math.round(numQueries / querySeconds)} per second)`);
console.log(`recall@${k} at ef ${index.ef}: ${(hits / (numQueries * k)).toFixed(4)}`);

const stored = index.getVector(7);
console.log(`getVector(7) returns ${stored.length} floats, first ${stored[0].toFixed(4)} (added ${vectors[7][0].toFixed(4)})`);

index.markDeleted(7);
const nearest = index.query(vectors[7], 1).neighbors[0];
// A deleted id keeps its slot until it is added again: the index still holds it, queries skip it.
console.log(`after markDeleted(7): isDeleted(7) is ${index.isDeleted(7)}, ${index.numLiveElements} of ` +
  `${index.length} ids are live, and the vector of 7 now finds ${nearest}`);
