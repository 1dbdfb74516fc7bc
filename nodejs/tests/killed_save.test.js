'use strict';

// A process killed while it saves over a good index file: the file stays loadable and no
// temporary file is left beside it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { quiver, modulePath, makeTempDir, removeTempDir } = require('./support');

const { Index, Space } = quiver;

let dir;
test.before(() => { dir = makeTempDir('killed-save'); });
test.after(() => removeTempDir(dir));

// Loads the index at `source`, prints "saving" and saves it over `target` once.
const saver = `
  const { Index } = require(process.argv[1]);
  const index = Index.loadIndex(process.argv[2]);
  process.stdout.write('saving\\n');
  index.saveIndex(process.argv[3]);
  setInterval(() => {}, 1000);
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
  // 20 MB: writing and syncing it takes far longer than the delays below, so every kill lands
  // while the new file is being written or synced.
  const count = 5000;
  const dimensions = 1024;
  const index = new Index({ space: Space.Euclidean, numDimensions: dimensions, maxElements: count, M: 4, efConstruction: 8 });
  const rows = new Float32Array(count * dimensions).map((_, i) => Math.sin(i));
  index.addItems(rows);
  const sourceDir = path.join(dir, 'source');
  const targetDir = path.join(dir, 'target');
  fs.mkdirSync(sourceDir);
  fs.mkdirSync(targetDir);
  const source = path.join(sourceDir, 'index.bin');
  const target = path.join(targetDir, 'index.bin');
  index.saveIndex(source);
  fs.copyFileSync(source, target);
  const probe = Array.from(rows.subarray(0, dimensions));

  for (const delayMs of [0, 1, 2, 4, 8]) {
    assert.equal(await killWhileSaving(source, target, delayMs), 'SIGKILL');
    assert.deepEqual(fs.readdirSync(targetDir), ['index.bin'], `after a kill at ${delayMs} ms`);
    const loaded = Index.loadIndex(target);
    assert.equal(loaded.numElements, count);
    assert.deepEqual(loaded.query(probe, 3), index.query(probe, 3));
  }
});
