import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { callJournalBridge, type CallJournalEntry } from '../../../shared/call-journal/callJournalBridge';
import type { HistoryContactActions, HistoryContactPreparation } from '../../../shared/contacts/historyContactActions';
import { installFakeShell, type FakeShell } from '../../../shared/shell/testing/fakeShell';
import { CallHistoryContent } from './CallHistoryContent';

const STORAGE = { specVersion: '1.0', mode: 'system_vault', vaultKind: 'macos_keychain' };

function entries(count: number, number: (index: number) => string = (index) => `+49301${String(index).padStart(6, '0')}`): CallJournalEntry[] {
  return Array.from({ length: count }, (_, index) => ({
    journalId: `00000000-0000-4000-8000-${String(index).padStart(12, '0')}`,
    providerKey: 'webex-calling',
    direction: index % 2 === 0 ? 'inbound' : 'outbound',
    status: 'ended',
    remoteNumber: number(index),
    startedAtEpochMs: Date.UTC(2026, 11, 15, 10) - index * 60_000,
    endedAtEpochMs: Date.UTC(2026, 11, 15, 10, 0, 30) - index * 60_000,
    durationSeconds: 30,
  }));
}

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

function inShell(listed: () => unknown, storage: () => unknown = () => STORAGE) {
  shell = installFakeShell({
    answers: { list_call_journal: listed, get_call_journal_storage_preference: storage, upsert_call_journal: () => null },
  });
  return shell;
}

const unknownCallers: HistoryContactActions = {
  prepareHistoryContact: () => Promise.resolve({ status: 'unavailable' }),
  saveHistoryContact: () => Promise.reject(new Error('unused')),
};

function renderContent(props: Partial<Parameters<typeof CallHistoryContent>[0]> = {}) {
  const dialer = { dial: vi.fn(() => Promise.resolve()) };
  render(<CallHistoryContent dateFrom="" dateTo="" contacts={unknownCallers} dialer={dialer} {...props} />);
  return { dialer };
}

function rows() {
  return within(screen.getByRole('list', { name: 'Lokale Anrufe' })).getAllByRole('listitem').filter((item) => item.classList.contains('history-record'));
}

const listCalls = () => shell?.invocations.filter((call) => call.command === 'list_call_journal') ?? [];

describe('CallHistoryContent', () => {
  it('shows an empty journal with its storage line', async () => {
    inShell(() => []);
    renderContent();
    expect(await screen.findByRole('heading', { name: 'Noch keine lokalen Anrufe' })).toBeTruthy();
    expect(screen.getByText('Nach der Desktop-Zustellung erscheinen abgeschlossene Anrufe verschlüsselt hier.')).toBeTruthy();
    expect(await screen.findByText('Dauerhaft verschlüsselt · Anrufe bleiben bei App-Neustarts erhalten.')).toBeTruthy();
    expect(listCalls()[0]?.args).toEqual({ filter: {} });
  });

  it.each([
    [3, 1, '1–3 von 3 Anrufen', 3, '1–3 von 3 Anrufen'],
    [25, 1, '1–25 von 25 Anrufen', 25, '1–25 von 25 Anrufen'],
    [26, 2, '1–25 von 26 Anrufen', 1, '26–26 von 26 Anrufen'],
    [50, 2, '1–25 von 50 Anrufen', 25, '26–50 von 50 Anrufen'],
  ])('pages %s records into %s pages', async (count, pages, firstRange, lastRows, lastRange) => {
    inShell(() => entries(count));
    renderContent();
    expect(await screen.findByText(firstRange)).toBeTruthy();
    expect(rows()).toHaveLength(Math.min(count, 25));
    if (pages === 1) {
      expect(screen.queryByRole('button', { name: 'Nächste Seite' })).toBeNull();
      return;
    }
    expect((screen.getByRole('button', { name: 'Vorherige Seite' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(screen.getByRole('button', { name: 'Nächste Seite' }));
    expect(await screen.findByText(lastRange)).toBeTruthy();
    expect(rows()).toHaveLength(lastRows);
    expect((screen.getByRole('button', { name: 'Nächste Seite' }) as HTMLButtonElement).disabled).toBe(true);
    expect(listCalls()).toHaveLength(1);
  });

  it.each([
    [1_000, true],
    [999, false],
  ])('with %s records the limit notice shows: %s', async (count, shown) => {
    inShell(() => entries(count));
    renderContent();
    await screen.findByText(`1–25 von ${count} Anrufen`);
    expect(screen.queryByText('Es werden höchstens 1.000 Anrufe angezeigt. Grenze den Zeitraum ein.') !== null).toBe(shown);
  });

  it('shows one row with its direction, local end time and duration', async () => {
    inShell(() => entries(1).map((entry) => ({ ...entry, durationSeconds: 3_725 })));
    renderContent();
    const row = (await screen.findByRole('button', { name: '+49301000000 anrufen' })).closest('li') as HTMLElement;
    expect(within(row).getByText('Eingehend', { exact: false })).toBeTruthy();
    expect(within(row).getByText('62:05')).toBeTruthy();
    expect(row.querySelector('time')?.getAttribute('datetime')).toBe('2026-12-15T10:00:30.000Z');
  });

  it('outside the shell says where the history is, without a storage line or a request', async () => {
    renderContent();
    expect(await screen.findByRole('heading', { name: 'Anruf-Historie nur in der Desktop-App verfügbar' })).toBeTruthy();
    expect(screen.queryByText('Speicherart wird geprüft')).toBeNull();
    expect(screen.queryByText(/Dauerhaft verschlüsselt|Nur diese Sitzung/u)).toBeNull();
  });

  it('reloads once for each journal write, and on nothing else', async () => {
    const fake = inShell(() => entries(2));
    renderContent();
    await screen.findByText('1–2 von 2 Anrufen');
    await waitFor(() => expect(fake.listenerCount('rir://call-journal/updated')).toBe(1));
    expect(listCalls()).toHaveLength(1);
    // The reload waits on a timer: with every timer run and none left, no later reload can come.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      await act(() =>
        callJournalBridge.upsert({
          callId: 'c',
          providerKey: 'webex-calling',
          direction: 'inbound',
          status: 'ended',
          remoteNumber: '+4930123456',
          startedAtEpochMs: 0,
          endedAtEpochMs: 0,
          durationSeconds: 0,
        }),
      );
      await act(() => vi.runAllTimersAsync());
      expect(vi.getTimerCount()).toBe(0);
      expect(listCalls()).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the shown records after a failed reload and retries on request', async () => {
    let fail = false;
    inShell(() => {
      if (fail) throw 'CALL_JOURNAL_READ_FAILED';
      return entries(2);
    });
    renderContent();
    await screen.findByText('1–2 von 2 Anrufen');
    fail = true;
    act(() => shell?.dispatch('rir://call-journal/updated'));
    expect(await screen.findByText('Anruf-Historie konnte nicht geladen werden. Das bedeutet nicht, dass die Anrufe gelöscht wurden.')).toBeTruthy();
    expect(rows()).toHaveLength(2);
    expect(screen.queryByText(/CALL_JOURNAL/u)).toBeNull();
    fail = false;
    await userEvent.click(screen.getByRole('button', { name: 'Erneut versuchen' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });

  it('shows the list error for a from-date after the to-date', async () => {
    inShell(() => []);
    renderContent({ dateFrom: '2026-12-16', dateTo: '2026-12-15' });
    expect(await screen.findByText(/Anruf-Historie konnte nicht geladen werden/u)).toBeTruthy();
    expect(listCalls()).toHaveLength(0);
  });

  it.each([
    [
      'session-only storage',
      () => ({ ...STORAGE, mode: 'session_only' }),
      /Nur diese Sitzung · Beim Beenden oder Update-Neustart wird diese Historie gelöscht\. Dauerhafte Speicherung kannst du in den Einstellungen aktivieren\./u,
      true,
    ],
    [
      'an unresolved storage switch',
      () => {
        throw 'CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED';
      },
      /^Speicherung muss geprüft werden\. Einige Anrufe könnten bereits dauerhaft gespeichert sein\./u,
      false,
    ],
    [
      'an unreadable storage mode',
      () => {
        throw 'CALL_JOURNAL_UNAVAILABLE';
      },
      /^Speicherart konnte nicht geprüft werden\. Dauerhafte Speicherung ist derzeit nicht bestätigt\.$/u,
      false,
    ],
  ])('names %s', async (_name, storage, text, link) => {
    inShell(() => [], storage);
    renderContent({ settingsLink: <a href="/settings">Speichereinstellungen öffnen</a> });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.queryByRole('link', { name: 'Speichereinstellungen öffnen' }) !== null).toBe(link);
  });

  it('offers a fresh storage check after a failed one', async () => {
    let calls = 0;
    inShell(
      () => [],
      () => {
        calls += 1;
        if (calls === 1) throw 'CALL_JOURNAL_UNAVAILABLE';
        return STORAGE;
      },
    );
    renderContent();
    await userEvent.click(await screen.findByRole('button', { name: 'Speicherart erneut prüfen' }));
    expect(await screen.findByText('Dauerhaft verschlüsselt · Anrufe bleiben bei App-Neustarts erhalten.')).toBeTruthy();
  });

  it.each([
    ['succeeds', () => Promise.resolve(), 'Rückruf an die Telefonanlage übergeben'],
    [
      'fails',
      () => Promise.reject(new Error('x')),
      'Rückruf konnte nicht bestätigt werden. Prüfe deine Telefonanlage, bevor du erneut wählst. Es wird nicht automatisch erneut angerufen.',
    ],
  ])('calls back through the dialer once per press, and says when it %s', async (_name, outcome, text) => {
    inShell(() => entries(1));
    const dialer = { dial: vi.fn(outcome) };
    renderContent({ dialer });
    await userEvent.click(await screen.findByRole('button', { name: '+49301000000 anrufen' }));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(dialer.dial).toHaveBeenCalledTimes(1);
    expect(dialer.dial).toHaveBeenCalledWith({ providerKey: 'webex-calling', phoneNumber: '+49301000000' });
  });

  it('marks every caller as not checked when the shared contact actions cannot read the account scope', async () => {
    inShell(() => entries(2));
    render(<CallHistoryContent dateFrom="" dateTo="" />);
    await waitFor(() => expect(screen.getAllByText(/Kontakt konnte nicht sicher geprüft werden/u)).toHaveLength(2));
    expect(screen.getAllByRole('button', { name: 'Kontakt erneut prüfen' })).toHaveLength(2);
  });

  it('looks a shared number up once, and a contact saved from one row marks both', async () => {
    inShell(() => entries(2, () => '+4930123456'));
    const prepared: HistoryContactPreparation = {
      status: 'ready',
      destination: { kind: 'business', providerKey: 'hubspot', displayName: 'HubSpot', optionalFields: ['last-name'] },
      phoneNumber: '+4930123456',
    };
    const contacts: HistoryContactActions = {
      prepareHistoryContact: vi.fn(() => Promise.resolve(prepared)),
      saveHistoryContact: vi.fn(() => Promise.resolve({ outcome: 'created' as const })),
    };
    renderContent({ contacts });
    // The buttons read "Kontakt hinzufügen" while checking too, but only enabled once the lookup answered.
    await waitFor(() => {
      const buttons = screen.getAllByRole('button', { name: 'Kontakt hinzufügen' });
      expect(buttons).toHaveLength(2);
      for (const button of buttons) expect((button as HTMLButtonElement).disabled).toBe(false);
    });
    expect(contacts.prepareHistoryContact).toHaveBeenCalledTimes(1);
    await userEvent.click(screen.getAllByRole('button', { name: 'Kontakt hinzufügen' })[0] as HTMLElement);
    expect(screen.getByText('Speichern in HubSpot')).toBeTruthy();
    await userEvent.type(screen.getByLabelText('Vorname'), '  Ada ');
    await userEvent.type(screen.getByLabelText('Nachname (optional)'), 'Lovelace');
    await userEvent.click(screen.getByRole('button', { name: 'Kontakt speichern' }));
    expect(await screen.findByText('Kontakt gespeichert')).toBeTruthy();
    expect(contacts.saveHistoryContact).toHaveBeenCalledWith({
      journalId: '00000000-0000-4000-8000-000000000000',
      expectedDestination: prepared.destination,
      contact: { phoneNumber: '+4930123456', firstName: 'Ada', lastName: 'Lovelace' },
    });
    expect(screen.getAllByRole('button', { name: 'Kontakt vorhanden' })).toHaveLength(2);
    expect(screen.getAllByText('Ada Lovelace')).toHaveLength(2);
  });

  it('with the shared contact actions finds a caller of the local book and saves another one there', async () => {
    const scope = '3f2a6c1e-9b4d-4e7f-8a2b-5c6d7e8f9a0b';
    const listed = entries(2);
    const [known, unknown] = listed as [CallJournalEntry, CallJournalEntry];
    const current = inShell(() => listed);
    current.answer('get_business_operation_scope', () => scope);
    current.answer('read_call_journal_entry', (args) => listed.find((entry) => entry.journalId === args.journalId));
    current.answer('lookup_local_contact', (args) => (args.phoneNumber === known.remoteNumber ? { phoneNumber: known.remoteNumber, displayName: 'Anna Beispiel' } : null));
    current.answer('get_contact_destination_preference', () => ({ specVersion: '1.0', mode: 'local' }));
    current.answer('save_history_local_contact', () => ({ outcome: 'created' }));
    render(<CallHistoryContent dateFrom="" dateTo="" dialer={{ dial: () => Promise.resolve() }} />);

    const [first, second] = await waitFor(() => {
      const [row0, row1] = rows() as [HTMLElement, HTMLElement];
      expect(within(row0).getByRole('button', { name: 'Kontakt vorhanden' })).toBeTruthy();
      expect((within(row1).getByRole('button', { name: 'Kontakt hinzufügen' }) as HTMLButtonElement).disabled).toBe(false);
      return [row0, row1];
    });
    expect(within(within(first).getByRole('list', { name: 'Gefundene Kontakte' })).getByText('Anna Beispiel')).toBeTruthy();
    expect(within(first).getByText('Lokales Telefonbuch')).toBeTruthy();

    await userEvent.click(within(second).getByRole('button', { name: 'Kontakt hinzufügen' }));
    expect(within(second).getByText('Speichern in Lokales Telefonbuch')).toBeTruthy();
    await userEvent.type(within(second).getByLabelText('Name'), 'Grace Hopper');
    await userEvent.click(within(second).getByRole('button', { name: 'Kontakt speichern' }));
    expect(await within(second).findByText('Kontakt gespeichert')).toBeTruthy();
    expect(current.invocations.filter((call) => call.command === 'save_history_local_contact').map((call) => call.args)).toEqual([
      { input: { journalId: unknown.journalId, displayName: 'Grace Hopper', expectedAccountScope: scope } },
    ]);
  });
});
