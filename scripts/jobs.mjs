// The number of parallel jobs of a build or a test run: QUIVER_JOBS caps it on a shared
// machine; by default every processor is used.
import os from 'node:os';

export function parallelJobs() {
  return process.env.QUIVER_JOBS ||
    String(typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length);
}
