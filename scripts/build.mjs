// Configures and builds the native module (and, with --tests, the C++ tests; with --bench, the
// benchmarks) with CMake. The Node headers come from the running node's own install prefix and
// node-addon-api from node_modules, so nothing is downloaded. A build that cannot start or fails
// says in a line or two what is missing and how to get it, without a stack trace.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { parallelJobs } from './jobs.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'package.json'));
const buildDir = path.join(root, 'build');

const toolHelp =
  'Install them: Debian/Ubuntu `sudo apt-get install cmake g++`; Fedora `sudo dnf install cmake gcc-c++`; ' +
  'macOS `xcode-select --install` and `brew install cmake`; Windows: Visual Studio Build Tools with ' +
  '"Desktop development with C++" and CMake (`winget install Kitware.CMake`).';

class BuildFailure extends Error {}

function fail(message) {
  throw new BuildFailure(message);
}

function nodeIncludeDir() {
  const candidates = [
    path.resolve(path.dirname(process.execPath), '..', 'include', 'node'),
    process.config.variables.node_prefix &&
      path.join(process.config.variables.node_prefix, 'include', 'node'),
  ].filter(Boolean);
  for (const dir of candidates) {
    if (existsSync(path.join(dir, 'node_api.h'))) return dir;
  }
  try {
    return require('node-api-headers').include_dir;
  } catch {
    return fail(`the Node-API headers were not found (looked in ${candidates.join(', ')}); ` +
      'install the Node.js development headers or the node-api-headers package.');
  }
}

// The import library of Node-API's functions, which Windows links against.
function nodeApiDefinitions() {
  try {
    return require('node-api-headers').def_paths.node_api_def;
  } catch {
    return '';
  }
}

// `npm test` and `npm run demo` work on a fresh clone: fetch the build dependencies from the
// registry first when `npm install` has not run yet.
function ensureDependencies() {
  try {
    require.resolve('node-addon-api');
  } catch {
    const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
    const result = spawnSync(npm, ['install', '--ignore-scripts', '--no-audit', '--no-fund'],
      { cwd: root, stdio: 'inherit', shell: process.platform === 'win32' });
    if (result.status !== 0) fail('installing the build dependencies with npm failed (see above).');
  }
}

function requireCMake() {
  const probe = spawnSync('cmake', ['--version'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    fail(`building the native module needs CMake 3.18 or later and a C++17 compiler, and CMake ` +
      `was not found.\n${toolHelp}`);
  }
}

function configure(args) {
  const result = spawnSync('cmake', args, { cwd: root, encoding: 'utf8' });
  const output = `${result.stdout || ''}${result.stderr || ''}`;
  if (result.status === 0) return;
  const log = path.join(buildDir, 'cmake-configure.log');
  try {
    writeFileSync(log, output);
  } catch {
    // The log is a courtesy; the message below stands without it.
  }
  if (/CMAKE_CXX_COMPILER|No CMAKE_CXX_COMPILER|C\+\+ compiler|cannot find a C\+\+ compiler/i.test(output)) {
    fail(`building the native module needs a C++17 compiler, and CMake found none (its output is ` +
      `in ${log}).\n${toolHelp}`);
  }
  process.stderr.write(output);
  fail(`configuring the native build failed; CMake's output is above and in ${log}.`);
}

function run(args) {
  const result = spawnSync('cmake', args, { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) fail('the native build failed; the compiler output is above.');
}

// An installed package keeps its built module and its sources, not the build tree.
function pruneBuildTree() {
  for (const entry of readdirSync(buildDir)) {
    if (entry !== 'Release') rmSync(path.join(buildDir, entry), { recursive: true, force: true });
  }
  const release = path.join(buildDir, 'Release');
  for (const entry of readdirSync(release)) {
    if (entry !== 'quiver-node.node') rmSync(path.join(release, entry), { recursive: true, force: true });
  }
}

function main() {
  const withTests = process.argv.includes('--tests');
  const withBenchmarks = process.argv.includes('--bench');
  const installedAsDependency = root.split(path.sep).includes('node_modules');
  ensureDependencies();
  requireCMake();
  // include_dir is relative to the current directory.
  const addonApiDir = path.resolve(require('node-addon-api').include_dir);
  const jobs = parallelJobs();

  configure([
    '-S', root, '-B', buildDir,
    '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_INCLUDE_DIR=${nodeIncludeDir()}`,
    `-DNODE_ADDON_API_DIR=${addonApiDir}`,
    `-DNODE_API_DEF=${nodeApiDefinitions()}`,
    `-DQUIVER_BUILD_TESTS=${withTests ? 'ON' : 'OFF'}`,
    `-DQUIVER_BUILD_BENCHMARKS=${withBenchmarks ? 'ON' : 'OFF'}`,
    // CI treats warnings as errors.
    `-DQUIVER_WERROR=${process.env.QUIVER_WERROR ? 'ON' : 'OFF'}`,
  ]);
  run(['--build', buildDir, '--config', 'Release', '--parallel', jobs]);
  if (installedAsDependency) pruneBuildTree();
}

try {
  main();
} catch (error) {
  if (!(error instanceof BuildFailure)) throw error;
  process.stderr.write(`quiver-node: ${error.message}\n`);
  process.exit(1);
}
