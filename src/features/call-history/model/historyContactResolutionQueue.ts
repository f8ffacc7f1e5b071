import type { CallJournalEntry } from '../../../shared/call-journal/callJournalBridge';
import type { HistoryContactPreparation, HistoryLookupOptions } from '../../../shared/contacts/historyContactActions';
import { HISTORY_PAGE_SIZE } from './historyFormat';

export const MAX_CONCURRENT_LOOKUPS = 4;

export type HistoryContactResolution = { status: 'checking' } | HistoryContactPreparation;
export type HistoryContactLookup = (journalId: string, options?: HistoryLookupOptions) => Promise<HistoryContactPreparation>;
export type HistoryResolutions = ReadonlyMap<string, HistoryContactResolution>;
export type HistoryContactCompletion = (preparation?: HistoryContactPreparation) => void;

type VisibleRecord = Pick<CallJournalEntry, 'journalId' | 'remoteNumber'>;
// A task of `show` carries the batch's start: the contact books read since then serve all its lookups.
type Task = { batch: number; number: string; journalId: string; attempt: number; bookReadSince?: number };

const UNAVAILABLE: HistoryContactPreparation = { status: 'unavailable' };
const CHECKING: HistoryContactResolution = { status: 'checking' };

// Contact lookups for the visible page only: one per distinct number, at most four at a time.
// A batch counter (every `show`) and a per-number attempt counter make late answers harmless;
// a stale lookup still holds its slot until it ends, so the limit also covers those. One batch reads
// each business contact book at most once; a single number checked again reads it afresh.
export class HistoryContactResolutionQueue {
  private readonly publishTo: (resolutions: HistoryResolutions) => void;
  // Epoch milliseconds.
  private readonly now: () => number;
  private batch = 0;
  private disposed = false;
  private records: VisibleRecord[] = [];
  private lookup: HistoryContactLookup | null = null;
  private queue: Task[] = [];
  private readonly attempts = new Map<string, number>();
  private readonly results = new Map<string, HistoryContactPreparation>();
  private running = 0;

  constructor(publishTo: (resolutions: HistoryResolutions) => void, now: () => number = Date.now) {
    this.publishTo = publishTo;
    this.now = now;
  }

  show(records: readonly VisibleRecord[], lookup: HistoryContactLookup | null = this.lookup): void {
    this.disposed = false;
    this.batch += 1;
    this.records = records.slice(0, HISTORY_PAGE_SIZE);
    this.lookup = lookup;
    this.queue = [];
    this.attempts.clear();
    this.results.clear();
    const bookReadSince = this.now();
    for (const record of this.records) {
      if (this.attempts.has(record.remoteNumber)) continue;
      this.attempts.set(record.remoteNumber, 0);
      this.queue.push({ batch: this.batch, number: record.remoteNumber, journalId: record.journalId, attempt: 0, bookReadSince });
    }
    this.publish();
    this.pump();
  }

  refresh(number: string): void {
    const record = this.records.find((candidate) => candidate.remoteNumber === number);
    if (!record || this.disposed) return;
    const attempt = this.nextAttempt(number);
    this.results.delete(number);
    this.queue.push({ batch: this.batch, number, journalId: record.journalId, attempt });
    this.publish();
    this.pump();
  }

  completionFor(number: string): HistoryContactCompletion {
    const batch = this.batch;
    return (preparation) => {
      if (batch !== this.batch || this.disposed) return;
      if (preparation === undefined) {
        this.refresh(number);
        return;
      }
      if (preparation.status !== 'existing' || !this.attempts.has(number)) return;
      this.nextAttempt(number);
      this.results.set(number, preparation);
      this.publish();
    };
  }

  dispose(): void {
    this.disposed = true;
    this.batch += 1;
    this.queue = [];
    this.attempts.clear();
    this.results.clear();
  }

  // A new attempt drops the number's queued tasks and makes a running lookup for it stale.
  private nextAttempt(number: string): number {
    this.queue = this.queue.filter((task) => task.number !== number);
    const attempt = (this.attempts.get(number) ?? 0) + 1;
    this.attempts.set(number, attempt);
    return attempt;
  }

  private isCurrent(task: Task): boolean {
    return !this.disposed && task.batch === this.batch && this.attempts.get(task.number) === task.attempt;
  }

  private publish(): void {
    const resolutions = new Map<string, HistoryContactResolution>();
    for (const record of this.records) resolutions.set(record.journalId, this.results.get(record.remoteNumber) ?? CHECKING);
    this.publishTo(resolutions);
  }

  private pump(): void {
    while (!this.disposed && this.running < MAX_CONCURRENT_LOOKUPS && this.queue.length > 0) {
      const task = this.queue.shift() as Task;
      this.run(task);
    }
  }

  private run(task: Task): void {
    this.running += 1;
    const lookup = this.lookup;
    let work: Promise<HistoryContactPreparation> = Promise.resolve(UNAVAILABLE);
    if (this.isCurrent(task) && lookup) {
      try {
        work = (task.bookReadSince === undefined ? lookup(task.journalId) : lookup(task.journalId, { bookReadSince: task.bookReadSince })).catch(() => UNAVAILABLE);
      } catch {
        work = Promise.resolve(UNAVAILABLE);
      }
    }
    void work.then((result) => {
      this.running -= 1;
      if (this.isCurrent(task)) {
        // A ready answer for another number must never offer to save this one.
        const stored = result.status === 'ready' && result.phoneNumber !== task.number ? UNAVAILABLE : result;
        this.results.set(task.number, stored);
        this.publish();
      }
      this.pump();
    });
  }
}
