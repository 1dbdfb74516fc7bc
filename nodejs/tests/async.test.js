'use strict';

// The Promise members: the same results and errors as the synchronous forms, input copied
// before they return, cancellation, progress, refusal of conflicting synchronous calls,
// instances kept alive while work is pending, a mixed stress run on one index, and ending
// the process while work is pending.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { spawn, execFileSync } = require('node:child_process');
const { quiver, modulePath, makeTempDir, removeTempDir, randomVectors, exactly, timeLimit } = require('./support');

const { Index, Space, StorageDataType } = quiver;

let dir;
test.before(() => { dir = makeTempDir('async'); });
test.after(() => removeTempDir(dir));

function newIndex(options = {}) {
  return new Index({ space: Space.Euclidean, numDimensions: 8, M: 8, efConstruction: 40, ...options });
}

// Rejects with exactly this class and message (a string, or a RegExp).
async function rejectsWith(promise, type, message) {
  assert.ok(promise instanceof Promise, 'a Promise member returns a Promise even for bad arguments');
  await assert.rejects(promise, exactly(type, message));
}

function isAbortError(error) {
  return error instanceof DOMException && error.name === 'AbortError';
}

test('the Promise members give what the synchronous forms give', async () => {
  const data = randomVectors(500, 8, 1);
  const ids = data.map((_, i) => i * 3);
  for (const storageDataType of [StorageDataType.Float32, StorageDataType.Float8, StorageDataType.E4M3]) {
    const options = { space: Space.Cosine, storageDataType };
    const sync = newIndex(options);
    const async = newIndex(options);
    // One thread each, so that both insert in the same order and build the same graph.
    assert.deepEqual(await async.addItemsAsync(data, ids, { numThreads: 1 }), sync.addItems(data, ids, 1));
    assert.deepEqual(await async.toBufferAsync(), sync.toBuffer());

    const queries = randomVectors(40, 8, 2);
    assert.deepEqual(await async.queryAsync(queries[0], 5), sync.query(queries[0], 5));
    assert.deepEqual(await async.queryAsync(queries, 5, { queryEf: 30, numThreads: 3 }),
      sync.query(queries, 5, { queryEf: 30 }));
    assert.deepEqual(await async.queryAsync(queries, 4, { filter: [0, 3, 6, 9, 12] }),
      sync.query(queries, 4, { filter: [0, 3, 6, 9, 12] }));

    const file = path.join(dir, `saved-${storageDataType}.bin`);
    await async.saveIndexAsync(file);
    assert.deepEqual(fs.readFileSync(file), sync.toBuffer());
    const loaded = await Index.loadIndexAsync(file, { numDimensions: 8 });
    assert.ok(loaded instanceof Index);
    assert.deepEqual(loaded.toBuffer(), Index.loadIndex(file).toBuffer());
    const fromBytes = await Index.fromBufferAsync(sync.toBuffer(), { storageDataType });
    assert.equal(fromBytes.toString(), Index.fromBuffer(sync.toBuffer()).toString());
  }
});

test('a large batch queryAsync gives the arrays query() gives, however it builds them', async () => {
  const index = newIndex();
  index.addItems(randomVectors(300, 8, 20));
  const huge = 2n ** 60n;
  index.addItem(randomVectors(1, 8, 21)[0], huge);
  // 7,000 x 10 values: past the size at which the package entry builds the arrays a slice at a
  // time; ids above 2^53 come back as BigInts either way.
  const queries = randomVectors(7000, 8, 22);
  const cases = [
    [10, {}],
    [10, { filter: index.ids.filter((id) => id !== huge) }],
    [12, { filter: Array.from({ length: 300 }, (_, i) => i).concat([huge]) }],
    [9, { filter: [1, 2, 3, 4, 5, 6, 7, 8, 9] }], // every row the allowed ids, fewer than asked
  ];
  for (const [k, options] of cases) {
    const expected = index.query(queries, k, { ...options, numThreads: 4 });
    const answer = await index.queryAsync(queries, k, { ...options, numThreads: 4 });
    assert.deepEqual(answer, expected);
    assert.equal(answer.neighbors.length, 7000);
    assert.ok(answer.neighbors.every((row) => Array.isArray(row)) && answer.distances.every((row) => Array.isArray(row)));
  }
});

test('input is copied before the Promise is returned', async () => {
  const index = newIndex();
  const data = randomVectors(50, 8, 3);
  const original = data.map((row) => [...row]);
  const ids = data.map((_, i) => i);
  const added = index.addItemsAsync(data, ids);
  for (const row of data) row.fill(9);
  ids.fill(0);
  assert.deepEqual(await added, original.map((_, i) => i));
  const query = [...original[7]];
  const found = index.queryAsync(query, 1);
  query.fill(-9);
  assert.deepEqual((await found).neighbors, [7]);
  assert.deepEqual(index.getVector(7), Array.from(Float32Array.from(original[7])));

  // Typed arrays too, which the synchronous members read where they lie.
  const flatValues = () => {
    const values = new Float32Array(original.length * 8);
    original.forEach((row, r) => values.set(row, r * 8));
    return values;
  };
  for (const [name, makeBatch] of [
    ['flat Float32Array', flatValues],
    ['Float32Array rows', () => original.map((row) => Float32Array.from(row))],
  ]) {
    const typed = newIndex();
    const batch = makeBatch();
    const adding = typed.addItemsAsync(batch);
    (batch instanceof Float32Array ? [batch] : batch).forEach((values) => values.fill(9));
    await adding;
    assert.deepEqual(typed.getVectors(typed.ids), index.getVectors(typed.ids), name);
    const queries = makeBatch();
    const expected = typed.query(queries, 3);
    const searching = typed.queryAsync(queries, 3);
    (queries instanceof Float32Array ? [queries] : queries).forEach((values) => values.fill(-9));
    assert.deepEqual(await searching, expected, name);
  }
});

test('argument errors reject with the synchronous errors and queue nothing', async () => {
  const index = newIndex();
  index.addItems(randomVectors(20, 8, 4));
  const cases = [
    [() => index.addItemsAsync('x'), TypeError, "addItemsAsync() missing required argument: 'vectors' (an array of arrays)"],
    [() => index.addItemsAsync([[1, 2], 3]), TypeError, "addItemsAsync() expected each element of 'vectors' to be an array"],
    [() => index.addItemsAsync([[1]], 'ids'), TypeError, /^addItemsAsync\(\) ids must be an array/],
    [() => index.addItemsAsync([[1]], [-1]), RangeError, /^addItemsAsync\(\) ids\[0\]/],
    [() => index.addItemsAsync([[1]], undefined, 4), TypeError, 'addItemsAsync() options must be an object; got a number.'],
    [() => index.addItemsAsync([[1]], undefined, { numThreads: 'x' }), TypeError, 'addItemsAsync() options.numThreads must be a number; got a string.'],
    [() => index.addItemsAsync([[1]], undefined, { onProgress: 1 }), TypeError, 'addItemsAsync() options.onProgress must be a function; got a number.'],
    [() => index.addItemsAsync([[1]], undefined, { signal: {} }), TypeError, 'addItemsAsync() options.signal must be an AbortSignal; got an object.'],
    [() => index.queryAsync(), TypeError, "queryAsync() missing required argument: 'vector' (an array or an array of arrays)"],
    [() => index.queryAsync([1], 2 ** 31), RangeError, /^queryAsync\(\) k must be an integer from 0 to 2147483647/],
    [() => index.queryAsync([[1], 2]), TypeError, 'queryAsync() expected one- or two-dimensional input data (either a single query vector or multiple query vectors)'],
    [() => index.queryAsync([1], 1, { filter: '7' }), TypeError, /^queryAsync\(\) options\.filter/],
    [() => index.saveIndexAsync(42), TypeError, "saveIndexAsync() missing required argument: 'path' (a string)"],
    [() => index.saveIndexAsync('a\0b'), TypeError, /^saveIndexAsync\(\) path must not contain a NUL byte/],
    [() => Index.loadIndexAsync(), TypeError, "loadIndexAsync() missing required argument: 'path' (a string)"],
    [() => Index.fromBufferAsync([1, 2]), TypeError, "fromBufferAsync() missing required argument: 'buffer' (a Buffer)"],
  ];
  for (const [call, type, message] of cases) {
    await rejectsWith(call(), type, message);
    // Nothing was queued: a synchronous resize, refused while an add is pending, runs.
    index.resize(index.maxElements + 1);
  }
  assert.equal(index.numElements, 20);
});

test('a getter that closes the index while the arguments are read makes a rejection, not a throw', async () => {
  const closed = 'Index.close() was called; this index can no longer be used.';
  const file = path.join(dir, 'getters.bin');
  newIndex().saveIndex(file);
  // A row whose last element closes `index` when it is read.
  const closingRow = (index) => {
    const row = [1, 2, 3, 4, 5, 6, 7, 8];
    Object.defineProperty(row, 7, { get() { index.close(); return 8; } });
    return row;
  };
  const closingOptions = (index, name, value) => ({ get [name]() { index.close(); return value; } });
  const cases = [
    ['addItemsAsync, a row', (index) => index.addItemsAsync([closingRow(index)])],
    ['addItemsAsync, numThreads', (index) => index.addItemsAsync([[1, 2, 3, 4, 5, 6, 7, 8]], undefined, closingOptions(index, 'numThreads', 1))],
    ['addItemsAsync, signal', (index) => index.addItemsAsync([[1, 2, 3, 4, 5, 6, 7, 8]], undefined, closingOptions(index, 'signal', undefined))],
    ['queryAsync, the vector', (index) => index.queryAsync(closingRow(index), 1)],
    ['queryAsync, a batch row', (index) => index.queryAsync([closingRow(index)], 1)],
    ['queryAsync, queryEf', (index) => index.queryAsync([1, 2, 3, 4, 5, 6, 7, 8], 1, closingOptions(index, 'queryEf', 5))],
    ['queryAsync, filter', (index) => index.queryAsync([1, 2, 3, 4, 5, 6, 7, 8], 1, closingOptions(index, 'filter', [1]))],
    ['saveIndexAsync, signal', (index) => index.saveIndexAsync(path.join(dir, 'never.bin'), closingOptions(index, 'signal', undefined))],
    ['toBufferAsync, signal', (index) => index.toBufferAsync(closingOptions(index, 'signal', undefined))],
  ];
  for (const [name, call] of cases) {
    const index = newIndex();
    index.addItems(randomVectors(5, 8, 30));
    let promise;
    assert.doesNotThrow(() => { promise = call(index); }, name);
    await assert.rejects(promise, exactly(Error, closed), name);
  }
  assert.equal(fs.existsSync(path.join(dir, 'never.bin')), false);
  // The loads have no index to close; a getter that throws rejects them all the same.
  const throwing = { get numDimensions() { throw new RangeError('from a getter'); } };
  for (const call of [() => Index.loadIndexAsync(file, throwing), () => Index.fromBufferAsync(fs.readFileSync(file), throwing)]) {
    let promise;
    assert.doesNotThrow(() => { promise = call(); });
    await rejectsWith(promise, RangeError, 'from a getter');
  }
});

test('failures of the work reject with the errors of the synchronous forms', async () => {
  const index = newIndex();
  index.addItems(randomVectors(10, 8, 5));
  const sameAsSync = async (asyncCall, syncCall) => {
    let expected;
    assert.throws(syncCall, (error) => { expected = error; return true; });
    await rejectsWith(asyncCall(), Object.getPrototypeOf(expected).constructor, expected.message);
  };
  await sameAsSync(() => index.addItemsAsync([[1, 2, 3]]), () => index.addItems([[1, 2, 3]]));
  await sameAsSync(() => index.addItemsAsync([[1, 2, 3, 4, 5, 6, 7, NaN]]), () => index.addItems([[1, 2, 3, 4, 5, 6, 7, NaN]]));
  await sameAsSync(() => index.queryAsync(randomVectors(1, 8, 6)[0], 11), () => index.query(randomVectors(1, 8, 6)[0], 11));
  await sameAsSync(() => index.queryAsync(randomVectors(3, 8, 6), 11), () => index.query(randomVectors(3, 8, 6), 11));
  await sameAsSync(() => index.saveIndexAsync(path.join(dir, 'missing', 'x.bin')), () => index.saveIndex(path.join(dir, 'missing', 'x.bin')));
  const file = path.join(dir, 'ten.bin');
  index.saveIndex(file);
  const body = index.toBuffer().subarray(19);
  await sameAsSync(() => Index.loadIndexAsync(file, { numDimensions: 4 }), () => Index.loadIndex(file, { numDimensions: 4 }));
  await sameAsSync(() => Index.loadIndexAsync(path.join(dir, 'none.bin')), () => Index.loadIndex(path.join(dir, 'none.bin')));
  await sameAsSync(() => Index.fromBufferAsync(body), () => Index.fromBuffer(body));
  await sameAsSync(() => Index.fromBufferAsync(body, { numDimensions: 8, storageDataType: 8 }),
    () => Index.fromBuffer(body, { numDimensions: 8, storageDataType: 8 }));
  await sameAsSync(() => Index.fromBufferAsync(body, { numDimensions: -3 }), () => Index.fromBuffer(body, { numDimensions: -3 }));
  assert.equal(index.numElements, 10);
});

test('the Promise loads and saves take regular files only, refused before anything waits', async () => {
  const index = newIndex();
  index.addItems(randomVectors(10, 8, 31));
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  for (const [file, kind] of [[fifo, 'FIFO'], ['/dev/null', 'character device']]) {
    await rejectsWith(Index.loadIndexAsync(file), Error, `Failed to open file for reading: ${file} is a ${kind}, not a regular file.`);
    await rejectsWith(index.saveIndexAsync(file), Error, `Failed to open file for writing: ${file} is a ${kind}, not a regular file.`);
  }
  // The synchronous save still writes a device in place; regular files work as ever.
  index.saveIndex('/dev/null');
  const file = path.join(dir, 'regular.bin');
  await index.saveIndexAsync(file);
  assert.equal((await Index.loadIndexAsync(file)).numElements, 10);
});

test('an aborted signal rejects with an AbortError', async (t) => {
  await t.test('already aborted: at once, with nothing done or queued', async () => {
    const index = newIndex();
    const reason = new Error('no longer wanted');
    const signal = AbortSignal.abort(reason);
    const calls = [
      ['addItemsAsync()', () => index.addItemsAsync([[1, 2, 3, 4, 5, 6, 7, 8]], undefined, { signal })],
      ['queryAsync()', () => index.queryAsync([1, 2, 3, 4, 5, 6, 7, 8], 1, { signal })],
      ['saveIndexAsync()', () => index.saveIndexAsync(path.join(dir, 'aborted.bin'), { signal })],
      ['toBufferAsync()', () => index.toBufferAsync({ signal })],
      ['fromBufferAsync()', () => Index.fromBufferAsync(index.toBuffer(), { signal })],
    ];
    for (const [member, call] of calls) {
      const promise = call();
      index.resize(index.maxElements + 1); // nothing pending
      await assert.rejects(promise, (error) => {
        assert.ok(isAbortError(error), String(error));
        assert.equal(error.message, `${member} was aborted before it started.`);
        assert.equal(error.cause, reason);
        return true;
      });
    }
    assert.equal(index.numElements, 0);
    assert.equal(fs.existsSync(path.join(dir, 'aborted.bin')), false);
  });

  await t.test('mid-way: a batch add keeps the rows it inserted and says how many', async () => {
    const index = newIndex();
    const data = randomVectors(60000, 8, 7);
    const ids = data.map((_, i) => i);
    const controller = new AbortController();
    const promise = index.addItemsAsync(data, ids, {
      numThreads: 2,
      signal: controller.signal,
      onProgress: (done) => { if (done > 0) controller.abort(); },
    });
    let inserted;
    await assert.rejects(promise, (error) => {
      assert.ok(isAbortError(error), String(error));
      const match = /^addItemsAsync\(\) was aborted after inserting (\d+) of 60000 vectors\.$/.exec(error.message);
      assert.ok(match, error.message);
      inserted = Number(match[1]);
      return true;
    });
    assert.ok(inserted > 0 && inserted < 60000, String(inserted));
    assert.equal(index.numElements, inserted);
    for (const id of index.ids.slice(0, 200)) {
      assert.deepEqual(index.getVector(id), Array.from(Float32Array.from(data[id])));
    }
    // The index goes on: the rest can be added, and everything is found.
    const rest = ids.filter((id) => !index.has(id));
    await index.addItemsAsync(rest.map((id) => data[id]), rest);
    assert.equal(index.numElements, 60000);
  });

  await t.test('mid-way: a batch query stops between queries', async () => {
    const index = newIndex();
    index.addItems(randomVectors(2000, 8, 8));
    const controller = new AbortController();
    const promise = index.queryAsync(randomVectors(50000, 8, 9), 10, { numThreads: 1, signal: controller.signal });
    controller.abort();
    await assert.rejects(promise, (error) => isAbortError(error) &&
      /^queryAsync\(\) was aborted after \d+ of 50000 queries\.$/.test(error.message));
    // An abort after the work settled changes nothing.
    const later = new AbortController();
    const result = await index.queryAsync(randomVectors(3, 8, 10), 2, { signal: later.signal });
    later.abort();
    assert.equal(result.neighbors.length, 3);
  });

  await t.test('a signal that keeps its listeners: calling them after the call settled does nothing', async () => {
    // Hand-written signals whose removeEventListener cannot remove what they were given: one
    // wraps `once` listeners (as polyfills do), one ignores removal.
    const signals = {
      'wraps once listeners': (kept) => ({
        aborted: false,
        addEventListener(type, listener, options) { kept.push(options && options.once ? (event) => listener(event) : listener); },
        removeEventListener() {},
      }),
      'ignores removal': (kept) => ({
        aborted: false,
        addEventListener(type, listener) { kept.push(listener); },
        removeEventListener() {},
      }),
    };
    const index = newIndex();
    index.addItems(randomVectors(50, 8, 40));
    const bytes = index.toBuffer();
    const members = [
      (signal) => index.addItemsAsync(randomVectors(20, 8, 41), undefined, { signal }),
      (signal) => index.queryAsync(randomVectors(20, 8, 42), 1, { signal }),
      (signal) => index.queryAsync(randomVectors(1, 8, 43)[0], 1, { signal }),
      (signal) => index.saveIndexAsync(path.join(dir, 'kept.bin'), { signal }),
      (signal) => index.toBufferAsync({ signal }),
      (signal) => Index.fromBufferAsync(bytes, { signal }),
      (signal) => Index.loadIndexAsync(path.join(dir, 'kept.bin'), { signal }),
    ];
    for (const [name, makeSignal] of Object.entries(signals)) {
      const kept = [];
      for (const call of members) await call(makeSignal(kept));
      assert.equal(kept.length, members.length, name);
      // Later calls without any signal are not stopped by the listeners of settled ones,
      // whose jobs are freed by now.
      const before = index.numElements;
      const adding = index.addItemsAsync(randomVectors(20000, 8, 44), undefined, { numThreads: 2 });
      const querying = index.queryAsync(randomVectors(5000, 8, 45), 1);
      for (const listener of kept) listener({ type: 'abort' });
      assert.equal((await adding).length, 20000, name);
      assert.equal((await querying).neighbors.length, 5000, name);
      assert.equal(index.numElements, before + 20000, name);
    }
  });
});

test('onProgress reports rising counts on the JavaScript thread and the total at the end', async () => {
  const index = newIndex();
  const calls = [];
  let settled = false;
  const ids = await index.addItemsAsync(randomVectors(40000, 8, 11), undefined, {
    numThreads: 2,
    onProgress: (done, total) => { calls.push([done, total, settled]); },
  });
  settled = true;
  assert.equal(ids.length, 40000);
  assert.ok(calls.length >= 1);
  assert.deepEqual(calls[calls.length - 1], [40000, 40000, false]);
  for (let i = 1; i < calls.length; i += 1) assert.ok(calls[i][0] >= calls[i - 1][0]);
});

test('synchronous members that conflict with pending work are refused, the others run', async () => {
  const index = newIndex();
  index.addItems(randomVectors(100, 8, 13), Array.from({ length: 100 }, (_, i) => i));
  const refused = (member, pending) =>
    exactly(Error, `${member} is refused while ${pending} on this index is pending; await it first.`);

  const adding = index.addItemsAsync(randomVectors(20000, 8, 14), Array.from({ length: 20000 }, (_, i) => 100000 + i),
    { numThreads: 2 });
  const whileAdding = 'an addItemsAsync()';
  assert.throws(() => index.resize(100000), refused('resize()', whileAdding));
  assert.throws(() => { index.maxElements = 100000; }, refused('setting maxElements', whileAdding));
  assert.throws(() => index.saveIndex(path.join(dir, 'refused.bin')), refused('saveIndex()', whileAdding));
  assert.throws(() => index.toBuffer(), refused('toBuffer()', whileAdding));
  // Arguments are checked before any refusal.
  const argumentErrors = [
    [() => index.resize(), "resize() missing required argument: 'newSize' (a number)"],
    [() => { index.maxElements = '100000'; }, 'maxElements must be set to a number'],
    [() => index.saveIndex(42), "saveIndex() missing required argument: 'path' (a string)"],
  ];
  for (const [call, message] of argumentErrors) assert.throws(call, exactly(TypeError, message));
  assert.throws(() => index.resize(-1), RangeError);
  // Adds, queries, marks and reads run beside it.
  index.addItem(randomVectors(1, 8, 15)[0], 5000);
  index.markDeleted(5000);
  assert.equal(index.query(randomVectors(1, 8, 16)[0], 3).neighbors.length, 3);
  assert.equal(index.has(5000), true);
  await adding;

  const saving = index.toBufferAsync();
  const whileSaving = 'a saveIndexAsync() or toBufferAsync()';
  assert.throws(() => index.addItem([1, 2, 3, 4, 5, 6, 7, 8]), refused('addItem()', whileSaving));
  assert.throws(() => index.addItems([[1, 2, 3, 4, 5, 6, 7, 8]]), refused('addItems()', whileSaving));
  assert.throws(() => index.markDeleted(1), refused('markDeleted()', whileSaving));
  assert.throws(() => index.unmarkDeleted(5000), refused('unmarkDeleted()', whileSaving));
  assert.throws(() => index.resize(100000), refused('resize()', whileSaving));
  for (const [call, message] of [
    [() => index.addItem('x'), "addItem() missing required argument: 'vector' (an array)"],
    [() => index.addItems(), "addItems() missing required argument: 'vectors' (an array of arrays)"],
    [() => index.markDeleted('1'), "markDeleted() missing required argument: 'id' (a number)"],
    [() => index.unmarkDeleted(), "unmarkDeleted() missing required argument: 'id' (a number)"],
  ]) {
    assert.throws(call, exactly(TypeError, message));
  }
  assert.equal(index.query([1, 2, 3, 4, 5, 6, 7, 8], 2).neighbors.length, 2);
  assert.ok(index.toBuffer().length > 0); // saves run beside saves
  // Promise members wait for each other instead: this add runs once the save is done.
  const [bytes, added] = await Promise.all([saving, index.addItemsAsync([[1, 2, 3, 4, 5, 6, 7, 8]], [7000])]);
  assert.equal(Index.fromBuffer(bytes).numElements, 20101);
  assert.deepEqual(added, [7000]);
  index.resize(index.numElements); // nothing pending any more
});

test('an instance stays alive while its work is pending, with no reference left', async () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const start = () => {
    const index = newIndex();
    index.addItems(randomVectors(100, 8, 17));
    return [index.addItemsAsync(randomVectors(20000, 8, 18), undefined, { numThreads: 2 }),
      index.queryAsync(randomVectors(2000, 8, 19), 2)];
  };
  const pending = start();
  for (let i = 0; i < 5; i += 1) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  const [ids, found] = await Promise.all(pending);
  assert.equal(ids.length, 20000);
  assert.equal(found.neighbors.length, 2000);
});

test('stress: synchronous and Promise calls mixed on one index keep it sound and counted', async () => {
  const index = newIndex({ maxElements: 10 });
  const batches = 8;
  const perBatch = 1500;
  const vectorOf = new Map();
  const addBatch = (b) => {
    const data = randomVectors(perBatch, 8, 100 + b);
    const ids = data.map((_, i) => b * perBatch + i);
    ids.forEach((id, i) => vectorOf.set(id, data[i]));
    return [data, ids];
  };
  const deleted = new Set();
  const work = [];
  let refusals = 0;
  const refusedOrRun = (call) => {
    try {
      call();
    } catch (error) {
      assert.match(error.message, / is refused while .* on this index is pending; await it first\.$/);
      refusals += 1;
    }
  };
  const snapshots = [];
  for (let b = 0; b < batches; b += 1) {
    const [data, ids] = addBatch(b);
    if (b % 2 === 0) {
      work.push(index.addItemsAsync(data, ids, { numThreads: 2 }));
    } else {
      refusedOrRun(() => index.addItems(data, ids, 2));
      if (!index.has(ids[0])) work.push(index.addItemsAsync(data, ids, { numThreads: 2 }));
    }
    work.push(index.queryAsync(randomVectors(200, 8, 200 + b), 1, { numThreads: 2 }).catch((error) => {
      assert.match(error.message, /^Fewer than expected results/); // an empty index
    }));
    work.push(index.toBufferAsync().then((bytes) => snapshots.push(bytes)));
    refusedOrRun(() => index.resize(index.maxElements + 10));
    refusedOrRun(() => snapshots.push(index.toBuffer()));
    for (const id of index.ids.slice(0, 20)) {
      if (deleted.has(id)) continue;
      try {
        index.markDeleted(id);
        deleted.add(id);
      } catch (error) {
        assert.match(error.message, / is refused while /);
        refusals += 1;
      }
    }
    if (index.numElements > 0) index.query(randomVectors(1, 8, 300 + b)[0], 1);
    await new Promise((resolve) => setImmediate(resolve));
  }
  await Promise.all(work);

  const total = batches * perBatch;
  assert.equal(index.numElements, total);
  assert.equal(index.length, total);
  assert.deepEqual(new Set(index.ids), new Set(vectorOf.keys()));
  assert.ok(index.maxElements >= total);
  // Deleted ids never come back; every live id finds itself.
  const live = [...vectorOf.keys()].filter((id) => !deleted.has(id));
  index.ef = 64;
  const { neighbors } = index.query(live.map((id) => vectorOf.get(id)), 1, { numThreads: 4 });
  let self = 0;
  neighbors.forEach(([first], i) => {
    assert.ok(!deleted.has(first), `deleted id ${first} returned`);
    if (first === live[i]) self += 1;
  });
  assert.ok(self >= 0.98 * live.length, `${self} of ${live.length}`);
  // Every save is a whole index of some moment.
  for (const bytes of snapshots) {
    const loaded = Index.fromBuffer(bytes);
    assert.ok(loaded.numElements <= total);
    for (const id of loaded.ids) assert.ok(vectorOf.has(id));
  }
  assert.ok(snapshots.length >= batches);
  assert.ok(refusals >= 0);
});

// Ending the process while Promise work is pending on the main thread, in a child process.
function runChild(ending) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'async_exit_child.js'), ending], {
      env: { ...process.env, QUIVER_MODULE: modulePath },
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: timeLimit(120000),
    });
    let output = '';
    child.stdout.on('data', (data) => { output += data; });
    child.stderr.on('data', (data) => { output += data; });
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, output }));
  });
}

test('the process ends while Promise work is pending: by process.exit, or once it settled', async () => {
  assert.deepEqual(await runChild('exit'), { code: 5, signal: null, output: '' });
  assert.deepEqual(await runChild('settle'), { code: 0, signal: null, output: 'settled: 30000 ids, true\n' });
});

test('an onProgress that throws is an uncaught exception; the add still completes', async () => {
  assert.deepEqual(await runChild('throwing progress'), {
    code: 0, signal: null, output: 'uncaught: from onProgress\nsettled: 30000 ids\n',
  });
});
