'use strict';

// The package's entry points as a user meets them: CommonJS and ES module imports by name, the
// message when the native build did not run, and the message when the build cannot start.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTempDir } = require('./support');

const root = path.resolve(__dirname, '..', '..');
// These test the package itself, not another build of the module.
const skip = process.env.QUIVER_MODULE ? 'QUIVER_MODULE names another build of the module' : false;

function node(args, options = {}) {
  return spawnSync(process.execPath, args, { cwd: root, encoding: 'utf8', ...options });
}

test('ES module named and default imports and CommonJS require give the same objects', { skip }, () => {
  const script = `
    import quiver, { Index, Space, StorageDataType } from 'quiver-node';
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('quiver-node');
    const index = new Index({ space: Space.Cosine, numDimensions: 2 });
    index.addItem([1, 0], 4);
    console.log(JSON.stringify({
      same: quiver.Index === Index && required.Index === Index && required.Space === Space &&
        quiver.StorageDataType === StorageDataType,
      nearest: index.query([1, 0.1]).neighbors,
    }));`;
  const result = node(['--input-type=module', '-e', script]);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { same: true, nearest: [4] });
});

test('require without a built module says that the native build did not run', { skip }, (t) => {
  const dir = makeTempDir('package');
  t.after(() => removeTempDir(dir));
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  const result = node(['-e', `
    try { require(${JSON.stringify(dir)}); } catch (error) { console.log(JSON.stringify([error.code, error.message])); }`]);
  const [code, message] = JSON.parse(result.stdout);
  assert.equal(code, 'QUIVER_NATIVE_MODULE_MISSING');
  assert.match(message, /native module build\/Release\/quiver-node\.node is missing/);
  assert.match(message, /npm rebuild quiver-node/);
});

test('a build without CMake says what is missing and how to get it, without a stack trace', { skip }, (t) => {
  // A PATH that holds node and nothing else.
  const bin = makeTempDir('path');
  t.after(() => removeTempDir(bin));
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  const result = node([path.join(root, 'scripts', 'build.mjs')], { env: { ...process.env, PATH: bin } });
  assert.equal(result.status, 1);
  const lines = result.stderr.trim().split('\n');
  assert.match(lines[0], /^quiver-node: building the native module needs CMake 3\.18 or later and a C\+\+17 compiler/);
  assert.match(lines[1], /apt-get install cmake g\+\+.*dnf install cmake gcc-c\+\+.*brew install cmake.*Visual Studio/);
  assert.equal(lines.length, 2);
  assert.doesNotMatch(result.stderr, /^\s+at /m);
});
