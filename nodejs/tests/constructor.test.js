'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly } = require('./support');

const { Index, Space, StorageDataType } = quiver;

const MISSING_OPTIONS = "Index() missing required argument: 'options' (an object)";
const MISSING_REQUIRED = "Index() missing required arguments: 'space' and 'numDimensions'";
const UNKNOWN_STORAGE = 'Unknown storage data type received.';

test('the constructor rejects missing or malformed options with its TypeErrors', () => {
  const cases = [
    [[], MISSING_OPTIONS],
    [[undefined], MISSING_OPTIONS],
    [[null], MISSING_OPTIONS],
    [[5], MISSING_OPTIONS],
    [['{"space":0,"numDimensions":2}'], MISSING_OPTIONS],
    [[true], MISSING_OPTIONS],
    [[{}], MISSING_REQUIRED],
    [[{ numDimensions: 4 }], MISSING_REQUIRED],
    [[{ space: 0 }], MISSING_REQUIRED],
    [[{ space: 0, numDimensions: 4, storageDataType: 8 }], UNKNOWN_STORAGE],
    [[{ space: 0, numDimensions: 4, storageDataType: 0 }], UNKNOWN_STORAGE],
    [[{ space: 0, numDimensions: 4, storageDataType: 33 }], UNKNOWN_STORAGE],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => new Index(...args), exactly(TypeError, message), JSON.stringify(args));
  }
});

test('an option that is present but not a number fails the Node-API conversion', () => {
  const base = { space: 0, numDimensions: 4 };
  for (const name of ['space', 'numDimensions', 'M', 'efConstruction', 'randomSeed', 'maxElements', 'storageDataType']) {
    for (const value of ['4', undefined, null, {}, 4n]) {
      assert.throws(() => new Index({ ...base, [name]: value }), TypeError, `${name}: ${String(value)}`);
    }
  }
});

test('inherited option properties count as present', () => {
  const index = new Index(Object.create({ space: Space.InnerProduct, numDimensions: 3 }));
  assert.equal(index.space, Space.InnerProduct);
  assert.equal(index.numDimensions, 3);
});

test('a function passed as options is read like an object', () => {
  const options = () => {};
  options.space = Space.Cosine;
  options.numDimensions = 5;
  const index = new Index(options);
  assert.equal(index.space, Space.Cosine);
  assert.equal(index.numDimensions, 5);
});

test('space and storageDataType count only their low 8 bits', () => {
  assert.equal(new Index({ space: 256, numDimensions: 4 }).space, Space.Euclidean);
  assert.equal(new Index({ space: 258.9, numDimensions: 4 }).space, Space.Cosine);
  assert.equal(new Index({ space: 0, numDimensions: 4, storageDataType: 272 }).storageDataType, StorageDataType.Float8);
  assert.equal(new Index({ space: 0, numDimensions: 4, storageDataType: 48.5 }).storageDataType, StorageDataType.E4M3);
});

test('an unknown space reaches JavaScript as a plain Error with the index message', () => {
  for (const space of [3, 255, -1]) {
    assert.throws(() => new Index({ space, numDimensions: 4 }),
      exactly(Error, 'Space must be one of Euclidean, InnerProduct, or Cosine.'), String(space));
  }
});

test('a fresh index reports the defaults', () => {
  const index = new Index({ space: Space.Cosine, numDimensions: 16 });
  assert.deepEqual(
    {
      space: index.space, numDimensions: index.numDimensions, M: index.M,
      efConstruction: index.efConstruction, maxElements: index.maxElements,
      storageDataType: index.storageDataType, numElements: index.numElements,
      ef: index.ef, length: index.length, ids: index.ids,
    },
    {
      space: 2, numDimensions: 16, M: 12, efConstruction: 200, maxElements: 1,
      storageDataType: 32, numElements: 0, ef: 10, length: 0, ids: [],
    });
  assert.equal(index.toString(),
    'Index(space=Cosine, dimensions=16, storageDatatType=Float32, M=12, efConstruction=200, numElements=0, maxElements=1)');
  assert.equal(`${index}`, index.toString());
});

test('the given options reach the index', () => {
  const cases = [
    [{ space: Space.Euclidean, numDimensions: 8, maxElements: 100 },
      'Index(space=Euclidean, dimensions=8, storageDatatType=Float32, M=12, efConstruction=200, numElements=0, maxElements=100)'],
    [{ space: Space.InnerProduct, numDimensions: 3, M: 16, efConstruction: 300, storageDataType: StorageDataType.Float8 },
      'Index(space=InnerProduct, dimensions=3, storageDatatType=Float8, M=16, efConstruction=300, numElements=0, maxElements=1)'],
    [{ space: Space.Cosine, numDimensions: 7, maxElements: 1234.9, randomSeed: 7, storageDataType: StorageDataType.E4M3 },
      'Index(space=Cosine, dimensions=7, storageDatatType=E4M3, M=12, efConstruction=200, numElements=0, maxElements=1234)'],
  ];
  for (const [options, text] of cases) {
    const index = new Index(options);
    assert.equal(index.toString(), text);
    assert.equal(index.maxElements, Math.trunc(options.maxElements ?? 1));
    assert.equal(index.storageDataType, options.storageDataType ?? StorageDataType.Float32);
  }
});

test('efConstruction is kept at no less than M', () => {
  const index = new Index({ space: 0, numDimensions: 4, M: 16, efConstruction: 10 });
  assert.equal(index.M, 16);
  assert.equal(index.efConstruction, 16);
});

test('the accessors follow the index as it changes', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 2 });
  index.addItems([[0, 0], [1, 0], [0, 1]], [10, 20, 30]);
  index.markDeleted(20);
  assert.equal(index.numElements, 3);
  assert.equal(index.length, 3);
  assert.equal(index.maxElements, 3);
  assert.equal(index.toString(),
    'Index(space=Euclidean, dimensions=2, storageDatatType=Float32, M=12, efConstruction=200, numElements=3, maxElements=3)');
});
