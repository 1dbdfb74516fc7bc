'use strict';

// Files written by earlier versions of the package (fixtures/format/, made by write.js there)
// load in this one with their parameters, ids, deletion marks, vectors and answers, and save
// again to the same bytes: the file format does not change between versions.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { quiver } = require('./support');

const { Index } = quiver;
const fixtures = path.join(__dirname, 'fixtures', 'format');
const recorded = fs.readdirSync(fixtures).filter((name) => name.endsWith('.json')).sort();

// Ids are recorded as strings, since some are beyond 2^53.
const asId = (text) => (BigInt(text) > BigInt(Number.MAX_SAFE_INTEGER) ? BigInt(text) : Number(text));

test('there are files of earlier versions to load', () => {
  assert.ok(recorded.length >= 3, recorded.join(', '));
});

for (const name of recorded) {
  test(`${name.replace(/\.json$/, '.qvr')} loads as it was written and saves to the same bytes`, () => {
    const expected = JSON.parse(fs.readFileSync(path.join(fixtures, name), 'utf8'));
    const bytes = fs.readFileSync(path.join(fixtures, expected.file));
    const index = Index.loadIndex(path.join(fixtures, expected.file));
    try {
      for (const field of ['space', 'storageDataType', 'numDimensions', 'M', 'efConstruction', 'numElements', 'length']) {
        assert.equal(index[field], expected[field], field);
      }
      const live = expected.vectors.map(([id]) => asId(id));
      const deleted = expected.deleted.map(asId);
      assert.deepEqual(new Set(index.ids), new Set([...live, ...deleted]));
      for (const id of deleted) assert.throws(() => index.getVector(id), /not found/);
      for (const [id, vector] of expected.vectors) assert.deepEqual(index.getVector(asId(id)), vector, `vector of ${id}`);
      for (const { vector, k, neighbors } of expected.queries) {
        assert.deepEqual(index.query(vector, k, 1, 40).neighbors, neighbors.map(asId));
      }
      assert.ok(index.toBuffer().equals(bytes), 'saved again, the index gives the bytes it was loaded from');
    } finally {
      index.close();
    }
  });
}
