'use strict';

// No JavaScript input ends the process or poisons an index: a seeded fuzzer
// (fixtures/api_fuzz_child.js) calls every member of Index with hostile argument lists in a
// child process and checks after every few calls that each index is usable and consistent.
// A crash, a hang or a failed check fails the test with the seed and the last calls.
// QUIVER_FUZZ_CALLS sets the calls per seed and QUIVER_FUZZ_SEEDS the number of seeds (from 1)
// for a longer soak; QUIVER_FUZZ_SEED replays that one seed.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { modulePath, makeTempDir, removeTempDir, timeLimit } = require('./support');

const child = path.join(__dirname, 'fixtures', 'api_fuzz_child.js');
const calls = Number(process.env.QUIVER_FUZZ_CALLS) || 1500;
const seeds = process.env.QUIVER_FUZZ_SEED
  ? [Number(process.env.QUIVER_FUZZ_SEED)]
  : Array.from({ length: Number(process.env.QUIVER_FUZZ_SEEDS) || 4 }, (_, i) => i + 1);
// Only a safety net against a hang: a healthy run of the default size ends far sooner.
const hangLimitMs = timeLimit(Math.max(120000, calls * 200));

// Under AddressSanitizer an allocation the machine cannot serve (resize(2 ** 31)) must fail as
// it does in a plain build, so that the module can report it as an Error.
const env = { ...process.env, QUIVER_MODULE: modulePath };
if (env.ASAN_OPTIONS !== undefined) env.ASAN_OPTIONS += ':allocator_may_return_null=1';

function run(seed, dir) {
  return new Promise((resolve, reject) => {
    const fuzz = spawn(process.execPath, ['--expose-gc', child, String(seed), String(calls), dir], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let last = [];
    let pending = '';
    let errors = '';
    fuzz.stdout.on('data', (data) => {
      const lines = (pending + data).split('\n');
      pending = lines.pop();
      last = last.concat(lines).slice(-12);
    });
    fuzz.stderr.on('data', (data) => { errors = (errors + data).slice(-20000); });
    let hung = false;
    const timer = setTimeout(() => { hung = true; fuzz.kill('SIGKILL'); }, hangLimitMs);
    fuzz.on('error', reject);
    fuzz.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, hung, last: last.concat(pending ? [pending] : []).join('\n'), errors });
    });
  });
}

test('hostile calls neither end the process nor poison an index', { concurrency: 4 }, async (t) => {
  await Promise.all(seeds.map((seed) => t.test(`seed ${seed}`, async () => {
    const dir = makeTempDir(`fuzz-${seed}`);
    try {
      const { code, signal, hung, last, errors } = await run(seed, dir);
      const report = `seed ${seed}${hung ? ' hung' : ''}, exit ${code}, signal ${signal} (replay with ` +
        `QUIVER_FUZZ_SEED=${seed} QUIVER_FUZZ_CALLS=${calls}); last lines:\n${last}\n${errors}`;
      assert.deepEqual({ code, signal, hung }, { code: 0, signal: null, hung: false }, report);
      assert.match(last, new RegExp(`done ${calls} calls$`), report);
    } finally {
      removeTempDir(dir);
    }
  })));
});

// The same fuzzer in worker threads, each terminated wherever it is after a short delay.
test('terminating a worker amid hostile calls leaves the process running', async () => {
  const dir = makeTempDir('fuzz-workers');
  try {
    const workers = path.join(__dirname, 'fixtures', 'api_fuzz_workers.js');
    const result = await new Promise((resolve, reject) => {
      const fuzz = spawn(process.execPath, ['--expose-gc', workers, '1', '12', dir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      fuzz.stdout.on('data', (data) => { output += data; });
      fuzz.stderr.on('data', (data) => { output += data; });
      fuzz.on('error', reject);
      fuzz.on('close', (code, signal) => resolve({ code, signal, output }));
    });
    assert.deepEqual(result, { code: 0, signal: null, output: 'main went on after 12 terminations\n' });
  } finally {
    removeTempDir(dir);
  }
});
