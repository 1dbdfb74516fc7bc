'use strict';

// Saving to and loading from files and Buffers, with and without the header.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { quiver, exactly, makeTempDir, removeTempDir, randomVectors } = require('./support');

const { Index, Space, StorageDataType } = quiver;

const HEADER_SIZE = 19;
const NO_FILE_METADATA = 'Index file has no metadata. Please provide space, numDimensions, and storageDataType options.';
const NO_BUFFER_METADATA = 'Index buffer has no metadata. Please provide space, numDimensions, and storageDataType options.';

let dir;
test.before(() => { dir = makeTempDir('persistence'); });
test.after(() => removeTempDir(dir));

const sortNumbers = (values) => [...values].sort((a, b) => a - b);

function buildIndex(options, count = 30, seed = 5) {
  const index = new Index(options);
  index.addItems(randomVectors(count, options.numDimensions, seed), Array.from({ length: count }, (_, i) => 1000 + i));
  index.markDeleted(1003);
  index.ef = 50;
  return index;
}

// Everything a saved index keeps, read through the public members.
function describe(index) {
  const live = sortNumbers(index.ids).filter((id) => id !== 1003);
  const probe = randomVectors(3, index.numDimensions, 99);
  return {
    text: index.toString(),
    space: index.space,
    numDimensions: index.numDimensions,
    storageDataType: index.storageDataType,
    numElements: index.numElements,
    maxElements: index.maxElements,
    M: index.M,
    efConstruction: index.efConstruction,
    length: index.length,
    ids: sortNumbers(index.ids),
    deletedStillKnown: index.has(1003),
    vectors: index.getVectors(live),
    results: index.query(probe, 5, 1, 100),
  };
}

for (const [spaceName, space] of Object.entries(Space)) {
  for (const [storageName, storageDataType] of Object.entries(StorageDataType)) {
    test(`toBuffer and fromBuffer round trip: ${spaceName} x ${storageName}`, () => {
      const index = buildIndex({ space, numDimensions: 5, storageDataType, M: 8, efConstruction: 40 });
      const bytes = index.toBuffer();
      assert.ok(Buffer.isBuffer(bytes));
      assert.equal(bytes.subarray(0, 4).toString('latin1'), 'QUIV');
      assert.deepEqual([bytes.readInt32LE(4), bytes.readInt32LE(8), bytes[12], bytes[13]], [1, 5, space, storageDataType]);
      assert.equal(bytes[18], space === Space.InnerProduct ? 1 : 0);

      const loaded = Index.fromBuffer(bytes);
      assert.ok(loaded instanceof Index);
      assert.deepEqual(describe(loaded), describe(index));
      assert.equal(loaded.ef, 10);
      assert.throws(() => loaded.getVector(1003), exactly(Error, 'Label 1003 not found in index.'));
      assert.ok(loaded.toBuffer().equals(bytes));
    });
  }
}

test('saveIndex and loadIndex round trip through a file holding exactly the buffer bytes', () => {
  const index = buildIndex({ space: Space.Cosine, numDimensions: 6, storageDataType: StorageDataType.Float8 }, 100);
  const file = path.join(dir, 'cosine-float8.bin');
  assert.equal(index.saveIndex(file), undefined);
  assert.ok(fs.readFileSync(file).equals(index.toBuffer()));
  const loaded = Index.loadIndex(file);
  assert.deepEqual(describe(loaded), describe(index));
  assert.equal(loaded.ef, 10);

  // Saving over an existing file replaces it.
  const other = buildIndex({ space: Space.Euclidean, numDimensions: 2 }, 10);
  other.saveIndex(file);
  assert.ok(fs.readFileSync(file).equals(other.toBuffer()));
});

test('a loaded index takes new vectors, its counter starting at the element count', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 1], [2, 2]]);
  const loaded = Index.fromBuffer(index.toBuffer());
  assert.equal(loaded.addItem([3, 3]), 3);
  assert.deepEqual(loaded.query([3, 3.1], 1).neighbors, [3]);
  assert.equal(loaded.numElements, 4);
  assert.equal(index.numElements, 3);
});

test('an InnerProduct index keeps its augmentation across a round trip', () => {
  const index = new Index({ space: Space.InnerProduct, numDimensions: 3 });
  index.addItems([[1, 2, 3], [0.5, 0.1, 0], [-1, 0, 2]], [1, 2, 3]);
  const bytes = index.toBuffer();
  assert.ok(Math.abs(bytes.readFloatLE(14) - Math.hypot(1, 2, 3)) < 1e-5);
  const loaded = Index.fromBuffer(bytes);
  assert.deepEqual(loaded.getVector(2), index.getVector(2));
  assert.deepEqual(loaded.query([1, 1, 1], 3), index.query([1, 1, 1], 3));
  assert.ok(loaded.toBuffer().equals(bytes));
});

test('options that disagree with the header raise their Error, storage type first, then space, then dimensions', () => {
  const index = buildIndex({ space: Space.Euclidean, numDimensions: 16 }, 5);
  const file = path.join(dir, 'euclidean-16.bin');
  index.saveIndex(file);
  const bytes = index.toBuffer();

  const storageMessage = (given) => `Provided storage data type (${given}) does not match the data type used in this file (Float32).`;
  const spaceMessage = (given) => `Provided space type (${given}) does not match the space type used in this file (Euclidean).`;
  const dimensionsMessage = (given) => `Provided number of dimensions (${given}) does not match the number of dimensions used in this file (16).`;
  const cases = [
    [{ storageDataType: StorageDataType.Float8 }, storageMessage('Float8')],
    [{ storageDataType: StorageDataType.E4M3, space: Space.Cosine, numDimensions: 3 }, storageMessage('E4M3')],
    [{ storageDataType: 64 }, storageMessage('Unknown storage data type (value 64)')],
    [{ space: Space.Cosine }, spaceMessage('Cosine')],
    [{ space: Space.InnerProduct, numDimensions: 8 }, spaceMessage('InnerProduct')],
    [{ space: 7 }, spaceMessage('Unknown space type (value 7)')],
    [{ numDimensions: 8 }, dimensionsMessage(8)],
    [{ numDimensions: -1 }, dimensionsMessage(-1)],
    [{ numDimensions: -(2 ** 31) }, dimensionsMessage(-(2 ** 31))],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => Index.loadIndex(file, options), exactly(Error, message), JSON.stringify(options));
    assert.throws(() => Index.fromBuffer(bytes, options), exactly(Error, message), JSON.stringify(options));
  }

  // Values that agree once read as the header's types load.
  const agreeing = [
    {},
    { space: 256 },
    { space: 0, numDimensions: 16, storageDataType: 32 },
    { numDimensions: 16.7 },
    { storageDataType: 32 + 256 },
    Object.create({ numDimensions: 16 }),
  ];
  for (const options of agreeing) {
    assert.equal(Index.loadIndex(file, options).numElements, 5, JSON.stringify(options));
    assert.equal(Index.fromBuffer(bytes, options).numElements, 5, JSON.stringify(options));
  }

  // A count that the 32-bit reading would wrap onto the header's is refused, not matched.
  const wrapped = 'numDimensions must be an integer from -2147483648 to 2147483647; got 4294967312.';
  assert.throws(() => Index.loadIndex(file, { numDimensions: 16 + 2 ** 32 }), exactly(RangeError, `loadIndex() ${wrapped}`));
  assert.throws(() => Index.fromBuffer(bytes, { numDimensions: 16 + 2 ** 32 }), exactly(RangeError, `fromBuffer() ${wrapped}`));
});

test('option values that are not numbers fail the Node-API conversion before anything is read', () => {
  const missing = path.join(dir, 'never-written.bin');
  for (const options of [{ space: 'x' }, { numDimensions: null }, { storageDataType: undefined }]) {
    assert.throws(() => Index.loadIndex(missing, options), TypeError, JSON.stringify(options));
    assert.throws(() => Index.fromBuffer(Buffer.alloc(2), options), TypeError, JSON.stringify(options));
  }
});

test('loadIndex of a missing file raises the stream error', () => {
  const missing = path.join(dir, 'missing', 'index.bin');
  assert.throws(() => Index.loadIndex(missing), exactly(Error, `Failed to open file for reading: ${missing}`));
  assert.throws(() => Index.loadIndex(dir), exactly(Error, `Failed to open file for reading: ${dir}`));
});

test('saveIndex to a path that cannot be opened raises the stream error', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  const unreachable = path.join(dir, 'missing', 'index.bin');
  assert.throws(() => index.saveIndex(unreachable),
    exactly(Error, new RegExp(`^Failed to open file for writing \\(errno \\d+\\): ${unreachable.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`)));
  assert.equal(fs.existsSync(path.dirname(unreachable)), false);
});

test('a headerless body loads when its parameters are given', () => {
  const index = buildIndex({ space: Space.Cosine, numDimensions: 4, storageDataType: StorageDataType.Float8 }, 20);
  const whole = index.toBuffer();
  const body = whole.subarray(HEADER_SIZE);
  const options = { space: 2, numDimensions: 4, storageDataType: 16 };

  const fromBuffer = Index.fromBuffer(body, options);
  assert.equal(fromBuffer.space, Space.Cosine);
  assert.equal(fromBuffer.storageDataType, StorageDataType.Float8);
  assert.deepEqual(describe(fromBuffer), describe(index));
  // Saving it again puts the header back in front.
  assert.ok(fromBuffer.toBuffer().equals(whole));

  const file = path.join(dir, 'headerless.bin');
  fs.writeFileSync(file, body);
  assert.deepEqual(describe(Index.loadIndex(file, options)), describe(index));
});

test('a headerless body without usable parameters raises the no-metadata and unknown-type TypeErrors', () => {
  const index = buildIndex({ space: Space.Cosine, numDimensions: 4, storageDataType: StorageDataType.Float8 }, 20);
  const body = index.toBuffer().subarray(HEADER_SIZE);
  const file = path.join(dir, 'headerless-bad.bin');
  fs.writeFileSync(file, body);

  const bufferCases = [
    [undefined, NO_BUFFER_METADATA],
    [{}, NO_BUFFER_METADATA],
    [{ space: 2, storageDataType: 16 }, NO_BUFFER_METADATA],
    [{ space: 2, numDimensions: 0, storageDataType: 16 }, NO_BUFFER_METADATA],
    [{ space: 2, numDimensions: -0.5, storageDataType: 16 }, NO_BUFFER_METADATA],
    [{ space: 2, numDimensions: 4, storageDataType: 8 }, 'Unknown storage data type received.'],
  ];
  for (const [options, message] of bufferCases) {
    assert.throws(() => Index.fromBuffer(body, options), exactly(TypeError, message), JSON.stringify(options));
  }
  const fileCases = [
    [undefined, NO_FILE_METADATA],
    [{ space: 2, storageDataType: 16 }, NO_FILE_METADATA],
    [{ space: 2, numDimensions: -3, storageDataType: 16 }, NO_FILE_METADATA],
    [{ space: 2, numDimensions: 4, storageDataType: 0 }, 'Unknown storage data type received.'],
  ];
  for (const [options, message] of fileCases) {
    assert.throws(() => Index.loadIndex(file, options), exactly(TypeError, message), JSON.stringify(options));
  }
});

test('a headerless body read with the wrong parameters fails with a plain Error', () => {
  const index = buildIndex({ space: Space.Cosine, numDimensions: 4, storageDataType: StorageDataType.Float8 }, 20);
  const body = index.toBuffer().subarray(HEADER_SIZE);
  const wrong = [
    { space: 2, numDimensions: 4 }, // Float32 records are larger
    { space: 2, numDimensions: 5, storageDataType: 16 },
    { space: 2, numDimensions: -3, storageDataType: 16 },
  ];
  for (const options of wrong) {
    assert.throws(() => Index.fromBuffer(body, options), (error) => Object.getPrototypeOf(error) === Error.prototype,
      JSON.stringify(options));
  }
  // An InnerProduct body holds the augmentation component, which a headerless load does not expect.
  const innerProduct = buildIndex({ space: Space.InnerProduct, numDimensions: 4 }, 10);
  assert.throws(() => Index.fromBuffer(innerProduct.toBuffer().subarray(HEADER_SIZE), { space: 1, numDimensions: 4 }),
    (error) => Object.getPrototypeOf(error) === Error.prototype);
});

test('fromBuffer takes any Buffer view of the bytes, offset views included', () => {
  const index = buildIndex({ space: Space.Euclidean, numDimensions: 3 }, 10);
  const bytes = index.toBuffer();
  const expected = describe(index);
  assert.deepEqual(describe(Index.fromBuffer(new Uint8Array(bytes))), expected);
  const padded = Buffer.concat([Buffer.from([9, 9, 9]), bytes, Buffer.from([7])]);
  assert.deepEqual(describe(Index.fromBuffer(padded.subarray(3, 3 + bytes.length))), expected);
});

test('damaged data fails with plain Errors and leaves no instance behind', () => {
  const index = buildIndex({ space: Space.Euclidean, numDimensions: 3 }, 10);
  const bytes = index.toBuffer();
  const newerVersion = Buffer.from(bytes);
  newerVersion.writeInt32LE(2, 4);
  const corruptVersion = Buffer.from(bytes);
  corruptVersion.writeInt32LE(255, 4);
  const cases = [
    [Buffer.alloc(0), 'Failed to peek 4 bytes from memory stream at index 0.'],
    [Buffer.from('QUI'), 'Failed to peek 4 bytes from memory stream at index 0.'],
    [bytes.subarray(0, 10), 'Failed to read 4 bytes from stream! Got 2.'],
    [newerVersion, 'Unable to parse version of Quiver index file; found unsupported version "0x2". A newer version of the Quiver library may be able to read this index.'],
    [corruptVersion, 'Unable to parse version of Quiver index file; found unsupported version "0xff". This index may be corrupted (or not a Quiver index).'],
  ];
  for (const [data, message] of cases) {
    assert.throws(() => Index.fromBuffer(data, { numDimensions: 3 }), exactly(Error, message), message);
  }
  for (const length of [HEADER_SIZE, HEADER_SIZE + 50, bytes.length - 1]) {
    assert.throws(() => Index.fromBuffer(bytes.subarray(0, length)),
      (error) => Object.getPrototypeOf(error) === Error.prototype, String(length));
  }
  assert.throws(() => Index.fromBuffer(Buffer.concat([bytes, Buffer.from([0])])),
    (error) => Object.getPrototypeOf(error) === Error.prototype);
  const file = path.join(dir, 'short.bin');
  fs.writeFileSync(file, 'QU');
  assert.throws(() => Index.loadIndex(file, { numDimensions: 3 }),
    exactly(Error, `Failed to peek 4 bytes from file "${file}" at index 0.`));
});

test('a path holding a NUL byte is refused with a TypeError and touches no file', () => {
  const index = buildIndex({ space: Space.Euclidean, numDimensions: 2 }, 5);
  const file = path.join(dir, 'nul.bin');
  const other = new Index({ space: Space.Cosine, numDimensions: 3 });
  other.saveIndex(file);
  const saved = fs.readFileSync(file);
  const cases = [
    [() => index.saveIndex(`${file}\0x`), 'saveIndex() path must not contain a NUL byte; got a path holding one.'],
    [() => index.saveIndex(`\0${file}`), 'saveIndex() path must not contain a NUL byte; got a path holding one.'],
    [() => Index.loadIndex(`${file}\0junk`), 'loadIndex() path must not contain a NUL byte; got a path holding one.'],
  ];
  for (const [call, message] of cases) assert.throws(call, exactly(TypeError, message), message);
  assert.ok(fs.readFileSync(file).equals(saved));
  assert.deepEqual(fs.readdirSync(dir).filter((name) => name.startsWith('nul')), ['nul.bin']);
});

test('properties added to Object.prototype do not change what a load builds', () => {
  const index = buildIndex({ space: Space.InnerProduct, numDimensions: 3, M: 6 }, 10);
  const bytes = index.toBuffer();
  const file = path.join(dir, 'polluted.bin');
  index.saveIndex(file);
  const expected = describe(index);
  const pollution = { M: 1, storageDataType: 7, space: 2, numDimensions: 9, maxElements: -1, efConstruction: 'x' };
  try {
    Object.assign(Object.prototype, pollution);
    const loads = [Index.fromBuffer(bytes), Index.loadIndex(file), Index.fromBuffer(bytes, Object.create(null))];
    for (const loaded of loads) {
      assert.deepEqual(describe(loaded), expected);
      assert.ok(loaded.toBuffer().equals(bytes));
    }
  } finally {
    for (const name of Object.keys(pollution)) delete Object.prototype[name];
  }
});
