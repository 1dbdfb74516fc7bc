// Type declarations for quiver-node: approximate nearest-neighbour search over dense
// vectors, on a hierarchical proximity graph held in native memory.

/**
 * The distance spaces an index can measure in. The values are those stored in index files.
 */
export declare const Space: {
  /** Squared Euclidean distance (no square root is taken). */
  readonly Euclidean: 0;
  /** 1 - cosine similarity: vectors are scaled to unit length before they are stored or searched. */
  readonly Cosine: 2;
  /** 1 - inner product. Stored vectors carry one hidden extra component that equalises their norms. */
  readonly InnerProduct: 1;
};
/** One of the values of {@link Space}. */
export type Space = (typeof Space)[keyof typeof Space];

/**
 * How an index keeps its vectors in memory and in files. Vectors always enter and leave as
 * 32-bit floats.
 */
export declare const StorageDataType: {
  /** A signed byte q standing for q / 127; values must lie in [-128/127, 1] (Cosine indexes normalise first). */
  readonly Float8: 16;
  /** IEEE 754 single precision. */
  readonly Float32: 32;
  /** A one-byte float with 4 exponent and 3 mantissa bits; values must lie in [-448, 448]. */
  readonly E4M3: 48;
};
/** One of the values of {@link StorageDataType}. */
export type StorageDataType = (typeof StorageDataType)[keyof typeof StorageDataType];

/**
 * A Node.js Buffer when the project has Node's type declarations (@types/node), else the
 * Uint8Array that every Buffer is; the declarations need nothing beyond the language's own.
 */
export type NodeBuffer = typeof globalThis extends { Buffer: { from(data: string): infer B } }
  ? B
  : Uint8Array;

/**
 * A vector: one number per dimension, as an array of numbers, a `Float32Array` or a
 * `Float64Array`. Values are rounded to 32-bit floats and never kept: the caller may reuse the
 * memory as soon as the call returns (a synchronous batch reads `Float32Array` values where
 * they lie). Other typed arrays are not accepted.
 */
export type Vector = readonly number[] | Float32Array | Float64Array;

/**
 * Several vectors: an array of vectors (arrays of numbers and typed arrays may be mixed), or
 * one flat `Float32Array` or `Float64Array` holding the rows one after another,
 * `numDimensions` values each, so that its length (a multiple of `numDimensions`, else a
 * `RangeError` naming both numbers) gives the row count.
 */
export type Vectors = readonly Vector[] | Float32Array | Float64Array;

/**
 * An id: an unsigned 64-bit identifier. Given as a number, it must be an integer from 0 to
 * `Number.MAX_SAFE_INTEGER`; given as a bigint, anything from 0n to 2n ** 64n - 1n. Ids
 * come back as numbers when they are at most `Number.MAX_SAFE_INTEGER` and as bigints
 * otherwise, so an index that holds only such ids never returns a bigint.
 */
export type Id = number | bigint;

/** A list of ids: an array of numbers and bigints, a `BigUint64Array` or a `Float64Array`. */
export type IdList = readonly Id[] | BigUint64Array | Float64Array;

/** The parameters of a new index. */
export interface IndexOptions {
  /** The distance space. */
  space: Space;
  /** The number of components of every vector. */
  numDimensions: number;
  /** Links per element in the graph's upper layers (twice as many in the bottom layer). Default 12. */
  M?: number;
  /** Breadth of the search that links a new element; kept at no less than M. Default 200. */
  efConstruction?: number;
  /** Seed of the random level of each new element. Default 1. */
  randomSeed?: number;
  /** Initial capacity in elements; additions grow it as needed. Default 1. */
  maxElements?: number;
  /** How vectors are stored. Default {@link StorageDataType.Float32}. */
  storageDataType?: StorageDataType;
  /**
   * When true, an id that is not in the index yet takes the slot of an element marked deleted
   * (whose id is then forgotten: `has` is false for it and it leaves {@link Index.ids}) instead of
   * a new slot, so that replacing ids over time does not grow memory or files. `numElements`
   * (slots in use) and `length` then stay the same. Re-adding a deleted id still revives it.
   * Default false; files do not record it, so give it again when loading.
   */
  reuseDeletedSlots?: boolean;
}

/**
 * Options of {@link Index.loadIndex} and {@link Index.fromBuffer}. For data with a header
 * (everything saved by this module) they are optional expectations: a value that differs
 * from the header makes the load throw. For a bare graph body without header they are
 * required and say how to read it.
 */
export interface LoadOptions {
  space?: Space;
  numDimensions?: number;
  storageDataType?: StorageDataType;
  /** As {@link IndexOptions.reuseDeletedSlots}, for the loaded index; refused by a view. */
  reuseDeletedSlots?: boolean;
  /**
   * {@link Index.loadIndex} and {@link Index.loadIndexAsync} only: open the file as a
   * read-only view instead of reading it into memory. The file is mapped and shared, so
   * processes that view one file hold one copy of it in the system's page cache, and opening
   * reads little more than its header. A view answers every member that reads (queries,
   * vectors, ids, `has`, distances, saving a copy); every member that would change it
   * (`addItem(s)`, `addItemsAsync`, `markDeleted`, `unmarkDeleted`, `resize`, setting
   * `maxElements`) throws an Error saying so; `ef` may be set. `close()` releases the file.
   * A view checks the file's lengths and parameters when it opens, and each link, label and
   * level where a member uses it, throwing an Error for a damaged file there. Default false.
   */
  view?: boolean;
}

/** The options of {@link Index.fromBuffer}: bytes in memory are always read, never viewed. */
export type BufferLoadOptions = Omit<LoadOptions, 'view'>;

/**
 * The options object of {@link Index.query}. This object and those of the Promise members
 * refuse a key they do not know (their own keys, not inherited ones) with a `TypeError` that
 * names it and the known ones, so that a misspelt option is not ignored.
 */
export interface QueryOptions {
  /**
   * Only these ids may be returned: an array (of numbers and/or BigInts), a `Float64Array`, a
   * `BigUint64Array` or a `Set`. Ids that are not in the index, or are marked deleted, are
   * never returned. When fewer than `k` allowed ids are live the result holds all of them
   * (every row of a batch the same number), nearest first, instead of raising an Error. When
   * the allowed elements are few the query measures every one of them exactly; otherwise it
   * searches the graph. Typed arrays convert fastest. `undefined` or `null` means no filter.
   * @throws TypeError for another kind of value or an element that is neither a number nor a
   * BigInt; RangeError for an element that is not a valid id; both before any search.
   */
  filter?: IdList | ReadonlySet<Id> | null;
  /** Worker threads of a batch query; 0 or below uses one per processor the process may use (its CPU affinity and CPU quota). */
  numThreads?: number;
  /** The search breadth of this query, at least `k`; 0 or below uses the index's {@link Index.ef}. */
  queryEf?: number;
  /**
   * When true, the query measures every live element (with `filter`, every allowed one)
   * instead of searching the graph: the true nearest, with the distances a search would
   * report, at a cost that grows with the index. Results, shapes and errors are those of the
   * same query without it; `queryEf` is only checked against `k`. A single query splits its
   * scan over `numThreads` threads (0 or below: one per processor the process may use), a batch
   * its rows. Default false.
   * @throws TypeError when it is not a boolean.
   */
  exact?: boolean;
}

/** What every Promise member accepts in its options. */
export interface AsyncOptions {
  /**
   * Aborting it rejects the Promise with an `AbortError` (a `DOMException`): at once when it
   * is already aborted; between rows for a batch add or a batch query; before the work starts
   * for the others.
   */
  signal?: AbortSignal;
}

/** The options of {@link Index.addItemsAsync}. */
export interface AddItemsAsyncOptions extends AsyncOptions {
  /** Worker threads of the batch; 0 or below uses one per processor the process may use (its CPU affinity and CPU quota). */
  numThreads?: number;
  /**
   * Called on the JavaScript thread with the rows inserted so far and the row count, about
   * ten times a second while the batch runs and once when it settles.
   */
  onProgress?: (done: number, total: number) => void;
}

/** The options of {@link Index.queryAsync}: those of {@link Index.query} and a signal. */
export interface QueryAsyncOptions extends QueryOptions, AsyncOptions {}

/** The options of {@link Index.loadIndexAsync}. */
export interface LoadAsyncOptions extends LoadOptions, AsyncOptions {}

/** The options of {@link Index.fromBufferAsync}. */
export interface BufferLoadAsyncOptions extends BufferLoadOptions, AsyncOptions {}

/**
 * Query options asking for typed results (see {@link TypedQueryResult}), the ids in a typed
 * array of the type `typedResults` names. A `Float64Array` holds every id up to
 * `Number.MAX_SAFE_INTEGER` exactly; a larger id found makes the query throw a `RangeError`
 * that says to use `'BigUint64Array'`, which holds every id.
 */
export interface TypedQueryOptions<Ids extends 'Float64Array' | 'BigUint64Array'> extends QueryOptions {
  typedResults: Ids;
}

/**
 * The result of a query with one vector: an empty array that carries the labels and
 * distances of the k nearest elements, nearest first.
 */
export type QueryResult = [] & {
  /** Ids, nearest first. */
  neighbors: Id[];
  /** Distances in the index's space, matching `neighbors` position by position. */
  distances: number[];
};

/** The result of a query with several vectors: one row of k results per query vector. */
export interface BatchQueryResult {
  neighbors: Id[][];
  distances: number[][];
}


/**
 * The result of a query asked for typed results: k ids and k distances per query vector,
 * nearest first, one query vector after another in one flat array each.
 */
export interface TypedQueryResult<Ids extends Float64Array | BigUint64Array> {
  neighbors: Ids;
  distances: Float32Array;
}

declare global {
  interface SymbolConstructor {
    /** The method name of `using` declarations' disposal (where the runtime defines it). */
    readonly dispose: unique symbol;
  }
}

/**
 * An approximate nearest-neighbour index over vectors of a fixed number of dimensions.
 *
 * Elements are stored under ids ({@link Id}). Every method is synchronous; batch additions
 * and queries may use worker threads for the duration of the call. Argument errors throw a
 * `TypeError`; an id, count or size outside its range (a fractional or negative id, `k` of
 * 1e12, `maxElements` of -1, ...) throws a `RangeError` naming the parameter and its range
 * (fractions of counts and sizes are dropped); so does a vector to be stored or searched that
 * holds NaN or an infinity, or (for InnerProduct) whose squared norm is beyond the float
 * range, naming the vector and the component. Failures of the index (wrong dimensions, an
 * unknown id, too few results, a value the storage type cannot hold, ...) throw an `Error`
 * carrying its message. A refused vector or batch leaves the index exactly as it was. The
 * native index is freed by {@link Index.close} (or by `using index = new Index(...)` at the
 * end of its block) or else when the object is garbage-collected; the memory it holds is
 * reported to the garbage collector, so that many dropped indexes are collected promptly.
 */
export declare class Index {
  /**
   * Creates an empty index.
   * @throws TypeError when `options` is not an object, lacks `space` or `numDimensions`, or
   * names an unknown storage type; Error when the index cannot be built (an unknown space).
   */
  constructor(options: IndexOptions);

  /**
   * Adds one vector under `id`, or under the index's next counter value when no id (or
   * `undefined` or `null`) is given, and returns the id used. Adding under an existing id
   * replaces its vector.
   */
  addItem(vector: Vector, id?: Id | null): Id;

  /**
   * Adds one vector per row, under the given `ids` (one per row) or under the counter's next
   * values (row r takes the r-th, on any number of threads), and returns the ids in row order. `numThreads` of 0 or below uses one per processor the process may use (its CPU affinity and CPU quota).
   * Every row is checked before the first is stored, so a refused batch stores nothing.
   */
  addItems(vectors: Vectors, ids?: IdList | null, numThreads?: number): Id[];

  /**
   * The `k` (default 1) nearest stored elements to one vector, nearest first. `queryEf`, when
   * positive, is the search breadth for this query and must be at least `k`; otherwise the
   * index's {@link ef} is used. A typed array of exactly `numDimensions` values is one
   * vector; any other typed array is a flat batch of rows (see {@link Vectors}).
   * @throws Error when fewer than `k` elements are found; RangeError when `k` is not from 0
   * to 2^31 - 1.
   */
  query(vector: readonly number[], k?: number, numThreads?: number, queryEf?: number): QueryResult;
  /** Any query, with its results in typed arrays (one vector or a batch alike). */
  query(vectors: Vector | Vectors, k: number | undefined, options: TypedQueryOptions<'Float64Array'>): TypedQueryResult<Float64Array>;
  query(vectors: Vector | Vectors, k: number | undefined, options: TypedQueryOptions<'BigUint64Array'>): TypedQueryResult<BigUint64Array>;
  /**
   * The `k` nearest stored elements to one vector among the ids `options.filter` allows (all
   * of them when there are fewer than `k`), with the breadth `options.queryEf`.
   * @throws TypeError or RangeError for a bad filter or option, before any search.
   */
  query(vector: readonly number[], k: number | undefined, options: QueryOptions): QueryResult;
  /** The `k` nearest stored elements to each of several vectors, one row per vector. */
  query(vectors: readonly Vector[], k?: number, numThreads?: number, queryEf?: number): BatchQueryResult;
  /** As the filtered single query, for each of several vectors, on `options.numThreads` threads. */
  query(vectors: readonly Vector[], k: number | undefined, options: QueryOptions): BatchQueryResult;
  /** One vector or a flat batch, told apart by the length. */
  query(values: Float32Array | Float64Array, k?: number, numThreads?: number, queryEf?: number): QueryResult | BatchQueryResult;
  query(values: Float32Array | Float64Array, k: number | undefined, options: QueryOptions): QueryResult | BatchQueryResult;

  /** The stored vector of an id (normalised for Cosine, quantised for Float8 and E4M3). */
  getVector(id: Id): number[];

  /** The stored vectors of several ids, in the order of `ids`. */
  getVectors(ids: IdList): number[][];

  /** Marks an id as deleted: queries skip it, but it keeps its slot and stays in {@link ids}. */
  markDeleted(id: Id): void;

  /** Clears the deletion mark of an id. */
  unmarkDeleted(id: Id): void;

  /** Sets the capacity to `newSize` elements; throws when that is below {@link numElements}. */
  resize(newSize: number): void;

  /**
   * Saves the whole index to a file, replacing it only once the save has succeeded.
   * @throws TypeError when the path holds a NUL byte.
   */
  saveIndex(path: string): void;

  /**
   * Loads an index saved by {@link saveIndex}, or a bare graph body described by `options`.
   * @throws Error when the file cannot be read or disagrees with `options`; TypeError when a
   * body without header comes without `numDimensions` or with an unknown storage type.
   */
  static loadIndex(path: string, options?: LoadOptions): Index;

  /**
   * The distance between two vectors, as this index measures it; NaN when either holds NaN.
   * Never changes the index.
   */
  getDistance(a: Vector, b: Vector): number;

  /** The whole index in the format of {@link saveIndex}. */
  toBuffer(): NodeBuffer;

  /** Loads an index from bytes made by {@link toBuffer}; `options` as for {@link loadIndex}. */
  static fromBuffer(buffer: Uint8Array, options?: BufferLoadOptions): Index;

  /**
   * As {@link addItems}, on the module's own threads; the vectors and ids are copied before
   * it returns, so the caller may change them at once. Aborting `options.signal` stops the
   * batch between rows: the rows inserted stay, and the rejection's message says how many.
   * Argument errors reject (with the errors {@link addItems} throws) without queuing work.
   */
  addItemsAsync(vectors: Vectors, ids?: IdList | null, options?: AddItemsAsyncOptions): Promise<Id[]>;

  /**
   * As {@link query}, on the module's own threads: one vector, or a batch that an aborted
   * `options.signal` stops between queries.
   */
  queryAsync(vector: readonly number[], k?: number, options?: QueryAsyncOptions): Promise<QueryResult>;
  queryAsync(vectors: readonly Vector[], k?: number, options?: QueryAsyncOptions): Promise<BatchQueryResult>;
  /** One vector or a flat batch, told apart by the length, as for {@link query}. */
  queryAsync(values: Float32Array | Float64Array, k?: number, options?: QueryAsyncOptions): Promise<QueryResult | BatchQueryResult>;

  /** As {@link saveIndex}, on the module's own threads. */
  saveIndexAsync(path: string, options?: AsyncOptions): Promise<void>;

  /** As {@link toBuffer}, on the module's own threads. */
  toBufferAsync(options?: AsyncOptions): Promise<NodeBuffer>;

  /** As {@link loadIndex}, on the module's own threads. */
  static loadIndexAsync(path: string, options?: LoadAsyncOptions): Promise<Index>;

  /** As {@link fromBuffer}, on the module's own threads; the bytes are copied first. */
  static fromBufferAsync(buffer: Uint8Array, options?: BufferLoadAsyncOptions): Promise<Index>;

  /**
   * Whether the index holds the id, marked deleted or not (see {@link isDeleted}); an id whose
   * slot went to another id ({@link IndexOptions.reuseDeletedSlots}) is no longer held.
   */
  has(id: Id): boolean;

  /**
   * Whether the index holds the id and it is marked deleted; false for an id it does not hold.
   * An id is live, found by queries and by {@link getVector}, when `has(id) && !isDeleted(id)`.
   */
  isDeleted(id: Id): boolean;

  /**
   * "Index(space=..., dimensions=..., storageDatatType=..., M=..., efConstruction=...,
   * numElements=..., maxElements=...)".
   */
  toString(): string;

  /** The distance space. */
  readonly space: Space;
  /** The number of components of every vector. */
  readonly numDimensions: number;
  /** The graph's link count parameter. */
  readonly M: number;
  /** The breadth of the search that links new elements. */
  readonly efConstruction: number;
  /** The capacity in elements; assigning to it resizes the index, like {@link resize}. */
  maxElements: number;
  /** How vectors are stored. */
  readonly storageDataType: StorageDataType;
  /** The number of elements stored, those marked deleted included. */
  readonly numElements: number;
  /** Every id in the index (those marked deleted included), in no particular order. */
  readonly ids: Id[];
  /** The search breadth of queries that give no `queryEf`; 10 for a new or loaded index. */
  ef: number;
  /** The number of ids in the index, those marked deleted included. */
  readonly length: number;
  /** The number of elements not marked deleted: the most a query without a filter can find. */
  readonly numLiveElements: number;

  /**
   * Frees the native index now instead of at garbage collection. Afterwards every member
   * throws the Error "Index.close() was called; this index can no longer be used.";
   * closing again does nothing.
   */
  close(): void;
  /** The same as {@link close}, for `using` declarations. */
  [Symbol.dispose](): void;
}

