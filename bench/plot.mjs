// Recall against QPS as an SVG line chart: recall@10 across, QPS up on a logarithmic scale,
// one line per curve. Written here rather than taken from a plotting package so that the
// benchmark folder needs nothing beyond the tools it compares.
//
//   recallQpsSvg(curves, { title, notes }) -> the SVG document as a string
//     curves: [{ label, points: [{ recall, qps }], group, dashed }]   (points in measured order;
//             curves of one group share a colour)
//     notes:  lines of small print under the chart (data set, machine, date)

const palette = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b'];

const escapeText = (text) =>
  String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

const compact = (value) => {
  if (value >= 1e6) return `${value / 1e6}M`;
  if (value >= 1e3) return `${value / 1e3}k`;
  return String(value);
};

// The QPS marks of a logarithmic axis from low to high: 1, 2 and 5 times each power of ten,
// or only the powers when the range spans more than three decades.
function qpsTicks(low, high) {
  const ticks = [];
  const steps = Math.log10(high / low) > 3 ? [1] : [1, 2, 5];
  for (let decade = 10 ** Math.floor(Math.log10(low)); decade <= high; decade *= 10) {
    for (const step of steps) {
      const value = step * decade;
      if (value >= low && value <= high) ticks.push(value);
    }
  }
  return ticks;
}

// Words of `text` on lines of at most `width` characters.
function wrap(text, width) {
  const lines = [];
  let line = '';
  for (const word of String(text).split(' ')) {
    if (line && line.length + 1 + word.length > width) {
      lines.push(line);
      line = word;
    } else {
      line = line ? `${line} ${word}` : word;
    }
  }
  if (line) lines.push(line);
  return lines;
}

export function recallQpsSvg(curves, { title = '', notes = [] } = {}) {
  const drawn = curves.filter((curve) => curve.points.length > 0);
  const points = drawn.flatMap((curve) => curve.points);
  if (points.length === 0) throw new Error('recallQpsSvg: no points to draw');

  const width = 860;
  const plot = { left: 70, top: 40, width: 480, height: 320 };
  const legendLeft = plot.left + plot.width + 20;
  const noteLines = notes.flatMap((note) => wrap(note, 125));
  const height = plot.top + plot.height + 50 + 16 * noteLines.length;

  // Recall from a round value below the lowest point up to 1; QPS from the decade (or half
  // decade) around the points.
  const recallLow = Math.min(0.95, Math.floor(Math.min(...points.map((p) => p.recall)) * 20) / 20);
  const qpsValues = points.map((p) => p.qps);
  const qpsLow = 10 ** (Math.floor(Math.log10(Math.min(...qpsValues)) * 2) / 2);
  const qpsHigh = 10 ** (Math.ceil(Math.log10(Math.max(...qpsValues)) * 2) / 2);
  const x = (recall) => plot.left + ((recall - recallLow) / (1 - recallLow)) * plot.width;
  const y = (qps) =>
    plot.top + plot.height -
    ((Math.log10(qps) - Math.log10(qpsLow)) / (Math.log10(qpsHigh) - Math.log10(qpsLow))) * plot.height;

  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" ` +
           `viewBox="0 0 ${width} ${height}" font-family="sans-serif" font-size="12">`);
  out.push(`<rect width="${width}" height="${height}" fill="white"/>`);
  out.push(`<text x="${plot.left}" y="22" font-size="14" font-weight="bold">${escapeText(title)}</text>`);

  // Grid and axes.
  // The widest step that still gives at least four marks.
  const recallStep = [0.1, 0.05, 0.02, 0.01].find((step) => (1 - recallLow) / step >= 4 - 1e-9) ?? 0.01;
  for (let k = Math.ceil(recallLow / recallStep - 1e-9); k * recallStep <= 1 + 1e-9; k++) {
    const r = k * recallStep;
    const px = x(r).toFixed(1);
    out.push(`<line x1="${px}" y1="${plot.top}" x2="${px}" y2="${plot.top + plot.height}" stroke="#e5e5e5"/>`);
    out.push(`<text x="${px}" y="${plot.top + plot.height + 16}" text-anchor="middle">${r.toFixed(2)}</text>`);
  }
  for (const q of qpsTicks(qpsLow, qpsHigh)) {
    const py = y(q).toFixed(1);
    out.push(`<line x1="${plot.left}" y1="${py}" x2="${plot.left + plot.width}" y2="${py}" stroke="#e5e5e5"/>`);
    out.push(`<text x="${plot.left - 6}" y="${py}" dy="4" text-anchor="end">${compact(q)}</text>`);
  }
  out.push(`<rect x="${plot.left}" y="${plot.top}" width="${plot.width}" height="${plot.height}" ` +
           'fill="none" stroke="#333"/>');
  out.push(`<text x="${plot.left + plot.width / 2}" y="${plot.top + plot.height + 34}" ` +
           'text-anchor="middle">recall@10</text>');
  out.push(`<text transform="translate(18 ${plot.top + plot.height / 2}) rotate(-90)" ` +
           'text-anchor="middle">queries per second (log scale)</text>');

  // Curves, then the legend.
  const groups = [...new Set(drawn.map((curve) => curve.group ?? curve.label))];
  drawn.forEach((curve, i) => {
    const colour = palette[groups.indexOf(curve.group ?? curve.label) % palette.length];
    const path = curve.points.map((p) => `${x(p.recall).toFixed(1)},${y(p.qps).toFixed(1)}`).join(' ');
    const dash = curve.dashed ? ' stroke-dasharray="6 4"' : '';
    out.push(`<polyline points="${path}" fill="none" stroke="${colour}" stroke-width="2"${dash}/>`);
    for (const p of curve.points) {
      out.push(`<circle cx="${x(p.recall).toFixed(1)}" cy="${y(p.qps).toFixed(1)}" r="2.5" fill="${colour}"/>`);
    }
    const ly = plot.top + 10 + 20 * i;
    out.push(`<line x1="${legendLeft}" y1="${ly}" x2="${legendLeft + 24}" y2="${ly}" stroke="${colour}" ` +
             `stroke-width="2"${dash}/>`);
    out.push(`<text x="${legendLeft + 30}" y="${ly}" dy="4">${escapeText(curve.label)}</text>`);
  });

  noteLines.forEach((note, i) => {
    out.push(`<text x="${plot.left}" y="${plot.top + plot.height + 56 + 16 * i}" fill="#555">` +
             `${escapeText(note)}</text>`);
  });
  out.push('</svg>');
  return `${out.join('\n')}\n`;
}
