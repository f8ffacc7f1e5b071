import { describe, expect, it } from 'vitest';
import { openPage, screenshot, TIMEOUT, waitFor, waitForHeading } from './desktopSession';
import {
  callRecord,
  historyView,
  journalCount,
  sessionJournalFiles,
  storageModeFile,
  writeCallRecords,
  type HistoryView,
} from './journalRecords';
import { signedInProgram } from './signedInProgram';

// The call history of the real program: records stored through the journal command show up on the
// open page when the journal event arrives, survive a trip through session-only storage, and page
// by 25.

const EMAIL = 'clara@example.com';
const HOUR = 3_600_000;
const PERSISTENT_LINE = 'Dauerhaft verschlüsselt · Anrufe bleiben bei App-Neustarts erhalten.';

describe('call history in the real program', () => {
  const program = signedInProgram({ users: { [EMAIL]: 'Ostwind KG' } });
  // The newest call ended a few minutes ago; the series reach back over several days.
  const newest = Date.now() - 5 * 60_000;
  const first = [0, 1, 2].map((n) => callRecord('first', n, newest, 26 * HOUR));

  async function shown(what: string, done: (view: HistoryView) => boolean): Promise<HistoryView> {
    let last: HistoryView | undefined;
    try {
      await waitFor(
        what,
        async () => {
          last = await historyView(program.app.browser);
          return done(last);
        },
        TIMEOUT,
      );
    } catch (error) {
      await screenshot(program.app, `failed-history-${what.replaceAll(' ', '-')}.png`).catch(() => undefined);
      console.error(`the history page shows: ${JSON.stringify(last)}`);
      throw error;
    }
    return last!;
  }

  async function storageSwitch() {
    const control = program.app.browser.$('aria/System-Tresor für die Anruf-Historie verwenden');
    await control.waitForEnabled({ timeout: TIMEOUT });
    return control;
  }

  async function switchStorage(to: 'session_only' | 'system_vault'): Promise<void> {
    if (to === 'system_vault') {
      // The session-only line of the history page leads to the setting.
      await program.app.browser.$('a=Speichereinstellungen öffnen').click();
      await waitForHeading(program.app, 'Einstellungen', 'failed-history-settings-link.png');
    } else {
      await openPage(program.app, 'Einstellungen', 'Einstellungen');
    }
    const control = await storageSwitch();
    expect(await control.getAttribute('aria-checked')).toBe(to === 'session_only' ? 'true' : 'false');
    await control.click();
    await waitFor(`the switch to ${to}`, async () => (await control.getAttribute('aria-checked')) === (to === 'system_vault' ? 'true' : 'false'));
    await control.waitForEnabled({ timeout: TIMEOUT });
    expect(storageModeFile(program.session.env)).toEqual({ version: 1, mode: to });
    expect(await program.app.browser.$('.settings-alert-box').isExisting()).toBe(false);
    await screenshot(program.app, `settings-${to.replace('_', '-')}.png`);
  }

  it('shows the empty history with the persistent storage line', async () => {
    await openPage(program.app, 'Anruf-Historie', 'Anruf-Historie');
    const view = await shown('the empty history', (current) => current.emptyHeading === 'Noch keine lokalen Anrufe' && current.storageLine === PERSISTENT_LINE);
    expect(view.rows).toEqual([]);
    await screenshot(program.app, 'history-0-records.png');
  });

  it('lists records stored while the page is open, newest first', async () => {
    // Three calls over three days, written out of order: the page sorts by the end of the call.
    await writeCallRecords(program.app.browser, [first[2]!, first[0]!, first[1]!]);
    const view = await shown('three records', (current) => current.rows.length === 3);
    expect(view.range).toBe('1–3 von 3 Anrufen');
    expect(view.next).toBeNull();
    expect(view.rows.map((row) => row.number)).toEqual(first.map((record) => record.remoteNumber));
    expect(view.rows.map((row) => row.iso)).toEqual(first.map((record) => new Date(record.endedAtEpochMs).toISOString()));
    expect(view.rows[0]).toMatchObject({ meta: expect.stringMatching(/^Eingehend/u), duration: '00:20' });
    expect(view.rows[1]).toMatchObject({ meta: expect.stringMatching(/^Ausgehend/u), duration: '00:57' });
    const dates = view.rows.map((row) => row.time.split(',')[0]);
    expect(new Set(dates).size).toBe(3);
    expect(await journalCount(program.app.browser)).toBe(3);
    // The contact lookups of the visible rows settle before the picture is taken.
    await shown('the contact checks', (current) => current.rows.every((row) => !row.meta.includes('Kontakt wird geprüft')));
    await screenshot(program.app, 'history-3-records.png');
  });

  it('keeps the records through a switch to session-only storage and back', async () => {
    await switchStorage('session_only');
    await openPage(program.app, 'Anruf-Historie', 'Anruf-Historie');
    // Session-only storage is a journal of its own: the persistent records wait, unused.
    let view = await shown('the session journal', (current) => current.emptyHeading === 'Noch keine lokalen Anrufe' && (current.storageLine ?? '').startsWith('Nur diese Sitzung'));
    expect(view.rows).toEqual([]);

    const duringSession = callRecord('session', 0, newest + 60_000, HOUR);
    await writeCallRecords(program.app.browser, [duringSession]);
    view = await shown('the session record', (current) => current.rows.length === 1);
    expect(view.rows[0]?.number).toBe(duringSession.remoteNumber);
    expect(sessionJournalFiles(program.session.env).length).toBeGreaterThan(0);
    await shown('the contact checks', (current) => current.rows.every((row) => !row.meta.includes('Kontakt wird geprüft')));
    await screenshot(program.app, 'history-session-only.png');

    await switchStorage('system_vault');
    await openPage(program.app, 'Anruf-Historie', 'Anruf-Historie');
    // Back in the persistent journal: its three records and the one carried over from the session.
    view = await shown('the records after the switch back', (current) => current.rows.length === 4 && current.storageLine === PERSISTENT_LINE);
    expect(view.range).toBe('1–4 von 4 Anrufen');
    expect(view.rows[0]?.iso).toBe(new Date(duringSession.endedAtEpochMs).toISOString());
    expect(view.rows.slice(1).map((row) => row.number)).toEqual(first.map((record) => record.remoteNumber));
    expect(sessionJournalFiles(program.session.env)).toEqual([]);
  });

  it('pages thirty records by twenty-five', async () => {
    const more = Array.from({ length: 26 }, (_, n) => callRecord('more', n, newest - 30 * 60_000, 5 * HOUR));
    await writeCallRecords(program.app.browser, more);
    let view = await shown('thirty records', (current) => current.range === '1–25 von 30 Anrufen');
    expect(view.rows).toHaveLength(25);
    expect(view).toMatchObject({ previous: 'disabled', next: 'enabled' });
    const times = view.rows.map((row) => Date.parse(row.iso));
    expect(times).toEqual([...times].sort((a, b) => b - a));
    await shown('the contact checks', (current) => current.rows.every((row) => !row.meta.includes('Kontakt wird geprüft')));
    await screenshot(program.app, 'history-30-records.png');

    await program.app.browser.$('button=Nächste Seite').click();
    view = await shown('the second page', (current) => current.range === '26–30 von 30 Anrufen');
    expect(view.rows).toHaveLength(5);
    expect(view).toMatchObject({ previous: 'enabled', next: 'disabled' });
    await shown('the contact checks', (current) => current.rows.every((row) => !row.meta.includes('Kontakt wird geprüft')));
    await screenshot(program.app, 'history-30-records-page-2.png');
    expect(await journalCount(program.app.browser)).toBe(30);
  });
});
