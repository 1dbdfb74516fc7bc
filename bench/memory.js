'use strict';

// Memory and growth figures of the module, each scenario in a fresh child process so that
// resident-set figures start from the same point:
//   growth     one-by-one adds from the default capacity against the same adds into a
//              preset capacity (time ratio)
//   empty      native memory of 10,000 live empty indexes
//   create-*   peak RSS of a loop that creates and drops 100,000 small indexes: without
//              yielding, closing each, and yielding every 1,000
//   capacity   RSS and time of new Index({ maxElements: 1e8 }) and of loading a small
//              buffer whose stored capacity says 1e8
//   build-*    peak RSS of one addItems() of 60,000 x 784 beyond what stays when it returns
//              (the caller's data and the index): from one flat Float32Array (typed), an array
//              of Float32Array rows (rows) and number[][] (arrays); the first two are read in
//              place, the last converted once
// Run with: node bench/memory.js [--quick] [scenario ...]   (QUIVER_MODULE names another
// build; --quick makes the growth scenario short)

const { execFileSync } = require('node:child_process');
const path = require('node:path');

const modulePath = process.env.QUIVER_MODULE
  ? path.resolve(process.env.QUIVER_MODULE)
  : path.resolve(__dirname, '..');

const mb = (bytes) => (bytes / 2 ** 20).toFixed(1);

function randomVectors(count, dimensions, seed) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 2 ** 31 - 1;
  };
  return Array.from({ length: count }, () => Array.from({ length: dimensions }, next));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function createAndDrop({ close, yieldEvery }) {
  const { Index, Space } = require(modulePath);
  const vector = randomVectors(1, 16, 3)[0];
  let peak = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < 100000; i += 1) {
    const index = new Index({ space: Space.Euclidean, numDimensions: 16 });
    index.addItem(vector);
    if (close) index.close();
    if (i % 1000 === 0) peak = Math.max(peak, process.memoryUsage().rss);
    if (yieldEvery > 0 && i % yieldEvery === 0) await new Promise(setImmediate);
  }
  peak = Math.max(peak, process.memoryUsage().rss);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const how = close ? 'closed at once' : yieldEvery > 0 ? `dropped, yielding every ${yieldEvery}` : 'dropped';
  return `create-drop: 100,000 indexes of 16 dimensions with one vector, created and ${how} in a ` +
    `loop: peak RSS ${mb(peak)} MB, ${ms.toFixed(0)} ms`;
}

// Peak RSS during one batch add beyond the RSS once it returned: what the call needed on top
// of the caller's data and the index it built.
function buildPeak(kind) {
  const { Index, Space } = require(modulePath);
  const count = quick ? 5000 : 60000;
  const dimensions = quick ? 128 : 784;
  const flat = new Float32Array(count * dimensions);
  for (let i = 0; i < flat.length; i += 1) flat[i] = Math.sin(i * 12.9898) * 0.5;
  const input = kind === 'typed' ? flat
    : kind === 'rows' ? Array.from({ length: count }, (_, r) => flat.subarray(r * dimensions, (r + 1) * dimensions))
    : Array.from({ length: count }, (_, r) => Array.from(flat.subarray(r * dimensions, (r + 1) * dimensions)));
  global.gc?.();
  const before = process.memoryUsage().rss;
  const index = new Index({ space: Space.Euclidean, numDimensions: dimensions, M: 8, efConstruction: 16,
                            maxElements: count });
  index.addItems(input);
  const after = process.memoryUsage().rss;
  const peak = process.resourceUsage().maxRSS * 1024;
  return `build-${kind}: addItems of ${count} x ${dimensions} from ${kind === 'typed' ? 'one Float32Array'
    : kind === 'rows' ? 'Float32Array rows' : 'number[][]'}: RSS ${mb(before)} MB before, ${mb(after)} MB after ` +
    `(index ${mb(after - before)} MB), peak ${mb(peak)} MB: ${mb(peak - after)} MB beyond the data and the index ` +
    `(${index.numElements} vectors)`;
}

const scenarios = {
  growth() {
    const { Index, Space } = require(modulePath);
    const count = quick ? 5000 : 40000;
    const vectors = randomVectors(count, 128, 7);
    const run = (maxElements) => {
      // A small construction breadth, so that insertion itself costs little next to growth.
      const index = new Index({ space: Space.Euclidean, numDimensions: 128, maxElements, efConstruction: 16 });
      const start = process.hrtime.bigint();
      for (const vector of vectors) index.addItem(vector);
      return Number(process.hrtime.bigint() - start) / 1e6;
    };
    const grown = [];
    const preset = [];
    // Interleaved, so that the machine's load affects both alike.
    for (let round = 0; round < 3; round += 1) {
      grown.push(run(1));
      preset.push(run(count));
    }
    const g = median(grown);
    const p = median(preset);
    return `growth: ${count} x 128 added one by one: from capacity 1 ${g.toFixed(0)} ms, ` +
      `preset capacity ${p.toFixed(0)} ms, ratio ${(g / p).toFixed(2)} (medians of 3)`;
  },

  empty() {
    const { Index, Space } = require(modulePath);
    global.gc?.();
    const before = process.memoryUsage();
    const kept = [];
    for (let i = 0; i < 10000; i += 1) kept.push(new Index({ space: Space.Euclidean, numDimensions: 16 }));
    global.gc?.();
    const after = process.memoryUsage();
    const rss = after.rss - before.rss;
    const heap = after.heapTotal - before.heapTotal;
    return `empty: 10,000 live empty indexes: RSS +${mb(rss)} MB, of which JS heap ` +
      `+${mb(heap)} MB, native about ${mb(rss - heap)} MB (${kept.length} kept)`;
  },

  // Node runs the finalizers of collected indexes only once the JavaScript stack unwinds, so
  // a loop that never yields keeps every dropped index until it ends, however often the
  // collector runs; close() releases each at once.
  'create-drop'() {
    return createAndDrop({ close: false, yieldEvery: 0 });
  },
  'create-close'() {
    return createAndDrop({ close: true, yieldEvery: 0 });
  },
  'create-drop-yield'() {
    return createAndDrop({ close: false, yieldEvery: 1000 });
  },

  capacity() {
    const { Index, Space } = require(modulePath);
    const measure = (make) => {
      const before = process.memoryUsage().rss;
      const start = process.hrtime.bigint();
      const index = make();
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      const rss = process.memoryUsage().rss - before;
      return { index, text: `RSS +${mb(rss)} MB in ${ms.toFixed(1)} ms` };
    };
    const built = measure(() => new Index({ space: Space.Euclidean, numDimensions: 4, maxElements: 1e8 }));
    const small = new Index({ space: Space.Euclidean, numDimensions: 4 }).toBuffer();
    // The stored capacity is the second field of the graph body, after the 19-byte header.
    small.writeBigUInt64LE(100000000n, 19 + 8);
    const loaded = measure(() => Index.fromBuffer(small));
    return `capacity: new Index({ maxElements: 1e8 }) ${built.text} ` +
      `(maxElements ${built.index.maxElements}); fromBuffer of ${small.length} bytes stating ` +
      `capacity 1e8 ${loaded.text} (maxElements ${loaded.index.maxElements})`;
  },

  'build-typed'() {
    return buildPeak('typed');
  },
  'build-rows'() {
    return buildPeak('rows');
  },
  'build-arrays'() {
    return buildPeak('arrays');
  },
};

const quick = process.argv.includes('--quick');
const requested = process.argv.slice(2).filter((argument) => argument !== '--quick');
if (requested.length === 1 && requested[0].startsWith('--run=')) {
  Promise.resolve(scenarios[requested[0].slice(6)]()).then((line) => console.log(line));
} else {
  for (const name of requested.length > 0 ? requested : Object.keys(scenarios)) {
    if (!scenarios[name]) throw new Error(`unknown scenario ${name}`);
    try {
      const childArguments = ['--expose-gc', __filename, `--run=${name}`, ...(quick ? ['--quick'] : [])];
      process.stdout.write(execFileSync(process.execPath, childArguments,
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
    } catch (error) {
      console.log(`${name}: failed (${error.status ?? error.signal})`);
    }
  }
}
