import type { AppSession } from '../app/appDriver';

// The clock method of the real-program benchmarks. Times of a page and of the bench live in
// different processes on the same machine, so both read the same system wall clock. The page only
// tells whole milliseconds (WebKit coarsens performance.now() and timeOrigin to 1 ms as well), so it
// takes Date.now(), the wall clock rounded down, and each page time is counted as the middle of its
// millisecond. The bench side takes the wall clock to the microsecond: performance.now() anchored at
// a tick of Date.now() just before measuring; the anchor's drift over the run is printed, and so is
// the offset of the two clocks seen through a WebDriver round trip (with its bound).

// The wall clock in milliseconds with a fractional part: the monotonic clock, anchored at the moment
// Date.now() moves on to its next millisecond.
function anchorWallClock(): number {
  const start = Date.now();
  let tick = start;
  let at = performance.now();
  while (tick === start) {
    at = performance.now();
    tick = Date.now();
  }
  return tick - at;
}

let wallOffset = anchorWallClock();

export const wallClock = {
  now: (): number => wallOffset + performance.now(),
  // Anchors anew just before a measurement.
  anchor: (): void => {
    wallOffset = anchorWallClock();
  },
  // How far the anchor drifted from the wall clock since the last anchor, in ms.
  drift: (): number => anchorWallClock() - wallOffset,
};

// A page time counts whole milliseconds rounded down; its middle is the best guess.
export const PAGE_TIME_MIDDLE = 0.5;

export function percentile(sorted: number[], p: number): number {
  // Nearest rank.
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[Math.min(rank, sorted.length) - 1] ?? Number.NaN;
}

export function summary(label: string, samples: number[]): string {
  const sorted = [...samples].sort((a, b) => a - b);
  const ms = (value: number) => `${value.toFixed(2)} ms`;
  return `${label}: n=${sorted.length} median ${ms(percentile(sorted, 50))} p99 ${ms(percentile(sorted, 99))} (min ${ms(sorted[0] ?? Number.NaN)}, max ${ms(sorted.at(-1) ?? Number.NaN)})`;
}

// The offset of the current page's clock from the bench's, seen through the quickest of ten
// WebDriver round trips; `bound` is half that round trip.
export async function pageClockOffset(app: AppSession): Promise<{ offset: number; bound: number }> {
  let best = { offset: Number.NaN, bound: Number.POSITIVE_INFINITY };
  for (let i = 0; i < 10; i++) {
    const before = wallClock.now();
    const page = (await app.browser.execute(() => Date.now())) + PAGE_TIME_MIDDLE;
    const after = wallClock.now();
    const bound = (after - before) / 2;
    if (bound < best.bound) best = { offset: page - (before + after) / 2, bound };
  }
  return best;
}
