import { readFileSync } from 'node:fs';
import { percentile, wallClock } from './benchClock';

// The stage times the test flavour writes with VIR_TEST_RELAY_MARKS=<file>: one line per relay text
// forwarded to the page, "<eventId> <read> <main> <dispatched>" in CLOCK_MONOTONIC nanoseconds.
// Node's process.hrtime reads the same clock, so the bench puts them beside its own wall-clock times
// to the microsecond; only the page's time is whole milliseconds (see benchClock.ts).

export const RELAY_MARKS_VARIABLE = 'VIR_TEST_RELAY_MARKS';

type Marks = { read: number; main: number; dispatched: number };

// One measured frame: written by the double at `sent`, seen by the page at `page` (bench wall clock);
// `status` is its call signal's.
export type MeasuredFrame = { eventId: string; status: string; sent: number; page: number };

const STAGES = ['socket read', 'to the main loop', 'main loop -> web view', 'web view -> page listener'] as const;

// How far the bench's wall clock (ms) is ahead of CLOCK_MONOTONIC (ms), read back to back.
function wallMinusMonotonic(): number {
  const before = Number(process.hrtime.bigint()) / 1e6;
  const wall = wallClock.now();
  const after = Number(process.hrtime.bigint()) / 1e6;
  return wall - (before + after) / 2;
}

export function readRelayMarks(file: string): Map<string, Marks> {
  const marks = new Map<string, Marks>();
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const [eventId, read, main, dispatched] = line.split(' ');
    if (eventId === undefined || dispatched === undefined) continue;
    const ms = (ns: string) => Number(BigInt(ns)) / 1e6;
    // A frame delivered again keeps its first marks.
    if (!marks.has(eventId)) marks.set(eventId, { read: ms(read!), main: ms(main!), dispatched: ms(dispatched) });
  }
  return marks;
}

// Each frame's time split into its stages, in ms: written -> read from the socket (native), -> picked
// up by the main loop, -> handed to the web view, -> the page's listener.
function stagesOf(frame: MeasuredFrame, marks: Marks, offset: number): number[] {
  const read = marks.read + offset;
  const main = marks.main + offset;
  const dispatched = marks.dispatched + offset;
  return [read - frame.sent, main - read, dispatched - main, frame.page - dispatched];
}

// The split of the slowest `share` of the frames, each on a line, and the median of every stage over
// all frames for comparison.
export function slowFrameSplit(label: string, frames: MeasuredFrame[], marks: Map<string, Marks>, share = 0.01): string {
  const offset = wallMinusMonotonic();
  const split = frames.flatMap((frame) => {
    const marked = marks.get(frame.eventId);
    return marked ? [{ status: frame.status, total: frame.page - frame.sent, stages: stagesOf(frame, marked, offset) }] : [];
  });
  if (split.length < frames.length) throw new Error(`${frames.length - split.length} of ${frames.length} frames left no marks`);
  const ms = (value: number) => value.toFixed(2).padStart(7);
  const median = (index: number) => percentile(split.map((frame) => frame.stages[index]!).sort((a, b) => a - b), 50);
  const slowest = [...split].sort((a, b) => b.total - a.total).slice(0, Math.max(1, Math.ceil(share * split.length)));
  const lines = [
    `${label}: the slowest ${slowest.length} of ${split.length} frames, ms (${STAGES.join(' | ')})`,
    `    ${'median, all'.padStart(14)} frame ${ms(percentile(split.map((frame) => frame.total).sort((a, b) => a - b), 50))} = ${STAGES.map((_, index) => ms(median(index))).join(' |')}`,
    ...slowest.map((frame) => `    ${frame.status.padStart(14)} frame ${ms(frame.total)} = ${frame.stages.map(ms).join(' |')}`),
  ];
  const total = slowest.reduce((sum, frame) => sum + frame.total, 0);
  const percentOf = (index: number) => (100 * slowest.reduce((sum, frame) => sum + frame.stages[index]!, 0)) / total;
  lines.push(`    share of the slow frames' time: ${STAGES.map((stage, index) => `${stage} ${percentOf(index).toFixed(0)} %`).join(', ')}`);
  return lines.join('\n');
}
