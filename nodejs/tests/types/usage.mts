// Compiled by types.test.js with tsc --noEmit as an ES module: the named and default imports
// of the package's ES entry must type-check against index.d.mts.
import quiver, { Index, Space, StorageDataType } from 'quiver-node';
import type { Id, IndexOptions, QueryResult } from 'quiver-node';

const options: IndexOptions = { space: Space.Euclidean, numDimensions: 2, storageDataType: StorageDataType.E4M3 };
const index: Index = new Index(options);
const same: typeof Index = quiver.Index;
const label: Id = index.addItem([0.5, 0.25]);
const result: QueryResult = index.query([0.5, 0.25], 1);
const nearest: Id = result.neighbors[0];
const copy: quiver.Index = quiver.Index.fromBuffer(index.toBuffer());

// @ts-expect-error an unknown space value
new Index({ space: 7, numDimensions: 2 });

export const used = [same, label, nearest, copy];

// The Promise members take flat typed batches too.
export const added: Promise<Id[]> = index.addItemsAsync(new Float32Array(4), null, { numThreads: 1 });
export const found = index.queryAsync(new Float32Array([0.5, 0.25]), 1, { filter: [1n, 2] });
export const exact = index.queryAsync([[0.5, 0.25]], 1, { exact: true });
