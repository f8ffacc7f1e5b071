import { randomUUID } from 'node:crypto';
import { resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke } from './appDriver';
import { activateConnectors } from './deliveryDoubles';
import { gdbus, heading, openPage, screenshot, TIMEOUT, waitFor } from './desktopSession';
import { signedInProgram } from './signedInProgram';

// The relay going away, as a user meets it: a relay that drops the socket and refuses every
// handshake, and one that stops reading. While no call can arrive, the dashboard says so and the tray
// asks for attention; both return by themselves. A call rung during the outage comes in its history,
// acknowledged, without a pop-up ringing for it minutes later. The times measured are logged.

const EMAIL = 'outage@example.com';
const PROVIDER = 'webex-calling';
const LIST = resolve(import.meta.dirname, 'fixtures', 'kontakte-vorname-nachname.csv');
// A caller the imported list knows, so a pop-up would name them.
const CALLER = '+49301234567';
const OUTAGE_MS = 75_000;
const OUTAGE_TITLE = 'Vir-Evazove – Anrufe können gerade nicht zugestellt werden';
// The longest backoff (16.25 s) and the dashboard's load after the reconnect.
const RECOVERY_MS = 25_000;

type Acknowledgements = { acknowledged: string[]; pending: string[] };
type JournalEntry = { remoteNumber: string; status: string; durationSeconds: number; startedAtEpochMs: number };
type Dashboard = { readiness: string; telephony: string };
type Tray = { status: string; title: string };

const TRAY_PATH = '/org/ayatana/NotificationItem/rir_cti_background_runtime';

describe('a relay outage in the real program', () => {
  const program = signedInProgram({
    users: { [EMAIL]: 'Nordlicht GmbH' },
    prepare: async ({ doubles }) => {
      await activateConnectors(PROVIDER, ['csv']);
      await doubles.control('provider-connections', { providerKey: PROVIDER, status: 'connected' });
    },
  });
  const figures: Record<string, number> = {};
  const inject = (signal: Omit<CallSignalInput, 'targetUserId'>) =>
    program.doubles.control<{ eventId: string }>('call-signals', { signal, eventId: randomUUID() });
  const acknowledgements = () => program.doubles.control<Acknowledgements>('acknowledgements');
  const relayOpen = async () => (await program.doubles.control<{ open: number }>('handshakes')).open;

  const dashboard = async (): Promise<Dashboard> =>
    (await program.app.browser.execute(() => {
      const readiness = document.querySelector('.dashboard .page-header')?.textContent ?? '';
      const cards = Array.from(document.querySelectorAll('.dashboard-card'));
      const telephony = cards.find((card) => card.querySelector('.dashboard-card-label')?.textContent === 'Telefonie');
      return { readiness, telephony: telephony?.textContent ?? '' };
    })) as Dashboard;
  const ready = async () => (await dashboard()).readiness.includes('Bereit');
  const outageShown = async () => {
    const shown = await dashboard();
    return (
      !shown.readiness.includes('Bereit') &&
      shown.readiness.includes('Teilweise offline') &&
      shown.telephony.includes('Status nicht verfügbar') &&
      shown.telephony.includes('Offline')
    );
  };

  // The tray's status-notifier item on the session bus, as a tray host reads it.
  let trayOwner: string | undefined;
  const tray = (): Tray | null => {
    const env = program.session.env;
    const read = (owner: string) => {
      const all = gdbus(env, ['--timeout', '5', '--dest', owner, '--object-path', TRAY_PATH, '--method', 'org.freedesktop.DBus.Properties.GetAll', 'org.kde.StatusNotifierItem']);
      const status = /'Status': <'([^']*)'>/.exec(all)?.[1];
      const title = /'Title': <'([^']*)'>/.exec(all)?.[1];
      return status === undefined || title === undefined ? null : { status, title };
    };
    if (trayOwner !== undefined) return read(trayOwner);
    const names = gdbus(env, ['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames']);
    for (const [, owner] of names.matchAll(/'(:[0-9.]+)'/g)) {
      const found = owner === undefined ? null : read(owner);
      if (found) {
        trayOwner = owner;
        return found;
      }
    }
    return null;
  };

  // Waits for `done`; every pop-up that opens meanwhile is read, and one that rings fails the test.
  const popupsRead: string[] = [];
  const waitWatchingPopups = async (what: string, done: () => Promise<boolean>, deadlineMs: number) => {
    const { browser } = program.app;
    await waitFor(
      what,
      async () => {
        for (const handle of await browser.getWindowHandles()) {
          if (handle === program.mainHandle) continue;
          await browser.switchToWindow(handle);
          const text = (await browser.execute(() => document.body?.innerText ?? '').catch(() => '')) as string;
          await browser.switchToWindow(program.mainHandle);
          popupsRead.push(text);
          if (text.includes('Klingelt')) throw new Error(`a pop-up rings for a call long over: ${text}`);
        }
        return done();
      },
      deadlineMs,
    );
  };

  const since = (start: number) => Math.round((Date.now() - start) / 100) / 10;

  beforeAll(async () => {
    await program.relayConnected();
    // A business system, so that the dashboard can say "Bereit" before the outage.
    await openPage(program.app, 'Integrationen', 'Integrationen');
    await program.app.browser.$('button[aria-label="CSV-Datei verbinden"]').click();
    await heading(program.app.browser, 'CSV-Datei importieren').waitForDisplayed({ timeout: TIMEOUT });
    await program.app.browser.$('input[type="file"]').addValue(LIST);
    await program.app.browser.$('h3=Vorschau').waitForDisplayed({ timeout: TIMEOUT });
    await program.app.browser.$('button=Sicher importieren').click();
    await program.app.browser.$('h3=Import abgeschlossen').waitForDisplayed({ timeout: TIMEOUT });
    await program.app.browser.$('button=Fertig').click();
    await openPage(program.app, 'Dashboard', 'Dashboard');
    await waitFor('"Bereit" before the outage', ready);
    expect(tray()).toEqual({ status: 'Active', title: 'Vir-Evazove' });
  });

  it('shows a relay that stops reading within 20 s, and "Bereit" again once it is back', async () => {
    // A hung relay: the open socket is read no more and new handshakes are refused.
    await program.doubles.control('handshake', { status: 503 });
    const stalled = Date.now();
    await program.doubles.control('stall', {});
    await waitFor('the stalled relay shown', outageShown, 30_000);
    figures.stallShownAfterSeconds = since(stalled);
    expect(Date.now() - stalled).toBeLessThan(20_000);
    await waitFor('the tray asking for attention', () => tray()?.status === 'NeedsAttention');
    expect(tray()).toEqual({ status: 'NeedsAttention', title: OUTAGE_TITLE });
    await screenshot(program.app, 'relay-outage-01-stalled.png');

    await program.doubles.control('handshake', { status: null });
    const back = Date.now();
    await waitFor('"Bereit" after the stall', ready, RECOVERY_MS);
    figures.readyAfterStallSeconds = since(back);
    await waitFor('the tray back to normal', () => tray()?.status === 'Active');
    expect(tray()).toEqual({ status: 'Active', title: 'Vir-Evazove' });
  });

  it(`shows a dropped relay that refuses handshakes within 15 s; a call rung during ${OUTAGE_MS / 1000} s rings no pop-up`, { timeout: OUTAGE_MS + 120_000 }, async () => {
    await program.doubles.control('handshake', { status: 503 });
    const dropped = Date.now();
    await program.doubles.control('drop', {});
    await waitFor('the socket gone', async () => (await relayOpen()) === 0);

    // Rung while no call can arrive: the relay keeps it until it is acknowledged.
    const callId = `call-${randomUUID()}`;
    const ringing = await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ringing', sequence: 0 });

    await waitFor('the outage shown', outageShown, 20_000);
    figures.outageShownAfterSeconds = since(dropped);
    expect(Date.now() - dropped).toBeLessThan(15_000);
    await waitFor('the tray asking for attention', () => tray()?.status === 'NeedsAttention');
    expect(tray()?.title).toBe(OUTAGE_TITLE);
    await screenshot(program.app, 'relay-outage-02-dropped.png');

    // The outage itself is what this test is about: it lasts its full length, and stays shown.
    await new Promise((wake) => setTimeout(wake, Math.max(0, dropped + OUTAGE_MS - Date.now())));
    expect(await outageShown()).toBe(true);
    expect(tray()?.status).toBe('NeedsAttention');

    await program.doubles.control('handshake', { status: null });
    const back = Date.now();
    await waitWatchingPopups('"Bereit" after the outage', ready, RECOVERY_MS);
    figures.readyAfterOutageSeconds = since(back);
    expect(tray()).toEqual({ status: 'Active', title: 'Vir-Evazove' });
    // A message is acknowledged only once its pop-up work is done: a pop-up for it would be open now.
    await waitWatchingPopups('the late ringing signal acknowledged', async () => (await acknowledgements()).acknowledged.includes(ringing.eventId), TIMEOUT);
    expect(await program.app.browser.getWindowHandles()).toEqual([program.mainHandle]);
    expect(popupsRead).toEqual([]);

    // The call ends now; its record starts when it rang, and its end may show "Beendet", never "Klingelt".
    const ended = await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 70 });
    await waitWatchingPopups('the end acknowledged', async () => (await acknowledgements()).acknowledged.includes(ended.eventId), TIMEOUT);
    await waitWatchingPopups('no pop-up open', async () => (await program.app.browser.getWindowHandles()).length === 1, TIMEOUT);
    const listed = await invoke(program.app.browser, 'list_call_journal', { filter: {} });
    expect(listed.ok).toBe(true);
    const journal = (listed as { value: JournalEntry[] }).value.filter((entry) => entry.remoteNumber === CALLER);
    expect(journal).toHaveLength(1);
    expect(journal[0]).toMatchObject({ status: 'ended', durationSeconds: 70 });
    expect(journal[0]!.startedAtEpochMs).toBeLessThan(back - 60_000);
    await openPage(program.app, 'Anruf-Historie', 'Anruf-Historie');
    await waitFor('the call in the history', async () => (await program.app.browser.$$('ul[aria-label="Lokale Anrufe"] > li').length) === 1);
    await screenshot(program.app, 'relay-outage-03-history.png');
    const popups = [...new Set(popupsRead.map((text) => text.replace(/\s+/g, ' ').trim()))];
    console.log(`relay outage figures: ${JSON.stringify(figures)}; pop-ups seen after the outage: ${JSON.stringify(popups)}`);
  });
});
