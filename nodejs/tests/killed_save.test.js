'use strict';

// A process killed while it saves over a good index file: the file stays loadable and no
// temporary file is left beside it, or, where a kill caught a save between naming its file
// and the rename, none once the next save to that file has run.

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

// Loads the index at `source`, prints "saving" and saves it over `target` with four
// saveIndexAsync() at a time, again and again.
const asyncSaver = `
  const { Index } = require(process.argv[1]);
  const index = Index.loadIndex(process.argv[2]);
  process.stdout.write('saving\\n');
  (async () => {
    for (;;) await Promise.all([1, 2, 3, 4].map(() => index.saveIndexAsync(process.argv[3])));
  })();
`;

function killWhileSaving(source, target, delayMs, script = saver) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script, modulePath, source, target], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve(signal));
    child.stdout.once('data', () => setTimeout(() => child.kill('SIGKILL'), delayMs));
  });
}

// A 20 MB index saved at `source` and copied to `target`, in directories of their own.
function setUp(name) {
  const count = 5000;
  const dimensions = 1024;
  const index = new Index({ space: Space.Euclidean, numDimensions: dimensions, maxElements: count, M: 4, efConstruction: 8 });
  const rows = new Float32Array(count * dimensions).map((_, i) => Math.sin(i));
  index.addItems(rows);
  const sourceDir = path.join(dir, `${name}-source`);
  const targetDir = path.join(dir, `${name}-target`);
  fs.mkdirSync(sourceDir);
  fs.mkdirSync(targetDir);
  const source = path.join(sourceDir, 'index.bin');
  const target = path.join(targetDir, 'index.bin');
  index.saveIndex(source);
  fs.copyFileSync(source, target);
  const probe = Array.from(rows.subarray(0, dimensions));
  return { count, index, source, target, targetDir, probe };
}

test('kill -9 during saves leaves the old file loadable and nothing beside it', async () => {
  // Writing and syncing 20 MB takes far longer than the delays below, so every kill lands
  // while the new file is being written or synced.
  const { count, index, source, target, targetDir, probe } = setUp('sync');
  for (const delayMs of [0, 1, 2, 4, 8]) {
    assert.equal(await killWhileSaving(source, target, delayMs), 'SIGKILL');
    assert.deepEqual(fs.readdirSync(targetDir), ['index.bin'], `after a kill at ${delayMs} ms`);
    const loaded = Index.loadIndex(target);
    assert.equal(loaded.numElements, count);
    assert.deepEqual(loaded.query(probe, 3), index.query(probe, 3));
  }
});

test('kill -9 during four saveIndexAsync() at once: the target stays loadable, and the next save leaves nothing beside it', async () => {
  const { count, index, source, target, targetDir, probe } = setUp('async');
  // What a kill between a save's naming and its rename leaves: a complete file, unlocked.
  fs.copyFileSync(source, `${target}.tmpLeft00`);
  for (let kill = 0; kill < 12; kill += 1) {
    // Past the load, into the cycles of writing, syncing and renaming.
    assert.equal(await killWhileSaving(source, target, 150 + 37 * kill, asyncSaver), 'SIGKILL');
    const loaded = Index.loadIndex(target);
    assert.equal(loaded.numElements, count);
    assert.deepEqual(loaded.query(probe, 3), index.query(probe, 3));
    loaded.close();
    await index.saveIndexAsync(target);
    assert.deepEqual(fs.readdirSync(targetDir), ['index.bin'], `after kill ${kill}`);
  }
});
