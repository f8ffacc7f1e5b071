// @vitest-environment node
import type { CallJournalEntry, CallJournalFilter } from '../../../shared/call-journal/callJournalBridge';
import { CallJournalStorageStatusError, type CallJournalStorageProjection } from '../../../shared/call-journal/callJournalStorageStatus';
import type { HistoryContactPreparation } from '../../../shared/contacts/historyContactActions';
import { deferred } from '@rir-cti/contracts/testing/deferred';
import { CallHistoryController } from './callHistoryController';

const STORAGE: CallJournalStorageProjection = { specVersion: '1.0', mode: 'system_vault', vaultKind: 'macos_keychain' };

function entries(count: number, number: (index: number) => string = (index) => `+49301${String(index).padStart(6, '0')}`): CallJournalEntry[] {
  return Array.from({ length: count }, (_, index) => ({
    journalId: `00000000-0000-4000-8000-${String(index).padStart(12, '0')}`,
    providerKey: 'webex-calling',
    direction: 'inbound',
    status: 'ended',
    remoteNumber: number(index),
    startedAtEpochMs: Date.UTC(2026, 11, 15, 10) - index * 60_000,
    endedAtEpochMs: Date.UTC(2026, 11, 15, 10, 0, 30) - index * 60_000,
    durationSeconds: 30,
  }));
}

function history(options: { list?: (filter: CallJournalFilter) => Promise<CallJournalEntry[]>; storage?: () => Promise<CallJournalStorageProjection>; available?: boolean } = {}) {
  let written: (() => void) | null = null;
  const journal = {
    isAvailable: () => options.available ?? true,
    list: vi.fn(options.list ?? (() => Promise.resolve(entries(2)))),
    subscribe: vi.fn((listener: () => void) => {
      written = listener;
      return Promise.resolve(() => {
        written = null;
      });
    }),
  };
  const storageStatus = { get: vi.fn(options.storage ?? (() => Promise.resolve(STORAGE))) };
  const contacts = { prepareHistoryContact: vi.fn((): Promise<HistoryContactPreparation> => Promise.resolve({ status: 'unavailable' })) };
  const controller = new CallHistoryController({ journal, storageStatus, contacts }, { dateFrom: '', dateTo: '' });
  return { controller, journal, storageStatus, contacts, write: () => written?.() };
}

// Runs the list's timer and everything it starts.
const settle = () => vi.runAllTimersAsync();

describe('call history controller', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => vi.useRealTimers());

  it('lists the journal a turn after attaching, with its storage mode', async () => {
    const { controller, journal } = history();
    controller.attach();
    expect(journal.list).not.toHaveBeenCalled();
    await settle();
    expect(journal.list.mock.calls).toEqual([[{}]]);
    expect(controller.getState()).toMatchObject({ loadStatus: 'ready', storage: { status: 'ready', record: STORAGE }, page: { index: 0, count: 1 } });
    expect(controller.getState().visible).toHaveLength(2);
  });

  it('outside the shell says the history is unavailable without a request', async () => {
    const { controller, journal } = history({ available: false });
    controller.attach();
    await settle();
    expect(controller.getState()).toMatchObject({ loadStatus: 'unavailable', records: [] });
    expect(journal.list).not.toHaveBeenCalled();
  });

  it('reads records and storage mode again once for a burst of journal writes, and stops when detached', async () => {
    const { controller, journal, storageStatus, write } = history();
    const detach = controller.attach();
    await settle();
    write();
    write();
    await settle();
    expect(journal.list).toHaveBeenCalledTimes(2);
    expect(storageStatus.get).toHaveBeenCalledTimes(3);
    detach();
    write();
    await settle();
    expect(journal.list).toHaveBeenCalledTimes(2);
  });

  it('keeps only the newest list, and the shown records after a failed one', async () => {
    const first = deferred<CallJournalEntry[]>();
    const list = vi
      .fn<(filter: CallJournalFilter) => Promise<CallJournalEntry[]>>()
      .mockReturnValueOnce(first.promise)
      .mockResolvedValueOnce(entries(3))
      .mockRejectedValueOnce(new Error('CALL_JOURNAL_READ_FAILED'));
    const { controller } = history({ list });
    controller.attach();
    await settle();
    controller.reload();
    await settle();
    first.resolve(entries(9));
    await settle();
    expect(controller.getState().records).toHaveLength(3);
    controller.reload();
    await settle();
    expect(controller.getState()).toMatchObject({ loadStatus: 'error' });
    expect(controller.getState().records).toHaveLength(3);
  });

  it('lists again for other dates from the first page, and not for the same dates', async () => {
    const { controller, journal } = history({ list: () => Promise.resolve(entries(30)) });
    controller.attach();
    await settle();
    controller.showPage(1);
    expect(controller.getState().visible).toHaveLength(5);
    controller.setDateFrom('2026-12-01');
    expect(controller.getState()).toMatchObject({ pageIndex: 0, dateFrom: '2026-12-01' });
    await settle();
    controller.setDateTo('2026-12-15');
    controller.setDateTo('2026-12-15');
    await settle();
    expect(journal.list).toHaveBeenCalledTimes(3);
    controller.resetDates();
    await settle();
    expect(journal.list).toHaveBeenLastCalledWith({});
    expect(journal.list).toHaveBeenCalledTimes(4);
  });

  it.each([
    ['an unresolved storage switch', new CallJournalStorageStatusError('migration_rollback_failed'), { status: 'recovery_required' }],
    ['an unreadable storage mode', new CallJournalStorageStatusError('unavailable'), { status: 'error' }],
    ['a failure without a code', new Error('gone'), { status: 'error' }],
  ])('names %s', async (_case, failure, storage) => {
    const { controller } = history({ storage: () => Promise.reject(failure) });
    controller.attach();
    await settle();
    expect(controller.getState().storage).toEqual(storage);
  });

  it('looks the callers of the page up once, again for another page, and not for a reload with the same rows', async () => {
    const { controller, contacts } = history({ list: () => Promise.resolve(entries(30, (index) => (index < 25 ? '+4930123456' : `+4940${index}`))) });
    controller.attach();
    await settle();
    expect(contacts.prepareHistoryContact).toHaveBeenCalledTimes(1);
    expect([...controller.getState().resolutions.values()].every((resolution) => resolution.status === 'unavailable')).toBe(true);
    controller.reload();
    await settle();
    expect(contacts.prepareHistoryContact).toHaveBeenCalledTimes(1);
    controller.showPage(1);
    await settle();
    expect(contacts.prepareHistoryContact).toHaveBeenCalledTimes(6);
    controller.refreshContacts();
    await settle();
    expect(contacts.prepareHistoryContact).toHaveBeenCalledTimes(11);
  });
});
