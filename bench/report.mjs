// The table of the side-by-side benchmark: medians over the repeats, and the QPS of each
// tool at recall@10 = 0.99, interpolated between the measured search breadths. printTable
// returns the curves it drew the table from: for "mode tool input", the median recall and
// QPS at each breadth.

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const inputName = (input, batch) =>
  input === 'typed' ? 'Float32Array' : batch ? 'number[][]' : 'number[]';

const pad = (text, width) => String(text).padStart(width);
const fixed = (value, digits) => (value === undefined || value === null ? 'n/a' : value.toFixed(digits));
const integer = (value) => (value === undefined || value === null ? 'n/a' : Math.round(value).toLocaleString('en-US'));

function select(measurements, filter) {
  return measurements.filter((m) => Object.entries(filter).every(([key, value]) => m[key] === value));
}

// recall@k of `found` (one list of ids per query) against `truth`, k exact ids per query.
export function recall(found, truth, k) {
  let hits = 0;
  for (let q = 0; q < found.length; q++) {
    const expected = new Set(truth.subarray(q * k, (q + 1) * k));
    for (const id of found[q].slice(0, k)) if (expected.has(id)) hits++;
  }
  return hits / (found.length * k);
}

// The QPS at `target` recall along the breadths (in measured order), interpolating log QPS
// linearly in recall between the two breadths around the first crossing. When the smallest
// breadth already reaches the target its QPS is given (a lower bound); null when none does.
export function qpsAtRecall(points, target) {
  for (let i = 0; i < points.length; i++) {
    if (points[i].recall < target) continue;
    if (i === 0) return points[0].qps;
    const a = points[i - 1];
    const b = points[i];
    const t = (target - a.recall) / (b.recall - a.recall);
    return Math.exp(Math.log(a.qps) + t * (Math.log(b.qps) - Math.log(a.qps)));
  }
  return null;
}

export function printTable(measurements, params) {
  const tools = ['quiver', 'usearch'];
  const lines = [];
  const ratio = (a, b) => (a && b ? (a / b).toFixed(2) : 'n/a');
  lines.push('');
  lines.push(`quiver-node vs usearch: ${params.count} x ${params.dimensions} (${params.clusters} clusters in ${params.latent} latent dimensions), ` +
             `${params.queries} queries, k = ${params.k}, M = ${params.M}, ` +
             `efConstruction = ${params.efConstruction}, ${params.allThreads} threads; ` +
             `medians of ${params.repeats} (builds: ${params.buildRepeats})`);

  lines.push('');
  lines.push(`${'Build, seconds'.padEnd(40)}${pad('quiver', 10)}${pad('usearch', 10)}${pad('quiver/usearch', 16)}`);
  for (const threads of [1, params.allThreads]) {
    for (const input of ['array', 'typed']) {
      const [q, u] = tools.map((tool) => {
        const s = select(measurements, { tool, op: 'build', threads, input }).map((m) => m.seconds);
        return s.length ? median(s) : null;
      });
      const label = `  ${threads} thread${threads === 1 ? '' : 's'}, ${inputName(input, true)}`;
      lines.push(`${label.padEnd(40)}${pad(fixed(q, 2), 10)}${pad(fixed(u, 2), 10)}${pad(ratio(q, u), 16)}`);
    }
  }

  const curves = new Map();
  for (const [mode, threads, title] of [
    ['single', 1, 'One query per call, 1 thread'],
    ['batch', params.allThreads, `Batch of ${params.queries} per call, ${params.allThreads} threads`],
  ]) {
    lines.push('');
    lines.push(`${title}: recall@10 and QPS`);
    const columns = [];
    for (const tool of tools) {
      for (const input of ['array', 'typed']) columns.push({ tool, input, label: `${tool} ${inputName(input, mode === 'batch')}` });
    }
    lines.push(`  ${'ef'.padEnd(5)}${columns.map((c) => pad(c.label, 24)).join('')}`);
    for (const c of columns) curves.set(`${mode} ${c.tool} ${c.input}`, []);
    for (const ef of params.efs) {
      const cells = columns.map((c) => {
        const runs = select(measurements, { tool: c.tool, op: 'query', mode, input: c.input, ef });
        if (!runs.length) return pad('n/a', 24);
        const point = { recall: median(runs.map((m) => m.recall)), qps: median(runs.map((m) => m.qps)) };
        curves.get(`${mode} ${c.tool} ${c.input}`).push(point);
        return pad(`${point.recall.toFixed(4)} ${pad(integer(point.qps), 9)}`, 24);
      });
      lines.push(`  ${String(ef).padEnd(5)}${cells.join('')}`);
    }
  }

  lines.push('');
  lines.push(`${'QPS at recall@10 = 0.99'.padEnd(40)}${pad('quiver', 10)}${pad('usearch', 10)}${pad('quiver/usearch', 16)}`);
  const summary = [];
  for (const mode of ['single', 'batch']) {
    for (const input of ['array', 'typed']) {
      const [q, u] = tools.map((tool) => {
        const points = curves.get(`${mode} ${tool} ${input}`);
        return points?.length ? qpsAtRecall(points, 0.99) : null;
      });
      summary.push({ bench: 'compare', op: 'qpsAtRecall', recall: 0.99, mode, input, quiver: q, usearch: u,
                     ratio: q && u ? q / u : null });
      const label = `  ${mode === 'single' ? 'one per call, 1 thread' : `batch, ${params.allThreads} threads`}, ${inputName(input, mode === 'batch')}`;
      lines.push(`${label.padEnd(40)}${pad(integer(q), 10)}${pad(integer(u), 10)}${pad(ratio(q, u), 16)}`);
    }
  }
  for (const entry of summary) console.log(JSON.stringify(entry));
  console.log(lines.join('\n'));
  return curves;
}
