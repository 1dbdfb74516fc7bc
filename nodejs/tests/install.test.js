'use strict';

// The install step's choice between the prebuilt module and the source build, in a package
// directory whose source build is a stand-in that only says it ran.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTempDir } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const skip = process.env.QUIVER_MODULE ? 'QUIVER_MODULE names another build of the module'
  : !process.report.getReport().header.glibcVersionRuntime ? 'the prebuilt modules are for glibc' : false;
const builtModule = require('node-gyp-build').resolve(root);
const prebuiltName = `prebuilds/${process.platform}-${process.arch}/quiver-node.napi.glibc.node`;

// Runs the install step of a package holding `prebuilt` (a module file, bytes, or nothing) and
// an earlier source build, in the environment `env`; returns its output, whether the source
// build ran, and whether the earlier build is left.
function install(t, { prebuilt, env = {}, underNodeModules = true }) {
  const base = makeTempDir('install');
  t.after(() => removeTempDir(base));
  const dir = underNodeModules ? path.join(base, 'node_modules', 'quiver-node') : path.join(base, 'quiver-node');
  fs.mkdirSync(path.join(dir, 'scripts'), { recursive: true });
  for (const script of ['install.mjs']) {
    fs.copyFileSync(path.join(root, 'scripts', script), path.join(dir, 'scripts', script));
  }
  fs.writeFileSync(path.join(dir, 'scripts', 'build.mjs'), "console.log('source build ran');\n");
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "quiver-node" }\n');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(path.dirname(require.resolve('node-gyp-build/package.json')),
    path.join(dir, 'node_modules', 'node-gyp-build'), 'junction');
  fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'build', 'Release', 'quiver-node.node'), 'an earlier source build');
  if (prebuilt !== undefined) {
    fs.mkdirSync(path.dirname(path.join(dir, prebuiltName)), { recursive: true });
    if (Buffer.isBuffer(prebuilt)) fs.writeFileSync(path.join(dir, prebuiltName), prebuilt);
    else fs.copyFileSync(prebuilt, path.join(dir, prebuiltName));
  }
  const cleared = { QUIVER_BUILD_FROM_SOURCE: '', npm_config_build_from_source: '', PREBUILDS_ONLY: '' };
  const result = spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.mjs')],
    { encoding: 'utf8', env: { ...process.env, ...cleared, ...env } });
  assert.equal(result.status, 0, result.stderr);
  return {
    output: result.stdout,
    sourceBuild: result.stdout.includes('source build ran'),
    earlierBuildKept: fs.existsSync(path.join(dir, 'build')),
  };
}

test('a prebuilt module that loads is used unless the source build is asked for', { skip }, (t) => {
  const cases = [
    [{}, false],
    [{ QUIVER_BUILD_FROM_SOURCE: '1' }, true],
    [{ QUIVER_BUILD_FROM_SOURCE: '0' }, false],
    [{ npm_config_build_from_source: 'true' }, true],
    [{ npm_config_build_from_source: 'another-package,quiver-node' }, true],
    [{ npm_config_build_from_source: 'another-package' }, false],
  ];
  for (const [env, sourceBuild] of cases) {
    const result = install(t, { prebuilt: builtModule, env });
    assert.equal(result.sourceBuild, sourceBuild, JSON.stringify(env));
    if (!sourceBuild) {
      assert.equal(result.output, `quiver-node: using the prebuilt module ${path.normalize(prebuiltName)}\n`);
      // The loader would prefer the earlier source build to the prebuilt module.
      assert.equal(result.earlierBuildKept, false);
    }
  }
});

test('without a prebuilt module that loads here the install builds from source', { skip }, (t) => {
  for (const prebuilt of [undefined, Buffer.from('not a module')]) {
    const { output, sourceBuild } = install(t, { prebuilt });
    assert.equal(sourceBuild, true);
    assert.match(output, /^quiver-node: no prebuilt module loads on \S+ \((No native build was found|.*file too short).*\); building from source\.\n/);
  }
});

test('a checkout keeps its own build when it takes the prebuilt module', { skip }, (t) => {
  const { sourceBuild, earlierBuildKept } = install(t, { prebuilt: builtModule, underNodeModules: false });
  assert.equal(sourceBuild, false);
  assert.equal(earlierBuildKept, true);
});
