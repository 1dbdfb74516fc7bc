'use strict';

// Shared by the test files: the module under test and per-file temporary directories.
// QUIVER_MODULE names another build of the module (a path to a .node file or to a
// directory with an index.js); by default the package at the repository root is used.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const modulePath = process.env.QUIVER_MODULE
  ? path.resolve(process.env.QUIVER_MODULE)
  : path.resolve(__dirname, '..', '..');

const quiver = require(modulePath);

// A time limit of a child process that a test starts, stretched QUIVER_TEST_SLOWDOWN times
// where everything runs that much slower (a module tested on an emulated processor).
const slowdown = Math.max(1, Number(process.env.QUIVER_TEST_SLOWDOWN) || 1);
function timeLimit(ms) {
  return ms * slowdown;
}

// A new temporary directory for one test file; remove it with removeTempDir in after().
function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quiver-${prefix}-`));
}

function removeTempDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

// A deterministic generator of vectors in [-1, 1), so that tests need no fixtures.
function makeRandom(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return (state / 2 ** 31) - 1;
  };
}

function randomVectors(count, dimensions, seed) {
  const next = makeRandom(seed);
  return Array.from({ length: count }, () => Array.from({ length: dimensions }, next));
}

// Matches an exception of exactly the class `type` (TypeError is not an Error here) with
// the message `message` (a string for an exact match, or a RegExp).
function exactly(type, message) {
  return (error) => {
    if (Object.getPrototypeOf(error) !== type.prototype) {
      throw new Error(`expected a ${type.name}, got ${error && error.constructor && error.constructor.name}: ${error && error.message}`);
    }
    if (typeof message === 'string' ? error.message !== message : !message.test(error.message)) {
      throw new Error(`expected the message ${JSON.stringify(String(message))}, got ${JSON.stringify(error.message)}`);
    }
    return true;
  };
}

module.exports = { quiver, modulePath, makeTempDir, removeTempDir, randomVectors, exactly, timeLimit };
