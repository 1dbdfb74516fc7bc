// Configures and builds the native module (and, with --tests, the C++ tests; with --bench, the
// benchmarks) with CMake. The Node headers come from the running node's own install prefix and
// node-addon-api from node_modules, so nothing is downloaded. The build says in one line what it
// builds and roughly how long that takes. One that cannot start or fails says what is missing
// and how to get it, without a stack trace; a failed configuration repeats the last lines of
// CMake's output and keeps all of it in the temporary directory, because npm removes the folder
// of a package whose install failed.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { parallelJobs } from './jobs.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'package.json'));
// --tests and --bench add the C++ tests and the benchmarks; --build-dir DIR builds in DIR
// instead of build/, and whatever follows -- goes to CMake's configuration as it is
// (scripts/prebuild.mjs builds each prebuilt module so, in a folder of its own).
const separator = process.argv.indexOf('--');
const options = separator < 0 ? process.argv.slice(2) : process.argv.slice(2, separator);
const extraDefinitions = separator < 0 ? [] : process.argv.slice(separator + 1);
const buildDirOption = options.indexOf('--build-dir');
const buildDir = buildDirOption < 0 ? path.join(root, 'build') : path.resolve(options[buildDirOption + 1]);

const toolHelp =
  'Install them: Debian/Ubuntu `sudo apt-get install cmake g++`; Fedora `sudo dnf install cmake gcc-c++`; ' +
  'macOS `xcode-select --install` and `brew install cmake`; Windows: Visual Studio Build Tools with ' +
  '"Desktop development with C++" and CMake (`winget install Kitware.CMake`).';

const compilerHelp =
  'Install one: Debian/Ubuntu `sudo apt-get install g++`; Fedora `sudo dnf install gcc-c++`; macOS ' +
  '`xcode-select --install`; Windows: Visual Studio Build Tools with "Desktop development with C++".';

// The program that each of CMake's usual generators runs, by the name a user installs.
const generatorPrograms = {
  'Unix Makefiles': 'make', Ninja: 'ninja', 'Ninja Multi-Config': 'ninja', 'MinGW Makefiles': 'mingw32-make',
  'NMake Makefiles': 'nmake',
};

// Processor seconds of a build from scratch, per part, measured on an x86-64 server core.
const processorSeconds = { module: 75, tests: 150, benchmarks: 45 };

function roughly(seconds) {
  if (seconds < 45) return 'under a minute';
  if (seconds < 90) return 'about a minute';
  return `about ${Math.round(seconds / 60)} minutes`;
}

function listed(parts) {
  return parts.length > 1 ? `${parts.slice(0, -1).join(', ')} and ${parts.at(-1)}` : parts[0];
}

// Every message of the build, built here from the facts it reports.
function message(kind, facts = {}) {
  const cmakeOutput = () => `The last lines of CMake's output${facts.logDir ? ` (all of it is in ${facts.logDir})` : ''}:\n` +
    facts.tail.map((line) => `  ${line}`).join('\n');
  switch (kind) {
    case 'starting': {
      const what = listed(['the native module', ...(facts.tests ? ['the C++ tests'] : []),
                           ...(facts.benchmarks ? ['the benchmarks'] : [])]);
      const tools = `CMake ${facts.cmakeVersion}, ${facts.jobs} parallel job${facts.jobs === 1 ? '' : 's'}`;
      return facts.configured
        ? `building ${what} in ${facts.buildDir} (${tools}); only what changed since the last build is compiled.`
        : `building ${what} from the C++ sources (${tools}); this takes ${roughly(facts.seconds)}.`;
    }
    case 'no-cmake':
      return 'building the native module needs CMake 3.18 or later and a C++17 compiler, and CMake ' +
        `was not found.\n${toolHelp}`;
    case 'no-build-program':
      return `building the native module needs the build program of CMake's "${facts.generator}" generator` +
        `${facts.program ? ` (${facts.program})` : ''}, and CMake found none on PATH.\n` +
        'Install it: Debian/Ubuntu `sudo apt-get install make`; Fedora `sudo dnf install make`; macOS ' +
        '`xcode-select --install`; or, where Ninja is installed, set CMAKE_GENERATOR=Ninja.\n' + cmakeOutput();
    case 'no-compiler':
      return 'building the native module needs a C++17 compiler, and CMake found none (it looks on PATH, ' +
        `or for the compiler that CXX names).\n${compilerHelp}\n${cmakeOutput()}`;
    case 'configure-failed':
      return `configuring the native build failed.\n${cmakeOutput()}`;
    case 'build-failed':
      return 'the native build failed; the compiler output is above.';
    case 'no-node-headers':
      return `the Node-API headers were not found (looked in ${facts.candidates.join(', ')}); ` +
        'install the Node.js development headers or the node-api-headers package.';
    case 'npm-install-failed':
      return 'installing the build dependencies with npm failed (see above).';
    default:
      throw new Error(`no build message for ${kind}`);
  }
}

class BuildFailure extends Error {}

function fail(kind, facts) {
  throw new BuildFailure(message(kind, facts));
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
    return fail('no-node-headers', { candidates });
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
    if (result.status !== 0) fail('npm-install-failed');
  }
}

// The version of the cmake on PATH.
function requireCMake() {
  const probe = spawnSync('cmake', ['--version'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) fail('no-cmake');
  return /cmake version (\S+)/.exec(probe.stdout)?.[1] ?? '(version unknown)';
}

// The lines to repeat beside a failure: the last ones, led by the first error when it came
// earlier.
function lastLines(output, count = 20) {
  const lines = output.split(/\r?\n/).filter((line) => line.trim() !== '');
  const firstError = lines.findIndex((line) => /\berror\b/i.test(line));
  if (firstError < 0 || firstError >= lines.length - count) return lines.slice(-count);
  return [...lines.slice(firstError, firstError + count / 2), '...', ...lines.slice(-count / 2)];
}

// CMake's own records of a configuration, which its output names.
const cmakeRecords = ['CMakeConfigureLog.yaml', 'CMakeOutput.log', 'CMakeError.log'];

// Keeps CMake's output of a failed configuration, and its records, in a new temporary
// directory; returns the directory, or null when none could be written.
function keepConfigureLog(output) {
  try {
    const logDir = mkdtempSync(path.join(os.tmpdir(), 'quiver-node-build-'));
    writeFileSync(path.join(logDir, 'cmake-configure.log'), output);
    for (const name of cmakeRecords) {
      const record = path.join(buildDir, 'CMakeFiles', name);
      if (existsSync(record)) copyFileSync(record, path.join(logDir, name));
    }
    return logDir;
  } catch {
    return null;
  }
}

function configure(args) {
  const result = spawnSync('cmake', args, { cwd: root, encoding: 'utf8' });
  if (result.status === 0) return;
  const output = `${result.stdout || ''}${result.stderr || ''}${result.error ? `${result.error.message}\n` : ''}`;
  // The records it points to are kept beside the output, in the folder the message names.
  const tail = lastLines(output.split(/\r?\n/).filter((line) => !line.startsWith('See also "')).join('\n'));
  const facts = { logDir: keepConfigureLog(output), tail };
  // Without a build program CMake reports the compiler as unset too, so that is looked at first.
  const generator = /unable to find a build program corresponding to "([^"]+)"/.exec(output)?.[1];
  if (generator) fail('no-build-program', { ...facts, generator, program: generatorPrograms[generator] });
  if (/No CMAKE_CXX_COMPILER could be found|CMAKE_CXX_COMPILER not set|is not a full path (and was not found in the PATH|to an existing compiler)/.test(output)) {
    fail('no-compiler', facts);
  }
  fail('configure-failed', facts);
}

function run(args) {
  const result = spawnSync('cmake', args, { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) fail('build-failed');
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
  const withTests = options.includes('--tests');
  const withBenchmarks = options.includes('--bench');
  const installedAsDependency = root.split(path.sep).includes('node_modules');
  ensureDependencies();
  const cmakeVersion = requireCMake();
  // include_dir is relative to the current directory.
  const addonApiDir = path.resolve(require('node-addon-api').include_dir);
  const jobs = parallelJobs();
  // A build scales with its jobs up to about eight, where the largest sources and the link decide.
  const seconds = (processorSeconds.module + (withTests ? processorSeconds.tests : 0) +
    (withBenchmarks ? processorSeconds.benchmarks : 0)) / Math.min(Number(jobs) || 1, 8);
  process.stdout.write(`quiver-node: ${message('starting', {
    tests: withTests, benchmarks: withBenchmarks, cmakeVersion, jobs: Number(jobs), seconds,
    configured: existsSync(path.join(buildDir, 'CMakeCache.txt')),
    buildDir: path.relative(process.cwd(), buildDir) || buildDir,
  })}\n`);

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
    ...extraDefinitions,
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
