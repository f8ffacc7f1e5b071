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

// The bytes of the Windows-1252 characters beyond Latin-1 that German lists use.
const WINDOWS_1252_PUNCTUATION: Readonly<Record<string, number>> = { '€': 0x80, '‚': 0x82, '„': 0x84, '…': 0x85, '‘': 0x91, '’': 0x92, '“': 0x93, '”': 0x94, '•': 0x95, '–': 0x96, '—': 0x97 };
const windows1252 = (text: string) =>
  Uint8Array.from(text, (character) => {
    const byte = WINDOWS_1252_PUNCTUATION[character] ?? character.charCodeAt(0);
    if (byte > 0xff) throw new Error(`${character} is not in Windows-1252`);
    return byte;
  });

// German contact lists as a spreadsheet writes them in Windows-1252: names, firms and notes with
// umlauts, ß, quotation marks, dashes, the euro and degree signs and no-break spaces, from a fixed
// seed so that every run reads the same lists.
function germanWindows1252Lists(count: number, mostRows: number, seed: number): string[] {
  let state = seed;
  const random = () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4_294_967_296;
  };
  const pick = <T,>(items: readonly T[]): T => items[Math.floor(random() * items.length)] as T;
  const first = ['Anna', 'Jürgen', 'Jörg', 'Björn', 'Günter', 'Käthe', 'Sören', 'Özlem', 'Zoë', 'René', 'Hans', 'Dagmar', 'Lena', 'Paul', 'Ute', 'Klaus', 'Petra', 'Thomas', 'Sabine', 'Frank'];
  const last = ['Müller', 'Schäfer', 'Weiß', 'Groß', 'Strauß', 'Voß', 'Jäger', 'Böhm', 'Krüger', 'Özdemir', 'Meyer', 'Hoffmann', 'Schmidt', 'Wagner', 'Becker', 'Koch', 'Richter', 'Klein', 'Wolf', 'Neumann'];
  const words = ['Gruß', 'Grüße', 'Straße', 'Fuß', 'Maß', 'groß', 'weiß', 'süß', 'Größe', 'Bäckerei', 'Café', 'Büro', 'Rückruf', 'STRAßE', 'CAFÉ', 'Varieté', 'GRÜN', 'BÖ', 'Termin', 'Lieferung', 'Preis', 'Anruf', 'bitte', 'nur', 'ab', 'bis', 'Uhr', 'Kunde', 'Rabatt', 'neu', 'Zentrale', 'Chef'];
  const gaps = [' ', ' ', ' ', ' ', ' – ', '–', '\u00a0', ', ', '/', ' — ', '… ', '…'];
  const quotes = [['„', '“'], ['‚', '‘'], ['»', '«'], ['"', '"'], ['(', ')']] as const;
  const amounts = ['€', ' €', '\u00a0€', '°C', ' °C', '\u00a0°', '°', ' %', '²', ' m²'];
  const phones = ['030 1234567', '+49 (0)30 1234567', '0171/2345678', '089 12 34 56', '+49 211 9876543', '0221-555123'];
  const word = () => {
    const text = pick(words);
    if (random() < 0.3) {
      const [open, close] = pick(quotes);
      return open + text + close;
    }
    if (random() < 0.15) return `${Math.floor(random() * 100)}${pick(amounts)}`;
    return text;
  };
  const note = () => {
    const parts = [word()];
    for (let index = Math.floor(random() * 6); index > 0; index -= 1) parts.push(pick(gaps), word());
    return parts.join('');
  };
  const lists: string[] = [];
  for (let list = 0; list < count; list += 1) {
    const rows = ['Name;Firma;Telefon;Notiz'];
    for (let row = 1 + Math.floor(random() * mostRows); row > 0; row -= 1) {
      const firm = random() < 0.5 ? `${pick(words)} ${pick(last)}${pick([' GmbH', ' KG', ' e. K.', ''])}` : '';
      rows.push([`${pick(first)} ${pick(last)}`, firm, pick(phones), random() < 0.7 ? note() : ''].join(';'));
    }
    lists.push(`${rows.join('\r\n')}\r\n`);
  }
  return lists;
}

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

  // Each note's first pair is a letter and a punctuation mark or symbol of Windows-1252 that read
  // together as one well-formed UTF-8 character: with a lone quotation mark the rest of the text is
  // not UTF-8, without it the whole text is.
  it.each([
    ['ß and “ (N\'Ko)', 'Gruß“'],
    ['ß and – (N\'Ko)', 'Gruß–Anna'],
    ['ß and € (N\'Ko)', 'Spaß€'],
    ['ß and a no-break space (N\'Ko)', 'Gruß\u00a0Anna'],
    ['ß and ° (N\'Ko)', 'Maß° 90'],
    ['ß and … (N\'Ko)', 'Gruß…'],
    ['Ü and “ (Syriac)', '„GRÜ“'],
    ['Ö and – (Hebrew)', 'BÖ–Ost'],
    ['Ø and ° (Arabic)', 'Ø°'],
    ['É and “ (a phonetic sign)', 'CAFÉ“'],
    ['é, … and “ (CJK)', 'Café…“'],
    ['two chance pairs apart', 'Gruß“ und Fuß°'],
  ])('decodes Windows-1252 in which %s pair up as UTF-8', (_pair, note) => {
    for (const text of [`Anna;030 1234567;${note}\n`, `Anna;030 1234567;„${note}\n`, `Name;Telefon\nMüller;1\n${note}\n`]) {
      expect(decodeLocalFileBytes(windows1252(text))).toBe(text);
    }
  });

  it.each([
    ['umlauts and ß', 'Name;Telefon\nJürgen Größe;1\n'],
    ['a decomposed umlaut', 'Name;Telefon\nMu\u0308ller;1\n'],
    ['°, a no-break space and an en dash', 'Name;Notiz\nAnna;20\u00a0°C – innen\n'],
    ['a Polish name', 'Name;Telefon\nŁukasz Wójcik;1\n'],
    ['a Greek and a Cyrillic name', 'Name;Telefon\nΓιώργος;1\nИван;2\n'],
    ['a Hebrew name', 'Name;Telefon\nשרה כהן;1\n'],
    ['an Arabic name', 'Name;Telefon\nمحمد;1\n'],
    ['a Chinese name', 'Name;Telefon\n王伟;1\n'],
    ['an emoji', 'Name;Telefon\nAnna 🎉;1\n'],
    ['full-width digits', 'Name;Telefon\nAnna;＋４９ ３０ １２３\n'],
  ])('decodes UTF-8 with %s as UTF-8', (_case, text) => {
    expect(decodeLocalFileBytes(utf8(text))).toBe(text);
  });

  // Short lists hold the fewest bytes that are not UTF-8 against a chance pair.
  it.each([
    ['up to four rows', 4],
    ['one row', 1],
  ])('reads generated German Windows-1252 lists of %s as they were written', (_size, mostRows) => {
    let refused = 0;
    let misread = 0;
    for (const text of germanWindows1252Lists(20_000, mostRows, 1)) {
      try {
        if (decodeLocalFileBytes(windows1252(text)) !== text) misread += 1;
      } catch {
        refused += 1;
      }
    }
    expect({ refused, misread }).toEqual({ refused: 0, misread: 0 });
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

  // Read as Windows-1252, the UTF-8 character would be stored as "Ã¼", "Ã©", "Â°", "â€“" …
  it.each([
    ['ü', 'Müller'],
    ['é', 'Café'],
    ['°', '20 °C'],
    ['an en dash', 'Nord – West'],
    ['a decomposed umlaut', 'Mu\u0308ller'],
    ['a Hebrew name', 'שרה'],
    ['a Chinese name', '王伟'],
    ['an emoji', 'Anna 🎉'],
  ])('refuses UTF-8 with %s and one stray Windows-1252 byte', (_character, cell) => {
    for (const stray of [0xe9, 0x93, 0xdf]) {
      expect(() => decodeLocalFileBytes(new Uint8Array([...utf8(`Name;Notiz\nA;${cell}\nB;`), stray, 0x0a]))).toThrow(LocalFileUnreadableError);
    }
  });
});
