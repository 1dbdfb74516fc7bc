// Compiled by types.test.js with tsc --noEmit: typical use of the package must type-check,
// and each line marked @ts-expect-error must be rejected by the declarations.
import { Index, Space, StorageDataType, IndexOptions, LoadOptions, QueryOptions, QueryResult, BatchQueryResult, Id, TypedQueryResult } from '../../..';

const options: IndexOptions = { space: Space.Cosine, numDimensions: 3, M: 16, efConstruction: 100 };
const index = new Index(options);
const withStorage = new Index({ space: Space.Euclidean, numDimensions: 2, storageDataType: StorageDataType.Float8 });

const label: Id = index.addItem([1, 2, 3]);
const labels: Id[] = index.addItems([[1, 2, 3], [4, 5, 6]], [7, 8], 2);
index.addItems([[1, 2, 3]], new BigUint64Array([2n ** 60n]));
index.addItems([[1, 2, 3]], new Float64Array([10]), 2);
index.addItem([1, 2, 3], null);
const frozen: readonly number[] = Object.freeze([0.5, 0.5, 0.5]);
index.addItem(frozen, 9);

const single: QueryResult = index.query([1, 2, 3], 2, 1, 50);
const nearestId: Id = single.neighbors[0];
const nearest: number = single.distances[0];
const batch: BatchQueryResult = index.query([[1, 2, 3]], 1);
const firstRow: Id[] = batch.neighbors[0];
const allowOnly: QueryOptions = { filter: new Set<Id>([7, 2n ** 60n]), queryEf: 50 };
const filtered: QueryResult = index.query([1, 2, 3], 2, allowOnly);
const filteredBatch: BatchQueryResult = index.query([[1, 2, 3]], undefined, {
  filter: new Float64Array([7, 8]),
  numThreads: 2,
});
index.query([1, 2, 3], 1, { filter: [7, 8n] });

index.addItem(new Float32Array(3));
index.addItems([new Float64Array(3), [1, 2, 3]]);
index.addItems(new Float32Array(6), undefined, 2);
const either: QueryResult | BatchQueryResult = index.query(new Float32Array(3), 2);
const typedIds: Float64Array = index.query(new Float32Array(6), 2, { typedResults: 'Float64Array' }).neighbors;
const exactBatch: BatchQueryResult = index.query([[1, 2, 3]], 2, { exact: true, filter: [7], numThreads: 2 });
const bigIds: TypedQueryResult<BigUint64Array> = index.query([[1, 2, 3]], 2, { typedResults: 'BigUint64Array', queryEf: 20 });
const typedDistances: Float32Array = bigIds.distances;

const vector: number[] = index.getVector(label);
const vectors: number[][] = index.getVectors(labels);
const distance: number = index.getDistance([1, 0, 0], [0, 1, 0]);
const known: boolean = index.has(7) && index.has(7n) && !index.isDeleted(7n);
index.markDeleted(7);
index.unmarkDeleted(7);
index.resize(100);
index.maxElements = 200;
index.ef = 40;
const described: string = index.toString();
const counts: number =
  index.numElements + index.length + index.numLiveElements + index.M + index.efConstruction + index.numDimensions;
const space: Space = index.space;
const storage: StorageDataType = withStorage.storageDataType;
const ids: Id[] = index.ids;

const bytes: Buffer = index.toBuffer();
const loadOptions: LoadOptions = { space: Space.Cosine, numDimensions: 3, storageDataType: StorageDataType.Float32 };
const copy: Index = Index.fromBuffer(bytes, loadOptions);
Index.fromBuffer(new Uint8Array(bytes));
index.saveIndex('/tmp/index.bin');
const loaded: Index = Index.loadIndex('/tmp/index.bin');
const viewed: Index = Index.loadIndex('/tmp/index.bin', { view: true, numDimensions: 3 });
viewed.ef = 50;

// @ts-expect-error space and numDimensions are required
new Index({ numDimensions: 3 });
// @ts-expect-error an unknown space value
new Index({ space: 3, numDimensions: 3 });
// @ts-expect-error an unknown storage type
new Index({ space: Space.Euclidean, numDimensions: 3, storageDataType: 8 });
// @ts-expect-error typed arrays other than Float32Array and Float64Array are not vectors
index.addItem(new Int8Array(3));
// @ts-expect-error typed results are Float64Array or BigUint64Array ids
index.query([1, 2, 3], 1, { typedResults: 'Float32Array' });
// @ts-expect-error space is read-only
index.space = Space.Euclidean;
// @ts-expect-error length is read-only
index.length = 3;
// @ts-expect-error numLiveElements is read-only
index.numLiveElements = 3;
// @ts-expect-error a single query has no rows
const wrongRow: Id[] = single.neighbors[0];
// @ts-expect-error exact is a boolean
index.query([1, 2, 3], 1, { exact: 'yes' });
// @ts-expect-error ef is no option (queryEf is)
index.query([1, 2, 3], 1, { ef: 100 });
// @ts-expect-error a filter is a list or Set of ids, not a string
index.query([1, 2, 3], 1, { filter: '7' });
// @ts-expect-error view is a boolean
Index.loadIndex('/tmp/index.bin', { view: 1 });
// @ts-expect-error bytes in memory are never viewed
Index.fromBufferAsync(new Uint8Array(8), { view: true });
// @ts-expect-error loadIndex is static
index.loadIndex('/tmp/index.bin');
// @ts-expect-error ids are numbers or bigints
index.getVectors(['1']);
// @ts-expect-error ids may be bigints, so they are not plain numbers
const notNumber: number = index.ids[0];

export const used = [exactBatch, either, typedIds, typedDistances, nearestId, nearest, filtered, filteredBatch, notNumber, firstRow, vector, vectors, distance, known, described, counts, space, storage, ids, copy,
  loaded, wrongRow];

export const reusing = new Index({ space: Space.Euclidean, numDimensions: 2, reuseDeletedSlots: true });
Index.fromBuffer(reusing.toBuffer(), { reuseDeletedSlots: true });

// The Promise members.
export async function promises(controller: AbortController): Promise<void> {
  const added: Id[] = await index.addItemsAsync([[1, 2, 3]], [1n], {
    numThreads: 2,
    signal: controller.signal,
    onProgress: (done: number, total: number) => void (done / total),
  });
  const one: QueryResult = await index.queryAsync([1, 2, 3], 1, { queryEf: 20, signal: controller.signal });
  const many: BatchQueryResult = await index.queryAsync([[1, 2, 3]], 1, { filter: new Set<Id>(added) });
  await index.saveIndexAsync('/tmp/index.bin', { signal: controller.signal });
  const bytes = await index.toBufferAsync();
  const fromFile: Index = await Index.loadIndexAsync('/tmp/index.bin', { numDimensions: 3, signal: controller.signal });
  const fromBytes: Index = await Index.fromBufferAsync(bytes);
  // @ts-expect-error onProgress takes numbers
  index.addItemsAsync([[1, 2, 3]], undefined, { onProgress: (done: string) => done });
  // @ts-expect-error a signal is an AbortSignal
  index.queryAsync([1, 2, 3], 1, { signal: true });
  void [one, many, fromFile, fromBytes];
}

// Deterministic release, directly or through the disposal symbol of `using` declarations.
const released = new Index({ space: Space.Cosine, numDimensions: 2 });
released.close();
released[Symbol.dispose]();
