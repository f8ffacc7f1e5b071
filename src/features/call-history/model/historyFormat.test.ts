import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { durationText, endTimeText, historyDate, historyFilter, historyPage, rangeText } from './historyFormat';

// The user's day decides what "a date" means; Berlin has a 23-hour day in March.
const previousZone = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'Europe/Berlin';
});
afterAll(() => {
  process.env.TZ = previousZone;
});

describe('historyDate', () => {
  it.each([
    ['2026-12-15', '2026-12-15'],
    ['2024-02-29', '2024-02-29'],
    ['2026-02-30', ''],
    ['2025-02-29', ''],
    ['2026-13-01', ''],
    ['2026-1-5', ''],
    ['15.12.2026', ''],
    ['2026-12-15T00:00', ''],
    [20261215, ''],
    [undefined, ''],
  ])('%s is kept as %o', (value, expected) => {
    expect(historyDate(value)).toBe(expected);
  });
});

describe('historyFilter', () => {
  it.each([
    ['a winter day', '2026-12-15', '2026-12-15', Date.UTC(2026, 11, 14, 23), Date.UTC(2026, 11, 15, 22, 59, 59, 999)],
    ['the day the clocks go forward', '2026-03-29', '2026-03-29', Date.UTC(2026, 2, 28, 23), Date.UTC(2026, 2, 29, 21, 59, 59, 999)],
    ['a summer day', '2026-07-01', '2026-07-01', Date.UTC(2026, 5, 30, 22), Date.UTC(2026, 6, 1, 21, 59, 59, 999)],
  ])('bounds %s by local midnight and the last local millisecond', (_name, from, to, fromEpochMs, toEpochMs) => {
    expect(historyFilter(from, to)).toEqual({ fromEpochMs, toEpochMs });
  });

  it('leaves an empty date unbounded', () => {
    expect(historyFilter('', '2026-12-15')).toEqual({ toEpochMs: Date.UTC(2026, 11, 15, 22, 59, 59, 999) });
    expect(historyFilter('2026-12-15', '')).toEqual({ fromEpochMs: Date.UTC(2026, 11, 14, 23) });
    expect(historyFilter('', '')).toEqual({});
  });

  it('puts a call just after local midnight on the next day, in the list and in the text', () => {
    const justAfterMidnight = Date.UTC(2026, 11, 15, 23, 0, 30);
    const day = historyFilter('2026-12-15', '2026-12-15');
    const next = historyFilter('2026-12-16', '2026-12-16');
    expect(justAfterMidnight > (day.toEpochMs ?? 0)).toBe(true);
    expect(justAfterMidnight >= (next.fromEpochMs ?? Infinity)).toBe(true);
    expect(endTimeText(justAfterMidnight)).toBe('16.12.2026, 00:00');
    expect(endTimeText(Date.UTC(2026, 11, 15, 22, 59, 59))).toBe('15.12.2026, 23:59');
  });
});

describe('durationText', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [60, '01:00'],
    [3_725, '62:05'],
    [604_800, '10080:00'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});

describe('paging', () => {
  it.each([
    [0, 0, { index: 0, count: 1, first: 0, last: 0 }, null],
    [25, 0, { index: 0, count: 1, first: 0, last: 25 }, '1–25 von 25 Anrufen'],
    [26, 1, { index: 1, count: 2, first: 25, last: 26 }, '26–26 von 26 Anrufen'],
    [50, 1, { index: 1, count: 2, first: 25, last: 50 }, '26–50 von 50 Anrufen'],
    [50, 5, { index: 1, count: 2, first: 25, last: 50 }, '26–50 von 50 Anrufen'],
    [60, 1, { index: 1, count: 3, first: 25, last: 50 }, '26–50 von 60 Anrufen'],
  ])('%s records on page %s', (total, requested, expected, text) => {
    const page = historyPage(total, requested);
    expect(page).toEqual(expected);
    if (text) expect(rangeText(page, total)).toBe(text);
  });
});
