import type { CallJournalFilter } from '../../../shared/call-journal/callJournalBridge';

export const HISTORY_PAGE_SIZE = 25;
export const MAXIMUM_HISTORY_RECORDS = 1_000;

const CALENDAR_DATE = /^(\d{4})-(\d{2})-(\d{2})$/u;

function pad(value: number, length = 2): string {
  return String(value).padStart(length, '0');
}

function calendarParts(text: string): [number, number, number] | null {
  const match = CALENDAR_DATE.exec(text);
  if (!match) return null;
  return [Number(match[1]), Number(match[2]), Number(match[3])];
}

function localDate(year: number, month: number, day: number, hours = 0, minutes = 0, seconds = 0, milliseconds = 0): Date {
  const date = new Date(2000, 0, 1, hours, minutes, seconds, milliseconds);
  // setFullYear keeps years below 100 as they are.
  date.setFullYear(year, month - 1, day);
  return date;
}

// Kept only when it names a real day: that day at noon, written back, gives the same text.
export function historyDate(value: unknown): string {
  if (typeof value !== 'string') return '';
  const parts = calendarParts(value);
  if (!parts) return '';
  const noon = localDate(parts[0], parts[1], parts[2], 12);
  const written = `${pad(noon.getFullYear(), 4)}-${pad(noon.getMonth() + 1)}-${pad(noon.getDate())}`;
  return written === value ? value : '';
}

// Both bounds are the user's local day: from its first millisecond, to its last one.
export function historyFilter(dateFrom: string, dateTo: string): CallJournalFilter {
  const filter: CallJournalFilter = {};
  const from = calendarParts(dateFrom);
  const to = calendarParts(dateTo);
  if (from) filter.fromEpochMs = localDate(from[0], from[1], from[2]).getTime();
  if (to) filter.toEpochMs = localDate(to[0], to[1], to[2], 23, 59, 59, 999).getTime();
  return filter;
}

// Made anew for each page of rows, so it follows the user's current time zone; one per row would
// cost the page's first frame about half a millisecond a row.
export function endTimeFormatter(): (epochMs: number) => string {
  const format = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });
  return (epochMs) => format.format(new Date(epochMs));
}

export function endTimeText(epochMs: number): string {
  return endTimeFormatter()(epochMs);
}

export function durationText(seconds: number): string {
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

export type HistoryPage = { index: number; count: number; first: number; last: number };

export function historyPage(total: number, requestedIndex: number): HistoryPage {
  const count = Math.max(1, Math.ceil(total / HISTORY_PAGE_SIZE));
  const index = Math.min(Math.max(0, requestedIndex), count - 1);
  const first = index * HISTORY_PAGE_SIZE;
  return { index, count, first, last: Math.min(first + HISTORY_PAGE_SIZE, total) };
}

export function rangeText(page: HistoryPage, total: number): string {
  return `${page.first + 1}–${page.last} von ${total} Anrufen`;
}
