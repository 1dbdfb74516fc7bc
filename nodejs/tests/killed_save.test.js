'use strict';

// A process killed while it saves over a good index file: the file stays loadable and no
// temporary file is left beside it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { quiver, modulePath, makeTempDir, removeTempDir, randomVectors } = require('./support');

const { Index, Space } = quiver;

let dir;
test.before(() => { dir = makeTempDir('killed-save'); });
test.after(() => removeTempDir(dir));

// Saves the index at `source` over `target` again and again, after printing "saving".
const saver = `
  const { Index } = require(process.argv[1]);
  const index = Index.loadIndex(process.argv[2]);
  process.stdout.write('saving\\n');
  for (;;) index.saveIndex(process.argv[3]);
`;

function killWhileSaving(source, target, delayMs) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', saver, modulePath, source, target], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve(signal));
    child.stdout.once('data', () => setTimeout(() => child.kill('SIGKILL'), delayMs));
  });
}

test('kill -9 during saves leaves the old file loadable and nothing beside it', async () => {
  const count = 4000;
  const index = new Index({ space: Space.Euclidean, numDimensions: 256, maxElements: count, efConstruction: 20 });
  index.addItems(randomVectors(count, 256, 11));
  const sourceDir = path.join(dir, 'source');
  const targetDir = path.join(dir, 'target');
  fs.mkdirSync(sourceDir);
  fs.mkdirSync(targetDir);
  const source = path.join(sourceDir, 'index.bin');
  const target = path.join(targetDir, 'index.bin');
  index.saveIndex(source);
  fs.copyFileSync(source, target);

  // Delays spread over a few save times, so that kills land in every phase of a save.
  for (const delayMs of [0, 7, 19, 31, 53]) {
    assert.equal(await killWhileSaving(source, target, delayMs), 'SIGKILL');
    assert.deepEqual(fs.readdirSync(targetDir), ['index.bin'], `after a kill at ${delayMs} ms`);
    const loaded = Index.loadIndex(target);
    assert.equal(loaded.numElements, count);
    assert.deepEqual(loaded.query(randomVectors(1, 256, 3)[0], 5), index.query(randomVectors(1, 256, 3)[0], 5));
  }
});
