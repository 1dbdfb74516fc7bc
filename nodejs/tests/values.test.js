'use strict';

// Values an index cannot compute with: NaN, infinities and norms beyond single precision are
// refused with a RangeError before anything is stored, and a refused vector or batch, like a
// getDistance call, leaves the index byte for byte as it was.

const test = require('node:test');
const assert = require('node:assert/strict');
const { quiver, exactly, randomVectors } = require('./support');

const { Index, Space, StorageDataType } = quiver;

const finiteOnly = '; only finite numbers can be stored or searched.';

function filledIndex(space, storageDataType) {
  const index = new Index({ space, numDimensions: 2, storageDataType });
  assert.deepEqual(index.addItems([[0.5, 0.25], [0.25, 0.5], [0.1, 0.2]]), [0, 1, 2]);
  return index;
}

test('NaN and infinities are RangeErrors naming the vector and the component, for every space and storage type', () => {
  const calls = [
    ['addItem', (index, value) => index.addItem([0.5, value], 7), 'addItem() vector component 1'],
    ['addItems', (index, value) => index.addItems([[0.1, 0.1], [0.2, 0.2], [value, 0]]), 'addItems() row 2 component 0'],
    ['query', (index, value) => index.query([value, 0.5], 1), 'query() vector component 0'],
    ['batch query', (index, value) => index.query([[0.1, 0.1], [0.1, value]], 1), 'query() row 1 component 1'],
  ];
  const values = [[NaN, 'NaN'], [Infinity, 'Infinity'], [-Infinity, '-Infinity']];
  for (const space of Object.values(Space)) {
    for (const storageDataType of Object.values(StorageDataType)) {
      const index = filledIndex(space, storageDataType);
      const before = index.toBuffer();
      for (const [name, call, origin] of calls) {
        for (const [value, text] of values) {
          assert.throws(() => call(index, value), exactly(RangeError, `${origin} is ${text}${finiteOnly}`),
            `${name} of ${text}, space ${space}, storage ${storageDataType}`);
        }
      }
      assert.ok(index.toBuffer().equals(before));
    }
  }
});

test('a refused vector or batch leaves the index byte-identical and still open to ordinary vectors', () => {
  const { InnerProduct, Euclidean } = Space;
  const cases = [
    // Rejected by the storage type after the augmentation step measured its norm.
    ['E4M3 above 448', InnerProduct, StorageDataType.E4M3, (i) => i.addItem([1000, 0]), Error],
    ['Float8 above 1', InnerProduct, StorageDataType.Float8, (i) => i.addItem([5, 0]), Error],
    // Finite components whose squared norm overflows single precision.
    ['squared norm beyond the float range', InnerProduct, StorageDataType.Float32, (i) => i.addItem([3e19, 0]), RangeError],
    ['NaN replacing a stored vector', Euclidean, StorageDataType.Float32, (i) => i.addItem([NaN, 0], 1), RangeError],
    ['a batch whose last row holds NaN', Euclidean, StorageDataType.Float8, (i) => i.addItems([[0.1, 0.1], [0.2, NaN]], [5, 6]), RangeError],
    ['a parallel batch with one row out of range', Euclidean, StorageDataType.E4M3, (i) => {
      const rows = randomVectors(400, 2, 3);
      rows[321][1] = 500;
      i.addItems(rows, undefined, 8);
    }, Error],
  ];
  for (const [name, space, storageDataType, refused, kind] of cases) {
    const index = filledIndex(space, storageDataType);
    const before = index.toBuffer();
    assert.throws(() => refused(index), (error) => Object.getPrototypeOf(error) === kind.prototype, name);
    assert.ok(index.toBuffer().equals(before), name);
    assert.equal(index.maxElements, 3, name);
    // The refusal left nothing behind that spoils later additions (nor used up counter
    // values), also after a round trip.
    const loaded = Index.fromBuffer(before);
    for (const target of [index, loaded]) {
      assert.equal(target.addItem([0.5, 0.5]), 3, name);
      assert.deepEqual(target.query([0.5, 0.5], 1).neighbors, [3], name);
    }
  }
});

test('getDistance measures without changing the index; NaN gives NaN', () => {
  for (const storageDataType of Object.values(StorageDataType)) {
    const index = filledIndex(Space.InnerProduct, storageDataType);
    const before = index.toBuffer();
    assert.ok(Number.isNaN(index.getDistance([NaN, 0], [0.5, 0.5])), `storage ${storageDataType}`);
    index.getDistance([0.9, 0.1], [0.1, 0.1]);
    if (storageDataType === StorageDataType.E4M3) {
      assert.throws(() => index.getDistance([1000, 0], [0.1, 0.1]), /E4M3 cannot represent values outside of \[-448, 448\]\./);
    }
    assert.ok(index.toBuffer().equals(before), `storage ${storageDataType}`);
  }
  // Its vectors are measured as if added now: b's augmentation component takes a's norm in.
  const float32 = filledIndex(Space.InnerProduct, StorageDataType.Float32);
  assert.equal(float32.getDistance([10, 0], [1, 0]), 1 - 10);
});

test('Cosine stores every finite non-zero vector at unit length, however large or small', () => {
  const tolerance = { [StorageDataType.Float32]: 1e-6, [StorageDataType.Float8]: 4 / 127, [StorageDataType.E4M3]: 0.07 };
  const directions = [[1, 0, 0, 0], [1, 1, 1, 1], [3, -4, 0, 0]];
  const scales = [1e-23, 1e-40, 1, 1e20, 8e37];
  const queries = randomVectors(20, 4, 9);
  for (const storageDataType of Object.values(StorageDataType)) {
    const index = new Index({ space: Space.Cosine, numDimensions: 4, storageDataType });
    index.addItems(randomVectors(50, 4, 8));
    directions.forEach((direction, d) => {
      scales.forEach((scale, s) => {
        const vector = direction.map((x) => x * scale);
        const id = 1000 + 10 * d + s;
        index.addItem(vector, id);
        const norm = Math.hypot(...index.getVector(id));
        assert.ok(Math.abs(norm - 1) <= tolerance[storageDataType], `${vector} stored with norm ${norm}`);
        // Only the direction counts.
        for (const query of queries.slice(0, 3)) {
          const difference = index.getDistance(query, vector) - index.getDistance(query, direction);
          assert.ok(Math.abs(difference) <= 2 * tolerance[storageDataType], `${vector}: ${difference}`);
        }
      });
    });
    for (const query of queries) {
      const { distances } = index.query(query, 10);
      distances.forEach((distance, j) => {
        const slack = 2 * tolerance[storageDataType];  // quantised unit vectors
        assert.ok(distance >= -slack && distance <= 2 + slack, `distance ${distance}`);
        if (j > 0) assert.ok(distances[j - 1] <= distance);
      });
    }
  }
});
