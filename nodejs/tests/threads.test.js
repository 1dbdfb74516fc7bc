'use strict';

// The default thread count of batches: the processors the process may use, not the machine's.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const taskset = ['/usr/bin/taskset', '/bin/taskset'].find((file) => fs.existsSync(file));
const child = path.join(__dirname, 'fixtures', 'thread_count_child.js');

test('a batch without numThreads pinned to one processor starts no worker threads',
  { skip: (process.platform !== 'linux' || !taskset) && 'needs Linux and taskset' }, () => {
    const run = spawnSync(taskset, ['-c', '0', process.execPath, child], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const { before, most } = JSON.parse(run.stdout);
    // One of the module's own threads runs the batch and starts no others on one processor
    // (one more is allowed for the runtime); the machine's processor count would start one
    // worker per processor.
    assert.ok(most - before <= 2, `threads before ${before}, at most ${most} during the add`);
  });
