'use strict';
// An HTTP server (node:http only) that answers nearest-neighbour queries while it is still
// loading its vectors. addItemsAsync inserts on the module's own threads, so the event loop stays
// free for requests, and each query sees the rows inserted so far.
//
//   node examples/server.js                    load 100,000 vectors and serve on 127.0.0.1:8080
//   node examples/server.js --rows 5000 --port 0 --self-check
//                                              query itself over HTTP while loading, report, exit
//
//   GET  /status                               { "loaded": 81234, "total": 100000 }
//   POST /search  { "vector": [...], "k": 5 }  { "neighbors": [...], "distances": [...] }
//                 (a vector of numDimensions numbers; "k" from 1 to 100, 10 when absent)
const http = require('node:http');
const { Index, Space } = require('quiver-node');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? Number(process.argv[at + 1]) : fallback;
}
const rows = option('rows', 100000);
const port = option('port', Number(process.env.PORT) || 8080);
const selfCheck = process.argv.includes('--self-check');
const numDimensions = 384;
const maxBodyBytes = 1 << 20;

// Stand-in for vectors read from a file or a database: unit-length rows around 100 centres,
// drawn from a fixed seed.
let seed = 7;
function random() {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32;
}
const centres = Array.from({ length: 100 }, () => Float32Array.from({ length: numDimensions }, () => random() - 0.5));
const vectors = new Float32Array(rows * numDimensions);
for (let r = 0; r < rows; r++) {
  const centre = centres[r % centres.length];
  for (let j = 0; j < numDimensions; j++) vectors[r * numDimensions + j] = centre[j] + 0.3 * (random() - 0.5);
}
const row = (r) => vectors.subarray(r * numDimensions, (r + 1) * numDimensions);

const index = new Index({ space: Space.Cosine, numDimensions, M: 16, efConstruction: 100, maxElements: rows });
index.ef = 64;
let loaded = 0;
// One call for all rows, row r under id r. A typed array is copied at once, so the call returns
// at once; onProgress reports about ten times a second.
const loading = index.addItemsAsync(vectors, null, { onProgress: (done) => { loaded = done; } })
  .then(() => { loaded = rows; });

function reply(response, status, body) {
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(JSON.stringify(body));
}

async function search(text) {
  const { vector, k = 10 } = JSON.parse(text);
  if (!Array.isArray(vector) || vector.length !== numDimensions) {
    throw new RangeError(`"vector" must be an array of ${numDimensions} numbers`);
  }
  if (!Number.isInteger(k) || k < 1 || k > 100) throw new RangeError('"k" must be an integer from 1 to 100');
  // Early in the load fewer than k rows may be in. The index counts a row as soon as its
  // insertion starts, before it is linked and can be found; the rows onProgress reports done
  // can be. Ask for no more than those.
  const findable = loaded < rows ? loaded : index.numLiveElements;
  const available = Math.min(k, findable);
  if (available === 0) return { neighbors: [], distances: [] };
  const { neighbors, distances } = await index.queryAsync(Float32Array.from(vector), available);
  return { neighbors: Array.from(neighbors), distances: Array.from(distances) };
}

const server = http.createServer((request, response) => {
  if (request.method === 'GET' && request.url === '/status') {
    reply(response, 200, { loaded, total: rows });
    return;
  }
  if (request.method !== 'POST' || request.url !== '/search') {
    reply(response, 404, { error: 'GET /status or POST /search' });
    return;
  }
  const chunks = [];
  let size = 0;
  request.on('data', (chunk) => {
    size += chunk.length;
    if (size > maxBodyBytes) {
      reply(response, 413, { error: 'request body too large' });
      request.destroy();
    } else {
      chunks.push(chunk);
    }
  });
  request.on('end', () => {
    search(Buffer.concat(chunks).toString('utf8'))
      .then((result) => reply(response, 200, result))
      // Bad JSON, a wrong length, a non-finite value: the index refuses it, the server goes on.
      .catch((error) => reply(response, 400, { error: error.message }));
  });
});

function post(path, body) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: server.address().port, path, method: 'POST' }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: JSON.parse(Buffer.concat(chunks)) }));
    });
    request.on('error', reject);
    request.end(JSON.stringify(body));
  });
}

// Queries the server over HTTP while the load runs, then checks answers on the full index.
async function checkItself() {
  let done = false;
  loading.then(() => { done = true; });
  const latencies = [];
  while (!done) {
    const started = process.hrtime.bigint();
    const { status, body } = await post('/search', { vector: Array.from(row(Math.floor(random() * rows))), k: 10 });
    if (status !== 200) throw new Error(`a search during the load answered ${status}: ${body.error}`);
    latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  await loading;
  latencies.sort((a, b) => a - b);
  const at = (share) => (latencies.length ? latencies[Math.floor(share * (latencies.length - 1))].toFixed(2) : 'n/a');
  console.log(`answered ${latencies.length} searches while loading ${rows} rows: p50 ${at(0.5)} ms, p99 ${at(0.99)} ms`);

  let found = 0;
  const probes = 50;
  for (let p = 0; p < probes; p++) {
    const id = (p * 7919) % rows;
    const { body } = await post('/search', { vector: Array.from(row(id)), k: 1 });
    if (body.neighbors[0] === id) found++;
  }
  console.log(`after the load, ${found} of ${probes} stored rows find themselves first`);
  const refused = await post('/search', { vector: [1, 2, 3] });
  console.log(`a vector of the wrong length: ${refused.status} ${refused.body.error}`);
  if (found < probes * 0.9 || refused.status !== 400) process.exitCode = 1;
}

server.listen(port, '127.0.0.1', () => {
  const { port: listening } = server.address();
  console.log(`loading ${rows} vectors of ${numDimensions} dimensions; serving on http://127.0.0.1:${listening}`);
  if (selfCheck) {
    checkItself().catch((error) => {
      console.error(error);
      process.exitCode = 1;
    }).finally(() => server.close());
  } else {
    loading.then(() => console.log(`all ${rows} vectors loaded; try: curl 127.0.0.1:${listening}/status`));
  }
});
