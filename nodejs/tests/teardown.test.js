'use strict';

// Ending a worker thread, or the whole process, while the worker is inside a Quiver call
// ends only what was asked to end: never the process by an abort. Each case runs in a child
// process (fixtures/teardown_child.js) whose exit is checked.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { modulePath, timeLimit } = require('./support');

const child = path.join(__dirname, 'fixtures', 'teardown_child.js');

function run(name, ending) {
  return new Promise((resolve, reject) => {
    const process_ = spawn(process.execPath, [child, name, ending], {
      env: { ...process.env, QUIVER_MODULE: modulePath },
      stdio: ['ignore', 'pipe', 'pipe'],
      // Far longer than any case needs once the call is stopped, far shorter than the long
      // calls would run.
      timeout: timeLimit(60000),
    });
    let output = '';
    process_.stdout.on('data', (data) => { output += data; });
    process_.stderr.on('data', (data) => { output += data; });
    process_.on('error', reject);
    process_.on('close', (code, signal) => resolve({ code, signal, output }));
  });
}

const calls = [
  'long native add',
  'ids getter loop',
  'batch queries',
  'toBuffer',
  'pending Promise work',
  'one long synchronous add',
  'one long synchronous add on threads',
  'one long synchronous batch query',
  'loadIndexAsync of a FIFO without a writer',
  'saveIndexAsync to a FIFO without a reader',
  'slow getter in a vector',
  'slow getter in a batch query row',
  'slow getter in an id list',
  'slow getter in the constructor options',
  'slow getter in the load options',
];

// The children run a few at a time; each case ends on its own.
test('terminating a worker inside a call leaves the main thread running', { concurrency: 4 }, async (t) => {
  await Promise.all(calls.map((name) => t.test(name, async () => {
    const { code, signal, output } = await run(name, 'terminate');
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, output);
    assert.match(output, /^main went on: 2\n$/);
  })));
});

test('process.exit() while a worker is inside a call exits with its code', { concurrency: 2 }, async (t) => {
  await Promise.all(['long native add', 'slow getter in a vector', 'pending Promise work',
    'one long synchronous add on threads', 'one long synchronous batch query',
    'loadIndexAsync of a FIFO without a writer'].map((name) => t.test(name, async () => {
    const { code, signal, output } = await run(name, 'exit');
    assert.deepEqual({ code, signal, output }, { code: 7, signal: null, output: '' });
  })));
});
