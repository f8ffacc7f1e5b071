// Median and p99 (nearest rank) of a set of timings, printed the way the benchmarks print them.

export function percentile(sorted: readonly number[], p: number): number {
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[Math.min(rank, sorted.length) - 1] ?? Number.NaN;
}

export function summarise(label: string, samples: readonly number[], unit: 'ms' | 'µs' = 'ms'): string {
  const sorted = [...samples].sort((a, b) => a - b);
  const scale = unit === 'µs' ? 1_000 : 1;
  const show = (value: number) => `${(value * scale).toFixed(unit === 'µs' ? 1 : 2)} ${unit}`;
  return `${label}: n=${sorted.length} median ${show(percentile(sorted, 50))} p99 ${show(percentile(sorted, 99))} (min ${show(sorted[0] ?? Number.NaN)}, max ${show(sorted.at(-1) ?? Number.NaN)})`;
}
