import type { CallJournalEntry } from '../../../shared/call-journal/callJournalBridge';
import {
  CallJournalStorageStatusError,
  type CallJournalStorageProjection,
  type CallJournalStorageStatusPort,
} from '../../../shared/call-journal/callJournalStorageStatus';
import type { HistoryContactActions } from '../../../shared/contacts/historyContactActions';
import { ObservableState } from '../../../shared/state/observableState';
import type { LocalCallJournalPort } from '../api/localCallJournal';
import {
  HistoryContactResolutionQueue,
  type HistoryContactCompletion,
  type HistoryContactLookup,
  type HistoryResolutions,
} from './historyContactResolutionQueue';
import { historyFilter, historyPage, type HistoryPage } from './historyFormat';

export type LoadStatus = 'loading' | 'ready' | 'error' | 'unavailable';
export type StorageState =
  | { status: 'loading' }
  | { status: 'ready'; record: CallJournalStorageProjection }
  | { status: 'recovery_required' }
  | { status: 'error' };

export type CallHistoryState = {
  readonly dateFrom: string;
  readonly dateTo: string;
  readonly loadStatus: LoadStatus;
  readonly records: readonly CallJournalEntry[];
  readonly storage: StorageState;
  readonly pageIndex: number;
  readonly page: HistoryPage;
  // The records of the page shown; a new array only when the records or the page change.
  readonly visible: readonly CallJournalEntry[];
  readonly resolutions: HistoryResolutions;
};

export type CallHistoryPorts = {
  journal: LocalCallJournalPort;
  storageStatus: CallJournalStorageStatusPort;
  contacts: Pick<HistoryContactActions, 'prepareHistoryContact'>;
};

const rowsKey = (rows: readonly CallJournalEntry[]) => rows.map((record) => `${record.journalId}:${record.remoteNumber}`).join('|');

// The call history's reads: the journal's records for the chosen dates, reloaded on every journal
// write, the storage mode beside them, and the contact lookups of the page shown. Only the newest
// read of each kind counts; nothing runs while detached.
export class CallHistoryController extends ObservableState<CallHistoryState> {
  private listTimer: ReturnType<typeof setTimeout> | null = null;
  private listRun = 0;
  private storageRun = 0;
  private shownKey: string | null = null;
  private readonly queue: HistoryContactResolutionQueue;
  private readonly lookup: HistoryContactLookup = (journalId, options) => this.ports.contacts.prepareHistoryContact(journalId, options);

  constructor(
    private readonly ports: CallHistoryPorts,
    dates: { dateFrom: string; dateTo: string },
  ) {
    super({
      ...dates,
      loadStatus: 'loading',
      records: [],
      storage: { status: 'loading' },
      pageIndex: 0,
      page: historyPage(0, 0),
      visible: [],
      resolutions: new Map(),
    });
    this.queue = new HistoryContactResolutionQueue((resolutions) => this.update({ resolutions }));
  }

  attach(): () => void {
    let attached = true;
    let stop: (() => void) | null = null;
    this.ports.journal.subscribe(() => this.reload()).then(
      (unsubscribe) => {
        if (attached) stop = unsubscribe;
        else unsubscribe();
      },
      () => undefined,
    );
    this.scheduleList();
    this.checkStorage();
    this.showContacts();
    return () => {
      attached = false;
      stop?.();
      this.cancelList();
      this.storageRun += 1;
      this.queue.dispose();
      this.shownKey = null;
    };
  }

  // A journal write and the user's retry read both the records and the storage mode again.
  reload(): void {
    this.scheduleList();
    this.checkStorage();
  }

  setDateFrom(dateFrom: string): void {
    this.changeDates({ dateFrom, dateTo: this.getState().dateTo });
  }

  setDateTo(dateTo: string): void {
    this.changeDates({ dateFrom: this.getState().dateFrom, dateTo });
  }

  resetDates(): void {
    this.changeDates({ dateFrom: '', dateTo: '' });
  }

  showPage(pageIndex: number): void {
    this.arrange(this.getState().records, pageIndex);
  }

  // Looks up every caller of the page again.
  refreshContacts(): void {
    this.queue.show(this.getState().visible);
  }

  recheckContact(phoneNumber: string): void {
    this.queue.refresh(phoneNumber);
  }

  completionFor(phoneNumber: string): HistoryContactCompletion {
    return this.queue.completionFor(phoneNumber);
  }

  private changeDates(dates: { dateFrom: string; dateTo: string }): void {
    const { dateFrom, dateTo, records } = this.getState();
    const changed = dates.dateFrom !== dateFrom || dates.dateTo !== dateTo;
    this.update(dates);
    this.arrange(records, 0);
    if (changed) this.scheduleList();
  }

  // Listed a turn later, so that a burst of changes reads the journal once.
  private scheduleList(): void {
    this.cancelList();
    const run = this.listRun;
    this.listTimer = setTimeout(() => {
      this.listTimer = null;
      this.update({ loadStatus: 'loading' });
      const { journal } = this.ports;
      if (!journal.isAvailable()) {
        this.update({ loadStatus: 'unavailable' });
        this.arrange([], this.getState().pageIndex);
        return;
      }
      const { dateFrom, dateTo } = this.getState();
      journal.list(historyFilter(dateFrom, dateTo)).then(
        (listed) => {
          if (run !== this.listRun) return;
          this.update({ loadStatus: 'ready' });
          this.arrange(listed, this.getState().pageIndex);
        },
        () => {
          if (run === this.listRun) this.update({ loadStatus: 'error' });
        },
      );
    }, 0);
  }

  private cancelList(): void {
    this.listRun += 1;
    if (this.listTimer !== null) clearTimeout(this.listTimer);
    this.listTimer = null;
  }

  private checkStorage(): void {
    const run = ++this.storageRun;
    this.ports.storageStatus.get().then(
      (record) => {
        if (run === this.storageRun) this.update({ storage: { status: 'ready', record } });
      },
      (error: unknown) => {
        if (run !== this.storageRun) return;
        const rollbackFailed = error instanceof CallJournalStorageStatusError && error.code === 'migration_rollback_failed';
        this.update({ storage: rollbackFailed ? { status: 'recovery_required' } : { status: 'error' } });
      },
    );
  }

  private arrange(records: readonly CallJournalEntry[], pageIndex: number): void {
    const page = historyPage(records.length, pageIndex);
    this.update({ records, pageIndex, page, visible: records.slice(page.first, page.last) });
    this.showContacts();
  }

  // A reload that lists the same rows keeps the rows' lookups and looks nothing up again.
  private showContacts(): void {
    const { visible } = this.getState();
    const key = rowsKey(visible);
    if (key === this.shownKey) return;
    this.shownKey = key;
    this.queue.show(visible, this.lookup);
  }
}
