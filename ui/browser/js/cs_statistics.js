// The statistics of Channel Sounding results against a reference distance, as the Channel
// Sounding view shows them and bench/korvane/cs_accuracy_bench prints them: errors are measured −
// reference; percentiles are nearest-rank. Pure functions, no page needed.
const BINS = 21;

// The nearest-rank percentile of sorted values (q in 0..1).
export function percentile(sorted, q) {
  if (!sorted.length) return null;
  const rank = Math.min(Math.max(Math.ceil(q * sorted.length), 1), sorted.length);
  return sorted[rank - 1];
}

// Statistics of measured distances (metres) against a reference; null without a reference.
export function accuracy(distances, reference) {
  if (!Number.isFinite(reference) || reference < 0) return null;
  const errors = distances.map((d) => d - reference);
  const count = errors.length;
  if (!count) return { count: 0, bias: null, sd: null, p50: null, p95: null, errors };
  const bias = errors.reduce((a, e) => a + e, 0) / count;
  const sd = count > 1 ? Math.sqrt(errors.reduce((a, e) => a + (e - bias) ** 2, 0) / (count - 1)) : 0;
  const absolute = errors.map(Math.abs).sort((a, b) => a - b);
  return { count, bias, sd, p50: percentile(absolute, 0.5), p95: percentile(absolute, 0.95), errors };
}

// Equal bins around 0 wide enough for the largest error: [{ from, to, count }].
export function histogram(errors, bins = BINS) {
  const largest = Math.max(0.05, ...errors.map(Math.abs));
  const width = (2 * largest) / bins;
  const out = Array.from({ length: bins }, (_, i) => ({ from: -largest + i * width, to: -largest + (i + 1) * width, count: 0 }));
  for (const e of errors) out[Math.min(bins - 1, Math.max(0, Math.floor((e + largest) / width)))].count += 1;
  return out;
}
