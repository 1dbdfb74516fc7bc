// Builds the module and the C++ tests, then runs both suites: the C++ tests through CTest and
// the JavaScript tests through node's test runner. Without GoogleTest the C++ tests are skipped
// with a note (QUIVER_REQUIRE_CPP_TESTS=1, as CI sets it, makes that a failure instead).
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parallelJobs } from './jobs.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const jobs = parallelJobs();

function run(command, args, env) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env } });
  if (result.status !== 0) process.exit(result.status || 1);
}

run(process.execPath, [path.join(root, 'scripts', 'build.mjs'), '--tests']);
const testBinary = path.join(root, 'build', process.platform === 'win32' ? 'Release/quiver_tests.exe' : 'quiver_tests');
if (existsSync(testBinary)) {
  run('ctest', ['--test-dir', path.join(root, 'build'), '-C', 'Release', '--output-on-failure', '--parallel', jobs]);
} else if (process.env.QUIVER_REQUIRE_CPP_TESTS) {
  console.error('The C++ tests were not built: GoogleTest was not found, and QUIVER_REQUIRE_CPP_TESTS is set.');
  process.exit(1);
} else {
  console.log('C++ tests skipped: GoogleTest was not found. Install it to run them (Debian/Ubuntu ' +
    '`apt-get install libgtest-dev`, Fedora `dnf install gtest-devel`, macOS `brew install googletest`).');
}
run(process.execPath, ['--test', path.join('nodejs', 'tests')]);
// The package entry gives the module JavaScript fast paths for arrays of numbers; the module
// loaded on its own must answer the same, so the tests of values in and out run against it too.
const bareModule = path.join(root, 'build', 'Release', 'quiver-node.node');
run(process.execPath, ['--test', ...['arguments', 'conversions', 'add_query', 'vector_input']
  .map((name) => path.join('nodejs', 'tests', `${name}.test.js`))], { QUIVER_MODULE: bareModule });
