import { readFileSync } from 'node:fs';
import { z } from 'zod/mini';
import { LocalTabularImportInputSchema } from '@rir-cti/edge-runtime/business-connectors/localTabular';
import {
  decodeLocalFileBytes,
  formatFileSize,
  isLikelyPhoneColumn,
  LocalFileUnreadableError,
  localFileError,
  readLocalFileText,
} from './localTabularFile';

// Read from the repository root, where the suites run.
const fixture = (name: string) => new Uint8Array(readFileSync(`e2e/app/fixtures/${name}`));
const SAMPLE = 'Name;Telefon\r\nJürgen Größe – „Bäckerei Müller“ €;+49 (0)30 1234567\r\n';
const utf8 = (text: string) => new TextEncoder().encode(text);

describe('isLikelyPhoneColumn', () => {
  it.each([
    ['Telefon privat', true],
    ['Mobil', true],
    ['Festnetz', true],
    ['Rufnummer', true],
    ['Handy', true],
    ['Büro', true],
    ['Office Nr.', true],
    ['Büro Nr.', true],
    ['  Geschäft Nummer ', true],
    ['business nr', true],
    ['Privatnummer', true],
    ['Phone (work)', true],
    ['MOBILTELEFON', true],
    ['Name', false],
    ['E-Mail', false],
    ['Privatadresse', false],
    ['Büroadresse', false],
    ['Office Manager', false],
  ])('%s: %s', (label, proposed) => {
    expect(isLikelyPhoneColumn(label)).toBe(proposed);
  });
});

describe('localFileError', () => {
  const countryCodeRefusal = z.safeParse(LocalTabularImportInputSchema, {
    providerKey: 'csv',
    fileName: 'a.csv',
    contents: 'x',
    phoneColumnIndexes: [0],
    defaultCountryCode: '49',
  }).error;

  it.each([
    ['LOCAL_TABULAR_NO_VALID_PHONE_ROWS', 'In den ausgewählten Spalten wurde keine gültige Telefonnummer gefunden.', 'none'],
    ['LOCAL_TABULAR_COUNTRY_CODE_INVALID', 'Die Ländervorwahl muss mit + beginnen, zum Beispiel +49.', 'none'],
    [countryCodeRefusal, 'Die Ländervorwahl muss mit + beginnen, zum Beispiel +49.', 'none'],
    ['LOCAL_TABULAR_KEY_UNAVAILABLE', 'Der verschlüsselte Speicher ist nicht verfügbar. Erlaube den Zugriff im System-Dialog und versuche es erneut.', 'retry_secure_storage'],
    [new Error('BUSINESS_CONNECTOR_VAULT_WRITE_FAILED'), 'Der verschlüsselte Speicher ist nicht verfügbar. Erlaube den Zugriff im System-Dialog und versuche es erneut.', 'retry_secure_storage'],
    ['LOCAL_TABULAR_WRITE_FAILED', 'Der Import ist fehlgeschlagen. Die bisherige Datei wurde nicht verändert.', 'none'],
    // The first row of the table wins over a later one.
    ['VAULT NO_VALID_PHONE_ROWS', 'In den ausgewählten Spalten wurde keine gültige Telefonnummer gefunden.', 'none'],
    // Only the exact upper-case marks count.
    [new Error('vault key missing'), 'Der Import ist fehlgeschlagen. Die bisherige Datei wurde nicht verändert.', 'none'],
    [null, 'Der Import ist fehlgeschlagen. Die bisherige Datei wurde nicht verändert.', 'none'],
  ])('%s shows its text', (failure, message, action) => {
    expect(localFileError(failure)).toEqual({ message, action });
  });
});

describe('formatFileSize', () => {
  it.each([
    [5_242_880, '5 MB'],
    [0, '0 MB'],
    [524_287, '0 MB'],
    [524_288, '1 MB'],
    [10_485_760, '10 MB'],
    [1_572_864, '2 MB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe('reading a chosen file', () => {
  it.each([
    ['UTF-8', utf8(SAMPLE)],
    ['UTF-8 with a byte-order mark', new Uint8Array([0xef, 0xbb, 0xbf, ...utf8(SAMPLE)])],
    ['Windows-1252', Uint8Array.from(SAMPLE, (character) => ({ '–': 0x96, '„': 0x84, '“': 0x93, '€': 0x80 })[character] ?? character.charCodeAt(0))],
  ])('decodes %s to the same text', (_encoding, bytes) => {
    expect(decodeLocalFileBytes(bytes)).toBe(SAMPLE);
  });

  it('decodes Windows-1252 whose bytes happen to pair up as a UTF-8 character once', () => {
    const text = 'Name;Ort\nMüller;Größe Bär\nWärme;Â°C\n';
    expect(decodeLocalFileBytes(Uint8Array.from(text, (character) => character.charCodeAt(0)))).toBe(text);
  });

  it('decodes the Windows-1252 fixture with its umlauts, dash and euro sign', async () => {
    const text = await readLocalFileText(new Blob([fixture('kontakte-windows-1252.csv')]));
    expect(text.split('\r\n').slice(0, 3)).toEqual([
      'Name;Firma;Telefon;Mobil',
      'Jürgen Größe;Bäckerei Müller;+49 (0)30 1234567;0171 2345678',
      'Anna Schäfer;Café Süß – Preise in €;030 9876543;',
    ]);
  });

  it.each([
    ['a UTF-16 export', fixture('kontakte-utf-16.csv')],
    ['UTF-16 without a byte-order mark', new Uint8Array([0x4e, 0x00, 0x61, 0x00, 0x3b, 0x00, 0x62, 0x00])],
    ['a byte Windows-1252 leaves undefined', new Uint8Array([...utf8('Name;Telefon\n'), 0x41, 0x81, 0x3b, 0x31])],
    ['a replacement character already in the text', utf8('Name;Telefon\nJ\ufffdrgen;1\n')],
    ['a NUL byte in UTF-8', utf8('Name;Telefon\nA\u0000;1\n')],
    // Read as Windows-1252, its umlauts would be stored garbled.
    ['UTF-8 with one stray Windows-1252 byte', new Uint8Array([...utf8('Name;Telefon\nJürgen Größe;030 1234567\nRen'), 0xe9, ...utf8(';030 7654321\n')])],
    ['UTF-8 with as many stray bytes as characters', new Uint8Array([...utf8('Name;Telefon\nMüller;1\n'), 0x80, ...utf8(';2\n')])],
  ])('refuses %s', (_case, bytes) => {
    expect(() => decodeLocalFileBytes(bytes)).toThrow(LocalFileUnreadableError);
  });
});
