// Configures and builds the native module (and, with --tests, the C++ tests) with CMake.
// The Node headers come from the running node's own install prefix and node-addon-api
// from node_modules, so nothing is downloaded.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'package.json'));

// `npm test` and `npm run demo` work on a fresh clone: fetch the build dependencies from the
// registry first when `npm install` has not run yet.
try {
  require.resolve('node-addon-api');
} catch {
  execFileSync('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund'], { cwd: root, stdio: 'inherit' });
}
const withTests = process.argv.includes('--tests');
const withBenchmarks = process.argv.includes('--bench');
const buildDir = path.join(root, 'build');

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
    throw new Error(`Node-API headers not found (looked in ${candidates.join(', ')}); ` +
      'install the Node.js development headers or the node-api-headers package.');
  }
}

// include_dir is relative to the current directory.
const addonApiDir = path.resolve(require('node-addon-api').include_dir);
// QUIVER_JOBS caps the parallel jobs on a shared machine; by default every processor is used.
const jobs = process.env.QUIVER_JOBS ||
  String(typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length);
const run = (args) => execFileSync('cmake', args, { cwd: root, stdio: 'inherit' });

run([
  '-S', root, '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_INCLUDE_DIR=${nodeIncludeDir()}`,
  `-DNODE_ADDON_API_DIR=${addonApiDir}`,
  `-DQUIVER_BUILD_TESTS=${withTests ? 'ON' : 'OFF'}`,
  `-DQUIVER_BUILD_BENCHMARKS=${withBenchmarks ? 'ON' : 'OFF'}`,
  // CI treats warnings as errors.
  `-DQUIVER_WERROR=${process.env.QUIVER_WERROR ? 'ON' : 'OFF'}`,
]);
run(['--build', buildDir, '--parallel', jobs]);
