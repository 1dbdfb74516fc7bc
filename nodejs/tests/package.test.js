'use strict';

// The package's entry points as a user meets them: CommonJS and ES module imports by name, the
// message when the native build did not run, and the messages when the build cannot start.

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

// A package directory holding the entry and its loader, with a module copied to `modules`
// (paths relative to the package: build/Release/quiver-node.node or a prebuilt one).
function makePackage(t, modules = {}) {
  const dir = makeTempDir('package');
  t.after(() => removeTempDir(dir));
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(path.dirname(require.resolve('node-gyp-build/package.json')),
    path.join(dir, 'node_modules', 'node-gyp-build'), 'junction');
  for (const [file, source] of Object.entries(modules)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    if (Buffer.isBuffer(source)) fs.writeFileSync(path.join(dir, file), source);
    else fs.copyFileSync(source, path.join(dir, file));
  }
  return dir;
}

// What require of the package directory gives: the error code and message, or the module's keys.
// (PREBUILDS_ONLY, set while the suite runs against the prebuilt modules, would hide build/.)
function requirePackage(dir) {
  const result = node(['-e', `
    try { console.log(JSON.stringify({ keys: Object.keys(require(${JSON.stringify(dir)})) })); }
    catch (error) { console.log(JSON.stringify({ code: error.code, message: error.message })); }`],
  { env: { ...process.env, PREBUILDS_ONLY: '' } });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

const builtModule = require('node-gyp-build').resolve(root);
const prebuiltName = `prebuilds/${process.platform}-${process.arch}/quiver-node.napi.glibc.node`;
const onGlibc = skip || (process.report.getReport().header.glibcVersionRuntime ? false : 'the prebuilt modules are for glibc');

test('require without a built module says that the native build did not run', { skip }, (t) => {
  const { code, message } = requirePackage(makePackage(t));
  assert.equal(code, 'QUIVER_NATIVE_MODULE_MISSING');
  assert.match(message, /none is prebuilt for \S+, and build\/Release\/quiver-node\.node is missing/);
  assert.match(message, /npm rebuild quiver-node/);
});

test('the package loads a prebuilt module, and a module built from source before it', { skip: onGlibc }, (t) => {
  assert.deepEqual(requirePackage(makePackage(t, { [prebuiltName]: builtModule })),
    { keys: ['Index', 'Space', 'StorageDataType'] });
  const both = makePackage(t, { [prebuiltName]: Buffer.from('not a module'), 'build/Release/quiver-node.node': builtModule });
  assert.deepEqual(requirePackage(both), { keys: ['Index', 'Space', 'StorageDataType'] });
});

test('a prebuilt module that does not load says so and how to build from source', { skip: onGlibc }, (t) => {
  const { code, message } = requirePackage(makePackage(t, { [prebuiltName]: Buffer.from('not a module') }));
  assert.equal(code, 'QUIVER_PREBUILT_MODULE_UNLOADABLE');
  assert.ok(message.startsWith(`quiver-node: the prebuilt module ${path.normalize(prebuiltName)} does not load here (`), message);
  assert.match(message, /npm rebuild quiver-node --build-from-source/);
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

// Where on PATH a program is, or null.
function onPath(program) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, program);
    if (dir && fs.existsSync(file)) return file;
  }
  return null;
}

// Each PATH holds node, CMake and the programs named, nothing else. The build runs in a copy of
// the package's build files, so that it configures a build directory of its own.
const missingTools = [
  { missing: 'make', programs: ['cmake'],
    first: /^quiver-node: building the native module needs the build program of CMake's "Unix Makefiles" generator \(make\), and CMake found none on PATH\.$/,
    help: /apt-get install make.*CMAKE_GENERATOR=Ninja/,
    cmake: /unable to find a build program corresponding to "Unix Makefiles"/ },
  { missing: 'a compiler', programs: ['cmake', 'make'],
    first: /^quiver-node: building the native module needs a C\+\+17 compiler, and CMake found none \(it looks on PATH, or for the compiler that CXX names\)\.$/,
    help: /apt-get install g\+\+.*dnf install gcc-c\+\+/,
    cmake: /No CMAKE_CXX_COMPILER could be found/ },
];
const noTools = skip || (onPath('cmake') && onPath('make') ? false : 'needs cmake and make on PATH');

for (const { missing, programs, first, help, cmake } of missingTools) {
  test(`a build without ${missing} says so, shows the end of CMake's output and keeps all of it`, { skip: noTools }, (t) => {
    const dir = makeTempDir('build');
    t.after(() => removeTempDir(dir));
    const [bin, pkg, tmp] = ['bin', 'package', 'tmp'].map((name) => path.join(dir, name));
    for (const folder of [bin, path.join(pkg, 'scripts'), tmp]) fs.mkdirSync(folder, { recursive: true });
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    for (const program of programs) fs.symlinkSync(onPath(program), path.join(bin, program));
    for (const file of ['CMakeLists.txt', 'package.json', 'scripts/build.mjs', 'scripts/jobs.mjs']) {
      fs.copyFileSync(path.join(root, file), path.join(pkg, file));
    }
    fs.symlinkSync(path.join(root, 'node_modules'), path.join(pkg, 'node_modules'), 'junction');
    const env = { ...process.env, PATH: bin, TMPDIR: tmp };
    for (const name of ['CXX', 'CC', 'CMAKE_GENERATOR', 'CMAKE_MAKE_PROGRAM']) delete env[name];

    const result = node([path.join(pkg, 'scripts', 'build.mjs')], { env });
    assert.equal(result.status, 1, result.stderr);
    assert.match(result.stdout, /^quiver-node: building the native module from the C\+\+ sources \(CMake [\d.]+, \d+ parallel jobs?\); this takes (under|about) /);
    const lines = result.stderr.trim().split('\n');
    assert.match(lines[0], first);
    assert.match(lines[1], help);
    // The output is kept outside the package folder, which npm removes after a failed install.
    const kept = /^The last lines of CMake's output \(all of it is in (.+)\):$/.exec(lines[2])?.[1];
    assert.ok(kept?.startsWith(tmp), result.stderr);
    assert.match(lines.slice(3).join('\n'), cmake);
    assert.ok(lines.slice(3).every((line) => line.startsWith('  ')), result.stderr);
    assert.match(fs.readFileSync(path.join(kept, 'cmake-configure.log'), 'utf8'), cmake);
    assert.doesNotMatch(result.stderr, /^\s+at /m);
  });
}
