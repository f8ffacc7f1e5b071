import { readFileSync } from 'node:fs';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { businessConnectorRuntime } from '../../../shared/provider-connections/businessConnectorRuntime';
import { connectorCatalog } from '../../../shared/provider-connections/connectorCatalog';
import { installFakeShell, type CommandAnswer, type FakeShell } from '../../../shared/shell/testing/fakeShell';
import { LocalTabularFileDialog, type LocalTabularDialogEntry } from './LocalTabularFileDialog';

// The web view's own runtime over a fake shell: the native port checks every reply and turns a
// refusal into its code, as it does in the program.

const csv = connectorCatalog.entries().find((entry) => entry.id === 'csv');
if (csv === undefined) throw new Error('no csv entry');
const ENTRY: LocalTabularDialogEntry & { id: string } = { id: 'csv', name: csv.name, setup: csv.connection, markDataUrl: csv.markDataUrl, brandColor: csv.brandColor };

const READ_ERROR = 'Die CSV-Datei konnte nicht sicher gelesen werden. Prüfe Aufbau und Zeichencodierung.';
const SECURE_STORAGE = 'Der verschlüsselte Speicher ist nicht verfügbar. Erlaube den Zugriff im System-Dialog und versuche es erneut.';
const TEXT = 'Name;Firma;Telefon;Mobil\r\nJürgen Größe;Bäckerei Müller;+49 (0)30 1234567;0171 2345678\r\n';

const inspection = (labels: readonly string[] = ['Name', 'Firma', 'Telefon', 'Mobil'], change: Record<string, unknown> = {}) => ({
  specVersion: '1.0',
  fileName: 'kontakte.csv',
  detectedDelimiter: 'Semikolon',
  rowCount: 5,
  columns: labels.map((label, index) => ({ index, label })),
  previewRows: [
    ['Jürgen Größe', 'Bäckerei Müller', '+49 (0)30 1234567', '0171 2345678'],
    ['Anna Schäfer', 'Café Süß'],
  ],
  ...change,
});

const summary = (change: Record<string, unknown> = {}) => ({
  fileName: 'kontakte.csv',
  sourceRowCount: 5,
  importedRowCount: 4,
  invalidPhoneRows: 1,
  duplicatePhoneNumbers: 1,
  importedAt: '2026-03-29T10:00:00.000Z',
  ...change,
});
const importReply = (change: Record<string, unknown> = {}) => ({
  providerKey: 'csv',
  connected: true,
  discoveryPayload: { columns: [{ id: 'column.c0', label: 'Name', presentation: 'person' }], fileName: 'kontakte.csv', importedAt: '2026-03-29T10:00:00.000Z', rowCount: 4 },
  summary: summary(change),
});

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

function setup(answers: { inspect?: CommandAnswer; import?: CommandAnswer } = {}, entry: LocalTabularDialogEntry | null = ENTRY) {
  shell = installFakeShell({
    answers: {
      inspect_business_connector_file: answers.inspect ?? (() => inspection()),
      import_business_connector_file: answers.import ?? (() => importReply()),
    },
  });
  const onCancel = vi.fn();
  const onImported = vi.fn();
  const view = render(<LocalTabularFileDialog entry={entry} runtime={businessConnectorRuntime} onCancel={onCancel} onImported={onImported} />);
  const recorded = shell.invocations;
  return {
    onCancel,
    onImported,
    view,
    sent: (command: string) => recorded.filter((call) => call.command === command).map((call) => call.args),
  };
}

const picker = () => screen.getByLabelText<HTMLInputElement>(/CSV-Datei auswählen|Datei wird geprüft/u);
const file = (content: BlobPart, name = 'kontakte.csv') => new File([content], name, { type: 'text/csv' });
const submitButton = () => screen.getByRole<HTMLButtonElement>('button', { name: /Sicher importieren|Importiert …/u });

async function choose(chosen: File) {
  await userEvent.upload(picker(), chosen);
}

async function inspected(chosen: File = file(TEXT)) {
  await choose(chosen);
  await screen.findByText('Vorschau');
}

describe('LocalTabularFileDialog', () => {
  it('shows nothing without an entry or for an entry that is not a local file', () => {
    setup({}, null).view.unmount();
    expect(screen.queryByRole('dialog')).toBeNull();
    const hubspot = connectorCatalog.entries().find((entry) => entry.id === 'hubspot');
    setup({}, { name: 'HubSpot', setup: hubspot!.connection });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('opens on the picker with the limits of the entry', () => {
    const { onCancel } = setup();
    const dialog = screen.getByRole('dialog', { name: 'CSV-Datei importieren' });
    expect(within(dialog).getByText('Bleibt verschlüsselt auf diesem Gerät')).toBeTruthy();
    expect(within(dialog).getByText('Bis 5 MB, 50000 Zeilen')).toBeTruthy();
    expect(picker().accept).toBe('.csv,text/csv');
    expect(submitButton().disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Dialog schließen' }));
    fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }));
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['Kontakte.txt', file(TEXT, 'Kontakte.txt'), 'Bitte eine CSV-Datei auswählen.'],
    ['an empty file', file('', 'leer.csv'), 'Die Datei darf höchstens 5 MB groß sein.'],
    ['a file of 5,242,881 bytes', file(new Uint8Array(5_242_881), 'gross.csv'), 'Die Datei darf höchstens 5 MB groß sein.'],
  ])('refuses %s before any command', async (_case, chosen, message) => {
    const { sent } = setup();
    await userEvent.upload(picker(), chosen, { applyAccept: false });
    expect((await screen.findByRole('alert')).textContent).toBe(message);
    expect(sent('inspect_business_connector_file')).toEqual([]);
  });

  it('inspects Kontakte.CSV and shows its facts, the proposed phone columns and the preview', async () => {
    const { sent } = setup({ inspect: () => inspection(undefined, { fileName: 'Kontakte.CSV' }) });
    await inspected(file(TEXT, 'Kontakte.CSV'));
    expect(sent('inspect_business_connector_file')).toEqual([{ providerKey: 'csv', fileName: 'Kontakte.CSV', contents: TEXT }]);
    expect(screen.getByRole('status').textContent).toBe('Kontakte.CSV5 Zeilen · 4 Spalten · Semikolon');
    const columns = screen.getByRole('group', { name: 'Spalten mit Telefonnummern' });
    expect(within(columns).getAllByRole<HTMLInputElement>('checkbox').map((box) => [box.labels?.[0]?.textContent, box.checked])).toEqual([
      ['Name', false],
      ['Firma', false],
      ['Telefon', true],
      ['Mobil', true],
    ]);
    const field = screen.getByLabelText<HTMLInputElement>('Standard-Ländervorwahl für nationale Nummern');
    expect([field.value, field.maxLength, field.inputMode, field.placeholder]).toEqual(['+49', 5, 'tel', '+49']);
    const rows = within(screen.getByRole('table')).getAllByRole('row').map((row) => [...row.querySelectorAll('th, td')].map((cell) => cell.textContent));
    expect(rows).toEqual([
      ['Name', 'Firma', 'Telefon', 'Mobil'],
      ['Jürgen Größe', 'Bäckerei Müller', '+49 (0)30 1234567', '0171 2345678'],
      ['Anna Schäfer', 'Café Süß', '', ''],
    ]);
    expect(submitButton().disabled).toBe(false);
  });

  it.each([
    ['UTF-8', new TextEncoder().encode(TEXT)],
    ['UTF-8 with a byte-order mark', new Uint8Array([0xef, 0xbb, 0xbf, ...new TextEncoder().encode(TEXT)])],
    ['Windows-1252', Uint8Array.from(TEXT, (character) => character.charCodeAt(0))],
  ])('hands a %s file over as the same text', async (_encoding, bytes) => {
    const { sent } = setup();
    await inspected(file(bytes));
    expect(sent('inspect_business_connector_file')[0]?.contents).toBe(TEXT);
  });

  it.each([
    ['a UTF-16 export', () => file(readFileSync('e2e/app/fixtures/kontakte-utf-16.csv'))],
    ['an inspection the native side refuses', () => file(TEXT)],
    ['an inspection reply outside its schema', () => file(TEXT)],
  ])('shows the reading text for %s', async (caseName, chosen) => {
    const { sent } = setup({
      inspect: caseName.includes('refuses') ? () => Promise.reject('LOCAL_TABULAR_CSV_INVALID') : () => inspection(['Name']),
    });
    await choose(chosen());
    expect((await screen.findByRole('alert')).textContent).toBe(READ_ERROR);
    expect(screen.queryByRole('button', { name: 'Tresor erneut prüfen' })).toBeNull();
    expect(screen.queryByText('Vorschau')).toBeNull();
    expect(sent('inspect_business_connector_file')).toHaveLength(caseName.includes('UTF-16') ? 0 : 1);
  });

  it('imports a Windows-1252 list whose „Gruß“ reads as a UTF-8 character by chance', async () => {
    const text = 'Name;Telefon;Notiz\r\nAnna;030 1234567;„Gruß“\r\n';
    const bytes = Uint8Array.from(text, (character) => ({ '„': 0x84, '“': 0x93 })[character] ?? character.charCodeAt(0));
    const { sent } = setup({ inspect: () => inspection(['Name', 'Telefon', 'Notiz']) });
    await inspected(file(bytes));
    await userEvent.click(submitButton());
    await screen.findByText('Import abgeschlossen');
    expect(sent('import_business_connector_file')).toEqual([
      { input: { providerKey: 'csv', fileName: 'kontakte.csv', contents: text, phoneColumnIndexes: [1], defaultCountryCode: '+49' } },
    ]);
  });

  it('refuses a UTF-8 list with one stray Windows-1252 byte before any command', async () => {
    const { sent } = setup();
    const encoder = new TextEncoder();
    await choose(file(new Uint8Array([...encoder.encode('Name;Telefon\r\nJürgen Größe;030 1234567\r\nRen'), 0xe9, ...encoder.encode(';030 7654321\r\n')])));
    expect((await screen.findByRole('alert')).textContent).toBe(READ_ERROR);
    expect(sent('inspect_business_connector_file')).toEqual([]);
  });

  it('inspects the same file again when it is chosen twice', async () => {
    const { sent } = setup();
    const chosen = file(TEXT);
    await inspected(chosen);
    expect(picker().value).toBe('');
    await choose(chosen);
    await screen.findByText('Vorschau');
    expect(sent('inspect_business_connector_file')).toHaveLength(2);
  });

  it('keeps the import disabled without a phone column and sends the ticked columns sorted', async () => {
    const { sent } = setup({ inspect: () => inspection(['Name', 'Firma', 'Spalte 3', 'Spalte 4']) });
    await inspected();
    expect(submitButton().disabled).toBe(true);
    await userEvent.click(screen.getByRole('checkbox', { name: 'Spalte 4' }));
    await userEvent.click(screen.getByRole('checkbox', { name: 'Firma' }));
    await userEvent.click(screen.getByRole('checkbox', { name: 'Spalte 3' }));
    await userEvent.click(screen.getByRole('checkbox', { name: 'Spalte 3' }));
    await userEvent.click(submitButton());
    await screen.findByText('Import abgeschlossen');
    expect(sent('import_business_connector_file')).toEqual([
      { input: { providerKey: 'csv', fileName: 'kontakte.csv', contents: TEXT, phoneColumnIndexes: [1, 3], defaultCountryCode: '+49' } },
    ]);
  });

  it.each([
    ['', null],
    ['  +49 ', '+49'],
    [' +1', '+1'],
  ])('sends the country code %j as %j', async (typed, expected) => {
    const { sent } = setup();
    await inspected();
    const field = screen.getByLabelText('Standard-Ländervorwahl für nationale Nummern');
    await userEvent.clear(field);
    if (typed !== '') await userEvent.type(field, typed);
    await userEvent.click(submitButton());
    await screen.findByText('Import abgeschlossen');
    expect(sent('import_business_connector_file')[0]).toMatchObject({ input: { defaultCountryCode: expected } });
  });

  it('refuses a country code without its plus sign with its own text, before any command', async () => {
    const { sent } = setup();
    await inspected();
    const field = screen.getByLabelText('Standard-Ländervorwahl für nationale Nummern');
    await userEvent.clear(field);
    await userEvent.type(field, '49');
    await userEvent.click(submitButton());
    expect((await screen.findByRole('alert')).textContent).toBe('Die Ländervorwahl muss mit + beginnen, zum Beispiel +49.');
    expect(sent('import_business_connector_file')).toEqual([]);
  });

  it.each([
    ['LOCAL_TABULAR_NO_VALID_PHONE_ROWS', 'In den ausgewählten Spalten wurde keine gültige Telefonnummer gefunden.', false],
    ['LOCAL_TABULAR_COUNTRY_CODE_INVALID', 'Die Ländervorwahl muss mit + beginnen, zum Beispiel +49.', false],
    ['LOCAL_TABULAR_KEY_UNAVAILABLE', SECURE_STORAGE, true],
    ['LOCAL_TABULAR_KEY_INVALID', SECURE_STORAGE, true],
    ['BUSINESS_CONNECTOR_VAULT_WRITE_FAILED', SECURE_STORAGE, true],
    ['LOCAL_TABULAR_WRITE_FAILED', 'Der Import ist fehlgeschlagen. Die bisherige Datei wurde nicht verändert.', false],
    ['BUSINESS_CONNECTOR_ACCOUNT_CHANGED', 'Der Import ist fehlgeschlagen. Die bisherige Datei wurde nicht verändert.', false],
  ])('shows %s as its text', async (code, message, retry) => {
    const { onImported } = setup({ import: () => Promise.reject(code) });
    await inspected();
    await userEvent.click(submitButton());
    expect((await screen.findByRole('alert')).textContent).toBe(message);
    expect(screen.queryByRole('button', { name: 'Tresor erneut prüfen' }) !== null).toBe(retry);
    expect(screen.getByText('Vorschau')).toBeTruthy();
    expect(onImported).not.toHaveBeenCalled();
  });

  it('repeats the import with the same file and choices after the keychain was unavailable', async () => {
    let attempts = 0;
    const { sent, onImported } = setup({
      import: () => {
        attempts += 1;
        return attempts === 1 ? Promise.reject('LOCAL_TABULAR_KEY_UNAVAILABLE') : importReply();
      },
    });
    await inspected();
    await userEvent.click(screen.getByRole('checkbox', { name: 'Mobil' }));
    await userEvent.click(submitButton());
    await userEvent.click(await screen.findByRole('button', { name: 'Tresor erneut prüfen' }));
    await screen.findByText('Import abgeschlossen');
    const [first, second] = sent('import_business_connector_file');
    expect(first).toEqual({ input: { providerKey: 'csv', fileName: 'kontakte.csv', contents: TEXT, phoneColumnIndexes: [2], defaultCountryCode: '+49' } });
    expect(second).toEqual(first);
    expect(onImported).toHaveBeenCalledWith(ENTRY);
  });

  it('is busy while it imports, then shows the result with the duplicate note', async () => {
    let finish: (value: unknown) => void = () => undefined;
    const { onImported, onCancel } = setup({ import: () => new Promise((resolve) => (finish = resolve)) });
    await inspected();
    await userEvent.click(submitButton());
    expect(submitButton().textContent).toBe('Importiert …');
    expect(submitButton().disabled).toBe(true);
    expect(picker().disabled).toBe(true);
    await act(async () => finish(importReply()));
    expect(await screen.findByText('Import abgeschlossen')).toBeTruthy();
    const facts = [...screen.getByRole('dialog').querySelectorAll('dl > div')].map((fact) => [fact.querySelector('dt')?.textContent, fact.querySelector('dd')?.textContent]);
    expect(facts).toEqual([
      ['Kontakte', '4'],
      ['Ohne gültige Rufnummer', '1'],
      ['Doppelte Rufnummern', '1'],
    ]);
    expect(screen.getByText('Doppelte Rufnummern werden bei einem Anruf als mehrdeutig behandelt und keinem Kontakt automatisch zugeordnet.')).toBeTruthy();
    expect(onImported).toHaveBeenCalledWith(ENTRY);
    fireEvent.click(screen.getByRole('button', { name: 'Fertig' }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('shows no duplicate note without duplicate numbers', async () => {
    setup({ import: () => importReply({ duplicatePhoneNumbers: 0 }) });
    await inspected();
    await userEvent.click(submitButton());
    await screen.findByText('Import abgeschlossen');
    expect(screen.queryByText(/als mehrdeutig behandelt/u)).toBeNull();
  });

  it('reads "Datei wird geprüft …" while the inspection runs', async () => {
    let finish: (value: unknown) => void = () => undefined;
    setup({ inspect: () => new Promise((resolve) => (finish = resolve)) });
    await choose(file(TEXT));
    expect(await screen.findByText('Datei wird geprüft …')).toBeTruthy();
    expect(picker().disabled).toBe(true);
    await act(async () => finish(inspection()));
    expect(await screen.findByText('CSV-Datei auswählen')).toBeTruthy();
  });
});
