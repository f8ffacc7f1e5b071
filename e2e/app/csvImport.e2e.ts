import { randomUUID } from 'node:crypto';
import { resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { discoverCsvWidgets } from '../../packages/connectors/src/providers/csv/widgets';
import { layoutForTemplate } from '../../packages/popup-sdk/src/layout';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke } from './appDriver';
import { activateConnectors } from './deliveryDoubles';
import { heading, openPage, screenshot, TIMEOUT, waitFor, waitForHeading } from './desktopSession';
import { signedInProgram } from './signedInProgram';

// A CSV contact list in the real program: a Windows-1252 export is imported through the dialog of
// the integrations page, identifies its callers in the pop-up and the call history, stays after a
// restart, and a UTF-16 export is refused without touching it.

const EMAIL = 'jana@example.com';
const PROVIDER = 'webex-calling';
const FIXTURES = resolve(import.meta.dirname, 'fixtures');
const WINDOWS_1252 = resolve(FIXTURES, 'kontakte-windows-1252.csv');
const UTF_16 = resolve(FIXTURES, 'kontakte-utf-16.csv');
// Written "+49 (0)30 1234567" in the file: found only when the trunk zero is dropped.
const JUERGEN = '+49301234567';
// Peter and Klara Weiß share it.
const SHARED = '+49405550100';
const READ_ERROR = 'Die CSV-Datei konnte nicht sicher gelesen werden. Prüfe Aufbau und Zeichencodierung.';

type Hydration = { connected: boolean; discoveryPayload: { importedAt: string; rowCount: number; columns: { id: string; label: string; presentation: string }[] } | null };

describe('CSV contacts in the real program', () => {
  const program = signedInProgram({
    users: { [EMAIL]: 'Bäckerei Nord GmbH' },
    prepare: () => activateConnectors(PROVIDER, ['csv']),
  });

  const inject = async (signal: Omit<CallSignalInput, 'targetUserId'>) => program.doubles.control<{ eventId: string }>('call-signals', { signal, eventId: randomUUID() });
  const mainInvoke = async (command: string, args: object = {}) => {
    await program.app.browser.switchToWindow(program.mainHandle);
    const outcome = await invoke(program.app.browser, command, args);
    if (!outcome.ok) throw new Error(`${command} failed: ${JSON.stringify(outcome.error)}`);
    return outcome.value;
  };
  const hydration = async () => (await mainInvoke('hydrate_business_connector', { providerKey: 'csv' })) as Hydration;
  const popupHandle = async () => (await program.app.browser.getWindowHandles()).find((handle) => handle !== program.mainHandle);
  const switchToPopup = async () => {
    let handle: string | undefined;
    await waitFor('the call pop-up window', async () => (handle = await popupHandle()) !== undefined);
    await program.app.browser.switchToWindow(handle!);
  };
  const waitForPopupGone = (what: string) => waitFor(what, async () => (await popupHandle()) === undefined);
  const pageText = async () => (await program.app.browser.execute(() => document.body.innerText)) as string;

  // The CSV card's set-up, or the connected entry's "Datei ersetzen" in the business slot's menu.
  async function openDialog(how: 'set-up' | 'replace'): Promise<void> {
    await openPage(program.app, 'Integrationen', 'Integrationen');
    if (how === 'set-up') {
      await program.app.browser.$('button[aria-label="CSV-Datei verbinden"]').click();
    } else {
      await program.app.browser.$('button[aria-label="Business-Systeme verwalten"]').click();
      await program.app.browser.$('button[role="menuitem"][aria-label="CSV-Datei Datei ersetzen"]').click();
    }
    await heading(program.app.browser, 'CSV-Datei importieren').waitForDisplayed({ timeout: TIMEOUT });
  }

  // Answers the file input as a user's choice does; under automation no chooser opens.
  async function chooseFile(path: string): Promise<void> {
    await program.app.browser.$('input[type="file"]').addValue(path);
  }

  // One call from `fromNumber`, ringing then ended; returns what the pop-up showed once `settled`
  // held for its text. A capture form, which outlives the call, is cancelled.
  async function call(fromNumber: string, shot: string, settled: (text: string) => boolean): Promise<string> {
    const callId = `call-${randomUUID()}`;
    await inject({ callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status: 'ringing', sequence: 0 });
    await switchToPopup();
    let shown = '';
    try {
      await waitFor(`the pop-up of ${fromNumber}`, async () => settled((shown = await pageText())));
    } finally {
      await screenshot(program.app, shot);
    }
    await inject({ callId, providerKey: PROVIDER, fromNumber, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 9 });
    const cancel = program.app.browser.$('button[aria-label="Abbrechen"]');
    if (await cancel.isExisting().catch(() => false)) await cancel.click();
    await waitForPopupGone(`the pop-up of ${fromNumber} to close`);
    await program.app.browser.switchToWindow(program.mainHandle);
    return shown;
  }

  const names = (name: string) => (text: string) => text.includes(name);

  beforeAll(() => program.relayConnected());

  it('imports a Windows-1252 export through the dialog with its umlauts intact', async () => {
    await openDialog('set-up');
    await chooseFile(WINDOWS_1252);
    await program.app.browser.$('h3=Vorschau').waitForDisplayed({ timeout: TIMEOUT });
    const view = await program.app.browser.execute(() => ({
      facts: document.querySelector('[role="dialog"] [role="status"]')?.textContent ?? '',
      columns: Array.from(document.querySelectorAll<HTMLInputElement>('[role="dialog"] fieldset input[type="checkbox"]')).map((box) => [box.labels?.[0]?.textContent ?? '', box.checked]),
      cells: Array.from(document.querySelectorAll('[role="dialog"] table tbody tr')).map((row) => Array.from(row.querySelectorAll('td')).map((cell) => cell.textContent)),
    }));
    expect(view.facts).toBe('kontakte-windows-1252.csv5 Zeilen · 4 Spalten · Semikolon');
    expect(view.columns).toEqual([
      ['Name', false],
      ['Firma', false],
      ['Telefon', true],
      ['Mobil', true],
    ]);
    expect(view.cells[0]).toEqual(['Jürgen Größe', 'Bäckerei Müller', '+49 (0)30 1234567', '0171 2345678']);
    expect(view.cells[1]).toEqual(['Anna Schäfer', 'Café Süß – Preise in €', '030 9876543', '']);
    await screenshot(program.app, 'csv-01-preview.png');

    await program.app.browser.$('button=Sicher importieren').click();
    await program.app.browser.$('h3=Import abgeschlossen').waitForDisplayed({ timeout: TIMEOUT });
    const facts = await program.app.browser.execute(() =>
      Array.from(document.querySelectorAll('[role="dialog"] dl > div')).map((fact) => [fact.querySelector('dt')?.textContent, fact.querySelector('dd')?.textContent]),
    );
    expect(facts).toEqual([
      ['Kontakte', '4'],
      ['Ohne gültige Rufnummer', '1'],
      ['Doppelte Rufnummern', '1'],
    ]);
    expect(await pageText()).toContain('Doppelte Rufnummern werden bei einem Anruf als mehrdeutig behandelt und keinem Kontakt automatisch zugeordnet.');
    await screenshot(program.app, 'csv-02-result.png');
    await program.app.browser.$('button=Fertig').click();
    await waitFor('the dialog to close', async () => !(await heading(program.app.browser, 'CSV-Datei importieren').isExisting()));

    const hydrated = await hydration();
    expect(hydrated).toMatchObject({ connected: true, discoveryPayload: { rowCount: 4 } });
    expect(hydrated.discoveryPayload?.columns.map((column) => [column.label, column.presentation])).toEqual([
      ['Name', 'person'],
      ['Firma', 'company'],
    ]);
  });

  it('names a caller found through the trunk zero in the pop-up and in the call history', async () => {
    // The user shows the list's name column in the pop-up, as the designer stores it.
    const hydrated = await hydration();
    const fields = discoverCsvWidgets(hydrated.discoveryPayload).map((widget) => ({ ...widget, defaultEnabled: widget.presentation === 'person' }));
    const layout = layoutForTemplate('standard', [{ integrationId: 'csv', integrationName: 'CSV-Datei', markDataUrl: null, brandColor: null, widgets: fields }]);
    await mainInvoke('save_popup_layout', { layout });

    const shown = await call(JUERGEN, 'csv-03-popup-known.png', names('Jürgen Größe'));
    expect(shown).toContain('Jürgen Größe');

    await openPage(program.app, 'Anruf-Historie', 'Anruf-Historie');
    const match = program.app.browser.$('//ul[@aria-label="Gefundene Kontakte"]/li');
    await match.waitForDisplayed({ timeout: TIMEOUT });
    expect(await match.getText()).toContain('Jürgen Größe');
    expect(await match.getText()).toContain('CSV-Datei');
    await screenshot(program.app, 'csv-04-history.png');
  });

  it('gives a number two rows share no CSV name', async () => {
    const acknowledged = async (eventId: string) => (await program.doubles.control<{ acknowledged: string[] }>('acknowledgements')).acknowledged.includes(eventId);
    const callId = `call-${randomUUID()}`;
    const ringing = await inject({ callId, providerKey: PROVIDER, fromNumber: SHARED, direction: 'inbound', status: 'ringing', sequence: 0 });
    // Acknowledged once the lookup decided what the pop-up shows; an ambiguous caller names no one.
    await waitFor('the ringing signal acknowledged', () => acknowledged(ringing.eventId));
    const popup = await popupHandle();
    if (popup !== undefined) {
      await program.app.browser.switchToWindow(popup);
      expect(await pageText()).not.toContain('Weiß');
      await screenshot(program.app, 'csv-05-popup-shared.png');
    }
    const ended = await inject({ callId, providerKey: PROVIDER, fromNumber: SHARED, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 4 });
    await waitFor('the ended signal acknowledged', () => acknowledged(ended.eventId));
    await program.app.browser.switchToWindow(program.mainHandle);
    await openPage(program.app, 'Dashboard', 'Dashboard');
    await openPage(program.app, 'Anruf-Historie', 'Anruf-Historie');
    const record = program.app.browser.$(`//li[contains(@class, "history-record")][.//button[@aria-label="${SHARED} anrufen"]]`);
    await record.waitForDisplayed({ timeout: TIMEOUT });
    await waitFor('the shared number checked', async () => !(await record.getText()).includes('Kontakt wird geprüft'));
    expect(await record.getText()).not.toContain('Weiß');
    expect(await record.$('ul[aria-label="Gefundene Kontakte"]').isExisting()).toBe(false);
    await screenshot(program.app, 'csv-05-history-shared.png');
  });

  it('is still connected after a restart and still names the caller', async () => {
    await program.restart();
    await waitForHeading(program.app, 'Dashboard', 'csv-failed-restart.png');
    await waitFor('the relay connection after the restart', async () => (await program.doubles.control<{ open: number }>('handshakes')).open >= 1);
    expect(await hydration()).toMatchObject({ connected: true, discoveryPayload: { rowCount: 4 } });
    expect(await call(JUERGEN, 'csv-06-popup-after-restart.png', names('Jürgen Größe'))).toContain('Jürgen Größe');
  });

  it('refuses a UTF-16 export with the reading text and keeps the list as it was', async () => {
    const before = await hydration();
    await openDialog('replace');
    await chooseFile(UTF_16);
    const alert = program.app.browser.$('[role="dialog"] [role="alert"]');
    await alert.waitForDisplayed({ timeout: TIMEOUT });
    expect(await alert.getText()).toBe(READ_ERROR);
    await screenshot(program.app, 'csv-07-utf-16-refused.png');
    await program.app.browser.$('button=Abbrechen').click();
    expect(await hydration()).toEqual(before);
  });
});
