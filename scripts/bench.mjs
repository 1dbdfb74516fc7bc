// npm run bench [-- options]: the C++ benchmarks (Google Benchmark), the slot-reuse churn
// (bench/churn.js), Float32 against E4M3 storage (bench/storage.mjs), the filtered queries (build/quiver_filter_bench, bench/filter.mjs), the
// costs of the JavaScript boundary (bench/boundary.mjs), the quality of parallel builds
// (bench/build_quality.mjs with build/quiver_reachability), the Promise members (bench/async.mjs)
// and the memory figures (bench/memory.js), then the side-by-side comparison with the npm
// package usearch (bench/compare.mjs), the thread scaling beside it (bench/scaling.mjs), and the
// read-only views with loads beside usearch's (bench/view.mjs); usearch is installed into
// bench/node_modules on first use.
//   --quick          short C++ runs and a small comparison (seconds instead of minutes)
//   --skip-compare   everything but the comparison
//   --compare-only   the comparison only
//   --scale ...      only bench/scale.mjs, the comparison at ten million elements (hours; the
//                    arguments after --scale go to it, e.g. --count, --data, --tools)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const quick = args.includes('--quick');
const run = (command, commandArgs, cwd = root) =>
  execFileSync(command, commandArgs, { cwd, stdio: 'inherit' });

const benchDir = path.join(root, 'bench');
const installPeer = () => {
  if (!existsSync(path.join(benchDir, 'node_modules', 'usearch'))) {
    run('npm', ['ci', '--no-audit', '--no-fund'], benchDir);
  }
};
if (args.includes('--scale')) {
  run(process.execPath, [path.join(root, 'scripts', 'build.mjs')]);
  installPeer();
  const scaleArgs = args.slice(args.indexOf('--scale') + 1);
  run(process.execPath, [path.join(benchDir, 'scale.mjs'), ...(quick ? ['--quick'] : []), ...scaleArgs]);
  process.exit(0);
}

const withCpp = !args.includes('--compare-only');
// The C++ benchmarks need Google Benchmark; the comparison needs only the module.
run(process.execPath, [path.join(root, 'scripts', 'build.mjs'), ...(withCpp ? ['--bench'] : [])]);
if (withCpp) {
  run(path.join(root, 'build', 'quiver_bench'), quick ? ['--benchmark_min_time=0.01'] : []);
  run(process.execPath, ['--expose-gc', path.join(root, 'bench', 'churn.js')]);
  // Float32 and E4M3 storage side by side: QPS and recall at 128 and 784 dimensions.
  run(process.execPath, [path.join(root, 'bench', 'storage.mjs'), ...(quick ? ['--quick'] : [])]);
  // Filtered queries: recall and speed per share of allowed ids, the graph/scan crossover
  // (C++), then what a filter costs from JavaScript.
  run(path.join(root, 'build', 'quiver_filter_bench'), quick ? ['20000'] : []);
  run(process.execPath, [path.join(root, 'bench', 'filter.mjs'), ...(quick ? ['--quick'] : [])]);
  run(process.execPath, [path.join(root, 'bench', 'boundary.mjs'), ...(quick ? ['--quick'] : [])]);
  // Graphs built on all threads: recall, self-hits and elements no search reaches.
  run(process.execPath, [path.join(root, 'bench', 'build_quality.mjs'), ...(quick ? ['--quick'] : [])]);
  // The Promise members: wall time against the synchronous calls, and the event loop's delay.
  run(process.execPath, ['--expose-gc', path.join(root, 'bench', 'async.mjs'), ...(quick ? ['--quick'] : [])]);
  // Memory: capacity growth, resident memory of capacities and of many indexes.
  run(process.execPath, [path.join(root, 'bench', 'memory.js'), ...(quick ? ['--quick'] : [])]);
}
if (!args.includes('--skip-compare')) {
  installPeer();
  run(process.execPath, [path.join(benchDir, 'compare.mjs'), ...(quick ? ['--quick'] : [])]);
  // Thread scaling of builds and batch queries, at 1 to all threads, beside usearch.
  run(process.execPath, [path.join(benchDir, 'scaling.mjs'), ...(quick ? ['--quick'] : [])]);
  // Read-only views against loads (open time, memory, shared pages, speed), and loads against
  // usearch's.
  run(process.execPath, ['--expose-gc', path.join(benchDir, 'view.mjs'), ...(quick ? ['--quick'] : [])]);
}
