'use strict';

// The reuseDeletedSlots option: sequences of adds, deletions and re-adds checked against a small
// model of ids and counts, the option's argument checks, and loading with and without it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly } = require('./support');

const { Index, Space } = quiver;

// The model: live and deleted ids, and the number of slots in use.
class Model {
  constructor() {
    this.live = new Set();
    this.deleted = []; // in deletion order; reuse takes the most recently deleted slot first
    this.slots = 0;
  }

  add(id) {
    if (this.live.has(id)) return;
    const revived = this.deleted.indexOf(id);
    if (revived >= 0) {
      this.deleted.splice(revived, 1);
    } else if (this.deleted.length > 0) {
      this.deleted.pop(); // its id is forgotten
    } else {
      this.slots += 1;
    }
    this.live.add(id);
  }

  remove(id) {
    this.live.delete(id);
    this.deleted.push(id);
  }

  known() {
    return [...this.live, ...this.deleted].sort((a, b) => a - b);
  }
}

const vectorOf = (id) => [Math.cos(id), Math.sin(id), id / 100];

// Each step is [operation, id]: 'add' (addItem), 'del' (markDeleted), 'undel' (unmarkDeleted).
const sequences = {
  'a new id takes the slot of a deleted one': [['add', 1], ['add', 2], ['del', 1], ['add', 3]],
  'a deleted id added again is revived in its own slot': [['add', 1], ['add', 2], ['del', 2], ['add', 2], ['add', 3]],
  'slots are reused most recently deleted first': [['add', 1], ['add', 2], ['add', 3], ['del', 1], ['del', 3],
    ['add', 4], ['add', 5], ['add', 6]],
  'an undeleted id keeps its slot': [['add', 1], ['add', 2], ['del', 1], ['undel', 1], ['add', 3]],
  'delete and undelete cycles leave no stale slot behind': [['add', 1], ['add', 2], ['del', 1], ['undel', 1],
    ['del', 1], ['undel', 1], ['del', 2], ['add', 3], ['add', 4]],
};

for (const [name, steps] of Object.entries(sequences)) {
  test(`reuseDeletedSlots: ${name}`, () => {
    const index = new Index({ space: Space.Euclidean, numDimensions: 3, reuseDeletedSlots: true });
    const model = new Model();
    for (const [operation, id] of steps) {
      if (operation === 'add') {
        assert.equal(index.addItem(vectorOf(id), id), id);
        model.add(id);
      } else if (operation === 'del') {
        index.markDeleted(id);
        model.remove(id);
      } else {
        index.unmarkDeleted(id);
        model.deleted.splice(model.deleted.indexOf(id), 1);
        model.live.add(id);
      }
      const step = `after ${operation} ${id}`;
      assert.deepEqual([...index.ids].sort((a, b) => a - b), model.known(), step);
      assert.equal(index.length, model.known().length, step);
      assert.equal(index.numElements, model.slots, step);
      for (const id of model.live) assert.deepEqual(index.query(vectorOf(id), 1).neighbors, [id], step);
    }
  });
}

test('without reuseDeletedSlots a new id always takes a new slot', () => {
  const index = new Index({ space: Space.Euclidean, numDimensions: 3 });
  index.addItems([vectorOf(1), vectorOf(2)], [1, 2]);
  index.markDeleted(1);
  index.addItem(vectorOf(3), 3);
  assert.equal(index.numElements, 3);
  assert.equal(index.has(1), true);
});

test('a batch into deleted slots grows the capacity only by the rows that need new slots', () => {
  const index = new Index({ space: Space.Cosine, numDimensions: 3, maxElements: 10, reuseDeletedSlots: true });
  index.addItems(Array.from({ length: 10 }, (_, i) => vectorOf(i)), [...Array(10).keys()]);
  for (let id = 0; id < 4; id += 1) index.markDeleted(id);
  index.addItems(Array.from({ length: 6 }, (_, i) => vectorOf(20 + i)), [20, 21, 22, 23, 24, 25]);
  assert.equal(index.numElements, 12);
  assert.equal(index.maxElements, 12);
  assert.equal(index.length, 12);
});

test('reuseDeletedSlots must be a boolean', () => {
  for (const value of [1, 'yes', null, {}]) {
    assert.throws(() => new Index({ space: 0, numDimensions: 3, reuseDeletedSlots: value }),
      exactly(TypeError, "Index() option 'reuseDeletedSlots' must be a boolean"));
  }
  const saved = new Index({ space: 0, numDimensions: 3 }).toBuffer();
  assert.throws(() => Index.fromBuffer(saved, { reuseDeletedSlots: 'no' }),
    exactly(TypeError, "fromBuffer() option 'reuseDeletedSlots' must be a boolean"));
  assert.equal(new Index({ space: 0, numDimensions: 3, reuseDeletedSlots: undefined }).numElements, 0);
});

test('a file keeps its format: loaded with reuse its deleted slots are reused, and back again', () => {
  const plain = new Index({ space: Space.Euclidean, numDimensions: 3 });
  plain.addItems([1, 2, 3, 4].map(vectorOf), [1, 2, 3, 4]);
  plain.markDeleted(2);
  const bytes = plain.toBuffer();

  const reusing = Index.fromBuffer(bytes, { reuseDeletedSlots: true });
  reusing.addItem(vectorOf(9), 9);
  assert.equal(reusing.numElements, 4);
  assert.equal(reusing.has(2), false);
  const again = Index.fromBuffer(reusing.toBuffer());
  assert.equal(again.toBuffer().length, bytes.length);
  assert.deepEqual([...again.ids].sort((a, b) => a - b), [1, 3, 4, 9]);
  assert.deepEqual(again.query(vectorOf(9), 1).neighbors, [9]);
});
