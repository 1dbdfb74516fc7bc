'use strict';

// The examples and the README's code run as a user would run them, at small sizes: each must
// finish without an error and print what it says it shows.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeTempDir, removeTempDir, timeLimit } = require('./support');

const root = path.resolve(__dirname, '..', '..');
// The examples load the package by its name, not another build of the module.
const skip = process.env.QUIVER_MODULE ? 'QUIVER_MODULE names another build of the module' : false;

function run(args, options = {}) {
  const result = spawnSync(process.execPath, args, { cwd: root, encoding: 'utf8', timeout: timeLimit(120000), ...options });
  assert.equal(result.status, 0, `${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

test('examples/demo.js measures recall and shows what deleting an id does', { skip }, () => {
  const output = run(['examples/demo.js', '--vectors', '3000', '--queries', '50']);
  const recall = Number(/recall@10 at ef \d+: ([\d.]+)/.exec(output)?.[1]);
  assert.ok(recall >= 0.9, output);
  assert.match(output, /added 3000 vectors/);
  assert.match(output, /after markDeleted\(7\): isDeleted\(7\) is true, 2999 of 3000 ids are live, and the vector of 7 now finds (?!7\b)\d+/);
});

test('examples/server.js answers searches over HTTP while it loads, then exits', { skip }, () => {
  const output = run(['examples/server.js', '--rows', '4000', '--port', '0', '--self-check']);
  assert.match(output, /answered \d+ searches while loading 4000 rows/);
  assert.match(output, /after the load, (4[5-9]|50) of 50 stored rows find themselves first/);
  assert.match(output, /a vector of the wrong length: 400 "vector" must be an array of 384 numbers/);
});

test('examples/retrieval.js finds documents by meaning, within filters, after a save and load', { skip }, (t) => {
  const dir = makeTempDir('retrieval');
  t.after(() => removeTempDir(dir));
  const output = run(['examples/retrieval.js', dir]);
  const answers = output.split(/^(?=")/m);
  const firstOf = (question) => {
    const answer = answers.find((block) => block.startsWith(`"${question}"`));
    return answer && /^\s+(\d+)/m.exec(answer.split('\n')[1])?.[1];
  };
  assert.equal(firstOf('how often should I feed my sourdough starter'), '1000');
  assert.equal(firstOf('keep the soil from drying out in summer'), '1009');
  assert.match(output, /"riding in wet weather" among 5 documents:\n(\s+10(1[0-4]) .*\[cycling, \d+\].*\n){3}/);
  // Asked for 5 among 2 allowed: both, and no more.
  assert.match(output, /"sourdough bread" among 2 documents:\n( {2}100[01] .*\n){2}(?! )/);
  assert.match(output, /after removing 1001, the nearest document to "sourdough loaf cold proof" is (?!1001)\d+/);
  for (const file of ['documents.json', 'embeddings.f32', 'documents.qvr']) assert.ok(fs.existsSync(path.join(dir, file)));
});

// Every ```js block of the README, in a project whose node_modules holds this package.
test('the code blocks of the README run', { skip }, (t) => {
  const dir = makeTempDir('readme');
  t.after(() => removeTempDir(dir));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'quiver-node'), 'junction');
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);
  assert.ok(blocks.length >= 3, 'the README has code blocks');
  blocks.forEach((code, number) => {
    const file = path.join(dir, `block${number}.${/^import /m.test(code) ? 'mjs' : 'cjs'}`);
    fs.writeFileSync(file, code);
    run([file], { cwd: dir });
  });
});
