'use strict';
// Retrieval over precomputed text embeddings: documents with metadata, one embedding per
// document computed ahead of time and stored beside them, an index built from those files, and
// a query loop that narrows the answers by metadata with filters; the index is saved and loaded
// again as a service would at start-up.
//
//   node examples/retrieval.js [directory]     (a temporary directory when none is given)
//
// The embeddings come from a small deterministic stand-in for an embedding model (hashed words
// and three-letter pieces), so the example needs no network and no model download. Put your model's
// vectors in its place: everything after `embed` stays the same.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Index, Space } = require('quiver-node');

const numDimensions = 384;

const documents = [
  ['baking', 2021, 'Feed a sourdough starter with equal weights of flour and water every day'],
  ['baking', 2022, 'A sourdough loaf needs a long cold proof in the fridge overnight'],
  ['baking', 2023, 'Rye flour makes a dense bread with a sour taste'],
  ['baking', 2024, 'Laminated dough for croissants is folded with cold butter'],
  ['baking', 2024, 'Keep the oven hot and add steam for a crisp bread crust'],
  ['gardening', 2020, 'Tomatoes need full sun and deep watering twice a week'],
  ['gardening', 2022, 'Compost kitchen scraps to feed the soil of a vegetable garden'],
  ['gardening', 2023, 'Prune apple trees in late winter before the buds open'],
  ['gardening', 2024, 'Sow lettuce every two weeks for a steady harvest'],
  ['gardening', 2024, 'Mulch keeps water in the soil during a dry summer'],
  ['cycling', 2021, 'Lower tyre pressure gives more grip on wet roads'],
  ['cycling', 2022, 'Clean and oil the chain after a ride in the rain'],
  ['cycling', 2023, 'A steady cadence saves energy on long climbs'],
  ['cycling', 2024, 'Check brake pads for wear before a long descent'],
  ['cycling', 2024, 'Lights and reflective clothing keep a rider seen at night'],
  ['computing', 2020, 'An index of vectors answers nearest neighbour queries quickly'],
  ['computing', 2022, 'Cache the results of slow queries to keep a web service fast'],
  ['computing', 2023, 'Embeddings turn text into vectors so similar text lies close together'],
  ['computing', 2024, 'Measure recall against an exact search before tuning an index'],
  ['computing', 2024, 'Save the index to a file and load it when the service starts'],
].map(([topic, year, text], id) => ({ id: 1000 + id, topic, year, text }));

// The stand-in embedding model: every word, and every three-letter piece of a word, adds a
// signed weight to a component chosen by its hash (the pieces let "riding" meet "ride"); the sum
// is scaled to unit length.
const stopWords = new Set('a an and the of to in for on with is it so at by be when every my i how should'.split(' '));
function hash(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0;
}
function embed(text) {
  const vector = new Float32Array(numDimensions);
  const add = (feature, weight) => {
    const h = hash(feature);
    vector[h % numDimensions] += h & 1 ? weight : -weight;
  };
  for (const word of text.toLowerCase().match(/[a-z]+/g)) {
    if (stopWords.has(word)) continue;
    add(word, 1);
    const padded = ` ${word} `;
    for (let i = 0; i + 3 <= padded.length; i++) add(padded.slice(i, i + 3), 0.5);
  }
  const norm = Math.hypot(...vector);
  return vector.map((value) => value / norm);
}

// 1. Ahead of time: the documents and their embeddings, as files (one flat Float32 file, row r
//    for documents[r]).
const directory = process.argv[2] || fs.mkdtempSync(path.join(os.tmpdir(), 'quiver-retrieval-'));
const embeddings = new Float32Array(documents.length * numDimensions);
documents.forEach((document, r) => embeddings.set(embed(document.text), r * numDimensions));
fs.writeFileSync(path.join(directory, 'documents.json'), JSON.stringify(documents));
fs.writeFileSync(path.join(directory, 'embeddings.f32'), embeddings);

// 2. Build the index from the files, each row under its document's id, and save it.
const stored = JSON.parse(fs.readFileSync(path.join(directory, 'documents.json'), 'utf8'));
const bytes = fs.readFileSync(path.join(directory, 'embeddings.f32'));
const rows = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
const built = new Index({ space: Space.Cosine, numDimensions, maxElements: stored.length });
built.addItems(rows, stored.map((document) => document.id));
const indexFile = path.join(directory, 'documents.qvr');
built.saveIndex(indexFile);
built.close();

// 3. At start-up: load the index, and keep the metadata by id.
const index = Index.loadIndex(indexFile, { space: Space.Cosine, numDimensions });
const byId = new Map(stored.map((document) => [document.id, document]));

// The k documents nearest in meaning to the question, among those the filter allows (a Set of
// ids) when one is given.
function search(question, k, filter) {
  const { neighbors, distances } = index.query(embed(question), k, filter ? { filter } : {});
  console.log(`"${question}"${filter ? ` among ${filter.size} documents` : ''}:`);
  neighbors.forEach((id, i) => {
    const { topic, year, text } = byId.get(id);
    console.log(`  ${id}  ${distances[i].toFixed(3)}  [${topic}, ${year}] ${text}`);
  });
  return neighbors;
}
const where = (test) => new Set(stored.filter(test).map((document) => document.id));

search('how often should I feed my sourdough starter', 3);
search('keep the soil from drying out in summer', 3);
search('riding in wet weather', 3, where((document) => document.topic === 'cycling'));
search('save and load an index of vectors', 2, where((document) => document.year >= 2024));
// A filter that allows fewer documents than asked for gives all of them, nearest first.
search('sourdough bread', 5, where((document) => document.topic === 'baking' && document.year <= 2022));

// A document taken out is never returned again, and the change survives a save and load.
index.markDeleted(1001);
index.saveIndex(indexFile);
const reloaded = Index.loadIndex(indexFile);
const after = reloaded.query(embed('sourdough loaf cold proof'), 1).neighbors[0];
console.log(`after removing 1001, the nearest document to "sourdough loaf cold proof" is ${after}`);
if (!process.argv[2]) fs.rmSync(directory, { recursive: true, force: true });
