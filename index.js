'use strict';

const { isProxy } = require('node:util').types;

// The package's CommonJS entry: the native module built at install time, given the
// JavaScript fast paths below.
function loadNative() {
  try {
    return require('./build/Release/quiver-node.node');
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND' || !String(error.message).includes('quiver-node.node')) {
      throw error;
    }
    const missing = new Error(
      'quiver-node: the native module build/Release/quiver-node.node is missing, so its build did not ' +
        'run (for example an install with --ignore-scripts) or failed. Build it with `npm rebuild ' +
        'quiver-node`, which needs CMake and a C++17 compiler.');
    missing.code = 'QUIVER_NATIVE_MODULE_MISSING';
    throw missing;
  }
}

// The fast paths copy arrays of numbers to and from typed arrays, in JavaScript, where an
// element costs about a nanosecond instead of the Node-API calls the native module needs
// for each one. A reader answers undefined for anything but exactly the shape it expects (a
// hole, a non-number, a row of another length, a row that is not an array, ...): the native
// module then reads the input itself and raises its own error, so results and errors are
// those of the native module alone. Nothing here keeps a reference to what it reads.

// Values allocated up front for a batch; a batch that really has more rows grows the buffer.
// An array's length promises nothing: a sparse array may claim 2^32 - 1 rows and hold none.
const kMaxUpFrontValues = 1 << 24;
// Allocating a typed array costs about a microsecond, more than reading a vector, so vectors
// and small batches are read into one reused buffer (the native module copies them out
// before any other JavaScript runs). A getter inside a read may call in again: the inner read
// then gets a buffer of its own.
const kMaxScratchValues = 1 << 16;
let scratch = new Float32Array(256);
let scratchInUse = false;

function allocate(length) {
  if (length <= kMaxScratchValues && !scratchInUse) {
    if (scratch.length < length) scratch = new Float32Array(Math.max(length, 2 * scratch.length));
    scratchInUse = true;
    return scratch.subarray(0, length);
  }
  try {
    return new Float32Array(length);
  } catch {
    return undefined; // more than can be allocated: let the native module answer
  }
}

// Runs read(input, size) with the buffer's state restored afterwards, however it ends.
function reading(read, input, size) {
  const inUse = scratchInUse;
  try {
    return read(input, size);
  } finally {
    scratchInUse = inUse;
  }
}

// Copies the `length` numbers of `array` to out[offset...]; false if they are not that.
function copyNumbers(array, length, out, offset) {
  for (let i = 0; i < length; i++) {
    const value = array[i];
    // A getter may have changed the length; the native module reads it before every element.
    if (typeof value !== 'number' || array.length !== length) return false;
    out[offset + i] = value;
  }
  return true;
}

// The `length` numbers of `array` as a Float32Array, or undefined.
function readNumbers(array, length) {
  if (array.length !== length) return undefined;
  const out = allocate(length);
  return out !== undefined && copyNumbers(array, length, out, 0) ? out : undefined;
}

// The rows of `rows`, each an array of `columns` numbers, one after another in one
// Float32Array, or undefined.
function readNumberRows(rows, columns) {
  const count = rows.length;
  if (count === 0) return undefined;
  let out = allocate(Math.min(count, Math.max(1, Math.floor(kMaxUpFrontValues / columns))) * columns);
  let filled = 0;
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r];
    // The module does not take a proxy for an array (Array.isArray does).
    if (!Array.isArray(row) || isProxy(row) || row.length !== columns || out === undefined) {
      return undefined;
    }
    if (filled + columns > out.length) {
      // Only a length that grew during the read gets here with the reused buffer.
      const bigger = allocate(Math.min(rows.length, 2 * (out.length / columns)) * columns);
      if (bigger === undefined || bigger.buffer === out.buffer) return undefined;
      bigger.set(out);
      out = bigger;
    }
    if (!copyNumbers(row, columns, out, filled)) return undefined;
    filled += columns;
  }
  return filled === out.length ? out : out.subarray(0, filled);
}

const readVector = (array, length) => reading(readNumbers, array, length);
const readRows = (rows, columns) => reading(readNumberRows, rows, columns);

// `count` new arrays of `columns` numbers each, taken from `values` one row after another.
function toArrays(values, count, columns) {
  const rows = new Array(count);
  for (let r = 0; r < count; r++) {
    const row = new Array(columns);
    const offset = r * columns;
    for (let c = 0; c < columns; c++) row[c] = values[offset + c];
    rows[r] = row;
  }
  return rows;
}

const native = loadNative();
const installFastPaths = Symbol.for('quiver-node.installFastPaths');
if (typeof native[installFastPaths] === 'function') {
  native[installFastPaths]({ readVector, readRows, toArrays });
  delete native[installFastPaths];
}

module.exports = native;
