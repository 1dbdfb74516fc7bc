// Builds the module and the C++ tests, then runs both suites: the C++ tests through CTest
// and the JavaScript tests through node's test runner.
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// QUIVER_JOBS caps the parallel jobs on a shared machine; by default every processor is used.
const jobs = process.env.QUIVER_JOBS ||
  String(typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length);
const run = (command, args) => execFileSync(command, args, { cwd: root, stdio: 'inherit' });

run(process.execPath, [path.join(root, 'scripts', 'build.mjs'), '--tests']);
run('ctest', ['--test-dir', path.join(root, 'build'), '--output-on-failure', '--parallel', jobs]);
run(process.execPath, ['--test', path.join('nodejs', 'tests')]);
