'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly } = require('./support');

const { Index, Space, StorageDataType } = quiver;

test('the module exports Index, Space and StorageDataType in that order', () => {
  assert.deepEqual(Object.keys(quiver), ['Index', 'Space', 'StorageDataType']);
  assert.equal(typeof Index, 'function');
  assert.equal(Index.name, 'Index');
});

test('Space and StorageDataType hold the numeric values in their fixed key order, frozen', () => {
  assert.deepEqual(Object.entries(Space), [['Euclidean', 0], ['Cosine', 2], ['InnerProduct', 1]]);
  assert.deepEqual(Object.entries(StorageDataType), [['Float8', 16], ['Float32', 32], ['E4M3', 48]]);
  for (const object of [Space, StorageDataType]) {
    assert.ok(Object.isFrozen(object));
    for (const key of Object.keys(object)) {
      const descriptor = Object.getOwnPropertyDescriptor(object, key);
      assert.deepEqual(
        [descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, true, false], key);
    }
    // This file is strict code: writing to a frozen object throws, and nothing changes.
    const [first] = Object.keys(object);
    assert.throws(() => { object[first] = 5; }, TypeError);
    assert.throws(() => { delete object[first]; }, TypeError);
    assert.throws(() => { object.Extra = 1; }, TypeError);
  }
  assert.equal(Space.Euclidean, 0);
  assert.equal(StorageDataType.Float32, 32);
});

test('util.inspect shows the fields of toString()', () => {
  const { inspect } = require('node:util');
  const index = new Index({ space: Space.Cosine, numDimensions: 16, maxElements: 5 });
  index.addItem(Array.from({ length: 16 }, (_, i) => i + 1), 3);
  const expected = "Index { space: 'Cosine', dimensions: 16, storageDataType: 'Float32', M: 12, " +
    'efConstruction: 200, numElements: 1, maxElements: 5 }';
  assert.equal(inspect(index), expected);
  assert.equal(inspect([index]), `[\n  ${expected}\n]`);
  assert.match(String(index), /^Index\(space=Cosine, dimensions=16, .*numElements=1, maxElements=5\)$/);
});

const instanceMethods = [
  'addItem', 'addItems', 'query', 'getVector', 'getVectors', 'markDeleted', 'unmarkDeleted',
  'resize', 'saveIndex', 'getDistance', 'toBuffer', 'has', 'toString', 'isDeleted',
  'addItemsAsync', 'queryAsync', 'saveIndexAsync', 'toBufferAsync', 'close',
];
const readOnlyAccessors = [
  'space', 'numDimensions', 'M', 'efConstruction', 'storageDataType', 'numElements', 'ids', 'length',
  'numLiveElements',
];
const accessorsWithSetter = ['maxElements', 'ef'];

test('Index defines its instance members on the prototype in their fixed order', () => {
  assert.deepEqual(Object.getOwnPropertyNames(Index.prototype).filter((name) => name !== 'constructor'), [
    'addItem', 'addItems', 'query', 'getVector', 'getVectors', 'markDeleted', 'unmarkDeleted',
    'resize', 'saveIndex', 'getDistance', 'toBuffer', 'has', 'toString',
    'space', 'numDimensions', 'M', 'efConstruction', 'maxElements', 'storageDataType',
    'numElements', 'ids', 'ef', 'length', 'isDeleted', 'numLiveElements',
    'addItemsAsync', 'queryAsync', 'saveIndexAsync', 'toBufferAsync', 'close',
  ]);
});

test('instance methods are neither enumerable, configurable nor writable', () => {
  for (const name of instanceMethods) {
    const descriptor = Object.getOwnPropertyDescriptor(Index.prototype, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.deepEqual(
      [descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, false, false], name);
  }
});

test('accessors have a getter, and a setter only for maxElements and ef', () => {
  for (const name of [...readOnlyAccessors, ...accessorsWithSetter]) {
    const descriptor = Object.getOwnPropertyDescriptor(Index.prototype, name);
    assert.equal(typeof descriptor.get, 'function', name);
    assert.equal(typeof descriptor.set, accessorsWithSetter.includes(name) ? 'function' : 'undefined', name);
    assert.deepEqual([descriptor.enumerable, descriptor.configurable], [false, false], name);
  }
});

test('the loads are static methods of Index', () => {
  for (const name of ['loadIndex', 'fromBuffer', 'loadIndexAsync', 'fromBufferAsync']) {
    assert.equal(typeof Object.getOwnPropertyDescriptor(Index, name).value, 'function', name);
    assert.equal(Object.getOwnPropertyDescriptor(Index.prototype, name), undefined, name);
  }
  const ownNames = Object.getOwnPropertyNames(Index);
  assert.ok(ownNames.indexOf('loadIndex') < ownNames.indexOf('fromBuffer'));
  assert.ok(ownNames.indexOf('fromBuffer') < ownNames.indexOf('loadIndexAsync'));
});

test('Index called without new throws the TypeError of the class wrapper', () => {
  assert.throws(() => Index({ space: 0, numDimensions: 2 }),
    exactly(TypeError, "Class constructors cannot be invoked without 'new'"));
});

test('assigning to a read-only accessor changes nothing', () => {
  const index = new Index({ space: Space.Cosine, numDimensions: 4 });
  assert.equal(Reflect.set(index, 'space', Space.Euclidean), false);
  assert.equal(Reflect.set(index, 'numDimensions', 99), false);
  assert.throws(() => { index.length = 3; }, TypeError); // this file is strict code
  assert.equal(index.space, Space.Cosine);
  assert.equal(index.numDimensions, 4);
  assert.equal(index.length, 0);
});

test('members called with a this that is not an Index throw', () => {
  const notAnIndex = {};
  assert.throws(() => Index.prototype.toString.call(notAnIndex));
  assert.throws(() => Object.getOwnPropertyDescriptor(Index.prototype, 'space').get.call(notAnIndex));
  assert.throws(() => Index.prototype.addItem.call(Object.create(Index.prototype), [1, 2]));
});

test('the module file exports exactly its two entry points', (t) => {
  const { execFileSync } = require('node:child_process');
  // The file that was loaded: the named build, or the one the package entry picks.
  const file = require.resolve(process.env.QUIVER_MODULE
    ? require('node:path').resolve(process.env.QUIVER_MODULE)
    : require('node-gyp-build').resolve(require('node:path').resolve(__dirname, '..', '..')));
  let listing;
  try {
    listing = execFileSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8' });
  } catch {
    t.skip('nm is not available');
    return;
  }
  const names = listing.split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/).pop()).sort();
  assert.deepEqual(names, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});
