'use strict';

const path = require('node:path');
const { isProxy } = require('node:util').types;

// The package's CommonJS entry: the native module, given the JavaScript fast paths below. The
// module is the one built from source at install time (build/Release) when there is one, else
// the one prebuilt for this platform, architecture and C library (prebuilds/), which the
// install step has loaded once before it chose it over the source build.
function loadNative() {
  const findModule = require('node-gyp-build').resolve;
  let file;
  try {
    file = findModule(__dirname);
  } catch (error) {
    const missing = new Error(
      `quiver-node: no native module was found: none is prebuilt for ${process.platform}-${process.arch}, ` +
        'and build/Release/quiver-node.node is missing, so its build did not run (for example an install ' +
        'with --ignore-scripts) or failed. Build it with `npm rebuild quiver-node`, which needs CMake and ' +
        'a C++17 compiler.', { cause: error });
    missing.code = 'QUIVER_NATIVE_MODULE_MISSING';
    throw missing;
  }
  try {
    return require(file);
  } catch (error) {
    if (path.basename(path.dirname(path.dirname(file))) !== 'prebuilds') throw error;
    const unloadable = new Error(
      `quiver-node: the prebuilt module ${path.relative(__dirname, file)} does not load here ` +
        `(${error.message}). Build the module from source with \`npm rebuild quiver-node ` +
        '--build-from-source`, which needs CMake and a C++17 compiler.', { cause: error });
    unloadable.code = 'QUIVER_PREBUILT_MODULE_UNLOADABLE';
    throw unloadable;
  }
}

// The fast paths copy arrays of numbers to and from typed arrays, in JavaScript, where an
// element costs about a nanosecond instead of the Node-API calls the native module needs
// for each one. A reader answers undefined for anything but exactly the shape it expects (a
// hole, a non-number, a row of another length, a row that is not an array, ...): the native
// module then reads the input itself and raises its own error, so results and errors are
// those of the native module alone. Nothing here keeps a reference to what it reads.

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

// Runs read(input, size, first) with the buffer's state restored afterwards, however it ends.
function withScratchRestored(read, input, size, first) {
  const inUse = scratchInUse;
  try {
    return read(input, size, first);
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

// Rows first, first + 1, ... of `rows`, each an array of `columns` numbers, one after another
// in one Float32Array: as many rows as fit the reused buffer (at least one), so that a batch
// is read a cache-sized chunk at a time; no values once no row is left; undefined when a row
// is not such an array.
function readNumberRows(rows, columns, first) {
  const count = Math.min(rows.length - first, Math.max(1, Math.floor(kMaxScratchValues / columns)));
  if (!(count > 0)) return allocate(0);
  const out = allocate(count * columns);
  if (out === undefined) return undefined;
  for (let r = 0; r < count; r++) {
    const row = rows[first + r];
    // The module does not take a proxy for an array (Array.isArray does).
    if (!Array.isArray(row) || isProxy(row) || row.length !== columns) return undefined;
    if (!copyNumbers(row, columns, out, r * columns)) return undefined;
  }
  return out;
}

const readVector = (array, length) => withScratchRestored(readNumbers, array, length);
const readRows = (rows, columns, first) => withScratchRestored(readNumberRows, rows, columns, first);

// A filter's ids are copied into a buffer that the next filter reuses (allocating and
// clearing a large typed array costs more than copying into it), held through a WeakRef so that
// the copy of one large filter is not kept for good. A read takes it out while it fills it:
// a getter that calls in again gets a buffer of its own. The native module reads the copy
// before any other JavaScript runs.
let spareIds = null;

function takeIdBuffer(length) {
  const spare = spareIds === null ? undefined : spareIds.deref();
  spareIds = null;
  return spare !== undefined && spare.length >= length ? spare : new Float64Array(length);
}

// The first `count` values of `buffer`, which the next filter may reuse.
function keepIdBuffer(buffer, count) {
  spareIds = new WeakRef(buffer);
  return buffer.subarray(0, count);
}

// The values of an array or a Set (a filter's ids) as a Float64Array, or undefined when one
// is not a number.
function numbersAsFloat64Array(list) {
  if (Array.isArray(list)) {
    // Every element is checked before room is made for them (a sparse array of length
    // 2^32 - 1 holds no numbers); then one builtin copy converts them all, faster than a loop
    // that checks and copies at once. So an element behind a getter is read twice, and the
    // filter holds what the second reading gave (the module checks every id it receives).
    const length = list.length;
    for (let i = 0; i < length; i++) if (typeof list[i] !== 'number') return undefined;
    if (list.length !== length) return undefined;
    const numbers = takeIdBuffer(length);
    numbers.set(list);
    return keepIdBuffer(numbers, length);
  }
  // `size` only hints at the room needed, up to 2^20 values (8 MB): a Set subclass may report
  // any size. The copy holds exactly the values read, growing past the hint as they come.
  const hint = list.size;
  let numbers = takeIdBuffer(hint >= 0 && hint <= 1048576 ? hint : 1048576);
  let count = 0;
  for (const value of list) {
    if (typeof value !== 'number') return undefined;
    if (count === numbers.length) {
      const grown = new Float64Array(Math.max(16, 2 * count));
      grown.set(numbers);
      numbers = grown;
    }
    numbers[count++] = value;
  }
  return keepIdBuffer(numbers, count);
}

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

// The `rows` x `columns` ids and distances of a settled batch queryAsync() as arrays of arrays,
// in a Promise: built a slice of rows at a time with the event loop free in between, since
// the whole of a large batch (100,000 x 10) would hold it for tens of milliseconds.
const kValuesPerSlice = 1 << 16;

function toArraysInSlices(ids, distances, count, columns) {
  return new Promise((resolve, reject) => {
    const neighbors = new Array(count);
    const distanceRows = new Array(count);
    const rowsPerSlice = Math.max(1, Math.floor(kValuesPerSlice / columns));
    let r = 0;
    const slice = () => {
      try {
        const end = Math.min(count, r + rowsPerSlice);
        for (; r < end; r++) {
          const offset = r * columns;
          const idRow = new Array(columns);
          const distanceRow = new Array(columns);
          for (let c = 0; c < columns; c++) {
            idRow[c] = ids[offset + c];
            distanceRow[c] = distances[offset + c];
          }
          neighbors[r] = idRow;
          distanceRows[r] = distanceRow;
        }
      } catch (error) {
        reject(error); // out of memory
        return;
      }
      if (r < count) setImmediate(slice);
      else resolve({ neighbors, distances: distanceRows });
    };
    slice();
  });
}

const native = loadNative();
const installFastPaths = Symbol.for('quiver-node.installFastPaths');
if (typeof native[installFastPaths] === 'function') {
  native[installFastPaths]({ readVector, readRows, numbersAsFloat64Array, toArrays, toArraysInSlices });
  delete native[installFastPaths];
}

module.exports = native;
