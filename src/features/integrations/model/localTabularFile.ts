import { matchCode, type CodeRule } from '../../../shared/errors/codeTexts';

// The import dialog's rules for a chosen CSV file: reading its bytes as text, proposing phone
// columns and turning a failure into one of the dialog's fixed texts. Nothing here sends anything.

export type LocalFileErrorAction = 'none' | 'retry_secure_storage';

export type LocalFileError = { readonly message: string; readonly action: LocalFileErrorAction };

export const LOCAL_FILE_TEXTS = {
  notCsv: 'Bitte eine CSV-Datei auswählen.',
  unreadable: 'Die CSV-Datei konnte nicht sicher gelesen werden. Prüfe Aufbau und Zeichencodierung.',
  noValidPhoneRows: 'In den ausgewählten Spalten wurde keine gültige Telefonnummer gefunden.',
  countryCodeInvalid: 'Die Ländervorwahl muss mit + beginnen, zum Beispiel +49.',
  secureStorage: 'Der verschlüsselte Speicher ist nicht verfügbar. Erlaube den Zugriff im System-Dialog und versuche es erneut.',
  importFailed: 'Der Import ist fehlgeschlagen. Die bisherige Datei wurde nicht verändert.',
} as const;

const BYTES_PER_MEGABYTE = 1_048_576;

export function formatFileSize(bytes: number): string {
  return `${Math.round(bytes / BYTES_PER_MEGABYTE)} MB`;
}

export const tooLargeMessage = (maximumFileBytes: number) => `Die Datei darf höchstens ${formatFileSize(maximumFileBytes)} groß sein.`;

export function isCsvFileName(fileName: string): boolean {
  return fileName.toLowerCase().endsWith('.csv');
}

const PHONE_WORDS = ['telefon', 'phone', 'mobil', 'handy', 'festnetz', 'rufnummer'];
const PHONE_LABEL = /^(privat|büro|office|geschäft|business)(\s*(nr\.?|nummer))?$/u;

export function isLikelyPhoneColumn(label: string): boolean {
  const text = label.trim().toLowerCase();
  return PHONE_WORDS.some((word) => text.includes(word)) || PHONE_LABEL.test(text);
}

const SECURE_STORAGE: LocalFileError = { message: LOCAL_FILE_TEXTS.secureStorage, action: 'retry_secure_storage' };

// The native codes and the import-input check's message are matched as written. The check's
// refusal is the schema validator's error, whose message lists the refused code among its issues.
const FAILURE_TEXTS: readonly CodeRule<LocalFileError>[] = [
  { contains: 'NO_VALID_PHONE_ROWS', value: { message: LOCAL_FILE_TEXTS.noValidPhoneRows, action: 'none' } },
  { contains: 'COUNTRY_CODE_INVALID', value: { message: LOCAL_FILE_TEXTS.countryCodeInvalid, action: 'none' } },
  { contains: 'KEY', value: SECURE_STORAGE },
  { contains: 'VAULT', value: SECURE_STORAGE },
];

export function localFileError(failure: unknown): LocalFileError {
  const text = failure instanceof Error ? failure.message : String(failure);
  return matchCode(text, FAILURE_TEXTS, { message: LOCAL_FILE_TEXTS.importFailed, action: 'none' });
}

export class LocalFileUnreadableError extends Error {
  constructor() {
    super('The file is neither UTF-8 nor Windows-1252 text');
    this.name = 'LocalFileUnreadableError';
  }
}

// Windows-1252 differs from Latin-1 only in 0x80 to 0x9F. The five bytes it leaves undefined keep
// their C1 control, which the check below refuses. Written out, because some platforms decode
// "windows-1252" as Latin-1.
const WINDOWS_1252_HIGH = [
  0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039, 0x152, 0x8d, 0x17d, 0x8f,
  0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc, 0x2122, 0x161, 0x203a, 0x153, 0x9d, 0x17e, 0x178,
];

function decodeWindows1252(bytes: Uint8Array): string {
  const characters: string[] = [];
  for (const byte of bytes) characters.push(String.fromCharCode(byte >= 0x80 && byte <= 0x9f ? (WINDOWS_1252_HIGH[byte - 0x80] ?? byte) : byte));
  return characters.join('');
}

// NUL marks a UTF-16 export, C1 controls a byte undefined in Windows-1252, U+FFFD a text damaged
// before it reached us: none of these is stored as if it were the user's data.
const C1_CONTROL_OR_REPLACEMENT = /[\u0080-\u009f\ufffd]/u;

// Characters a contact list holds on their own: Latin, Greek and Cyrillic letters, combining and
// modifier marks, punctuation and symbols, full-width forms, emoji. A Windows-1252 letter followed by
// punctuation or a symbol ("ß“", "ß–", "ß€", "ß" and a no-break space, "ß°", "Ü“", "É…", "é…“") pairs up
// by chance as one UTF-8 character of another script (N'Ko, Syriac, Hebrew, Arabic, phonetic letters,
// CJK; Latin stops at U+023F, as "É…" gives the rare letters after it): such a character counts only
// beside another one, as the letters of a word stand. C1 controls and U+FFFD (a text damaged before)
// count for neither, so a UTF-8 text that holds them stays UTF-8 and is refused.
const STANDS_ALONE: readonly (readonly [number, number])[] = [
  [0x00a0, 0x023f],
  [0x02b0, 0x052f],
  [0x1e00, 0x1fff],
  [0x2000, 0x2bff],
  [0x2c60, 0x2c7f],
  [0xa720, 0xa7ff],
  [0xfe00, 0xfe0f],
  [0xfeff, 0xfeff],
  [0xff00, 0xffef],
  [0x10000, 0x10ffff],
];

const standsAlone = (codePoint: number) => STANDS_ALONE.some(([first, last]) => codePoint >= first && codePoint <= last);

type Utf8Census = {
  // Well-formed sequences of two to four bytes that read as characters of a contact list.
  readonly characters: number;
  // Well-formed sequences that read as a lone character of another script.
  readonly chance: number;
  // Bytes that belong to no well-formed sequence (overlong forms, surrogates and code points beyond
  // U+10FFFF included).
  readonly invalid: number;
};

function utf8Census(bytes: Uint8Array): Utf8Census {
  let characters = 0;
  let chance = 0;
  let invalid = 0;
  let run = 0;
  const endRun = () => {
    if (run >= 2) characters += run;
    else chance += run;
    run = 0;
  };
  const continuation = (index: number) => index < bytes.length && ((bytes[index] ?? 0) & 0xc0) === 0x80;
  for (let index = 0; index < bytes.length; ) {
    const lead = bytes[index] ?? 0;
    let length = 0;
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
    const second = bytes[index + 1] ?? 0;
    const allowedSecond =
      (lead !== 0xe0 || second >= 0xa0) && (lead !== 0xed || second <= 0x9f) && (lead !== 0xf0 || second >= 0x90) && (lead !== 0xf4 || second <= 0x8f);
    let whole = length > 0 && allowedSecond;
    for (let offset = 1; whole && offset < length; offset += 1) whole = continuation(index + offset);
    if (!whole) {
      endRun();
      if (lead >= 0x80) invalid += 1;
      index += 1;
      continue;
    }
    let codePoint = lead & (0xff >> (length + 1));
    for (let offset = 1; offset < length; offset += 1) codePoint = (codePoint << 6) | ((bytes[index + offset] ?? 0) & 0x3f);
    index += length;
    const damage = codePoint <= 0x9f || codePoint === 0xfffd;
    if (!damage && !standsAlone(codePoint)) {
      run += 1;
      continue;
    }
    endRun();
    if (!damage) characters += 1;
  }
  endRun();
  return { characters, chance, invalid };
}

// UTF-8 (a byte-order mark is dropped), else Windows-1252, the default of German spreadsheet exports.
// A text that is UTF-8 but for a few stray bytes is neither: read as Windows-1252 its every umlaut
// would be stored garbled, and which characters the stray bytes were meant to be is a guess. Only the
// characters a contact list holds tell UTF-8: a Windows-1252 text whose letters and punctuation pair
// up by chance (see STANDS_ALONE) still reads as Windows-1252, well-formed UTF-8 or not.
export function decodeLocalFileBytes(bytes: Uint8Array): string {
  const { characters, chance, invalid } = utf8Census(bytes);
  let text: string;
  if (invalid === 0 && (characters > 0 || chance === 0)) {
    text = new TextDecoder('utf-8').decode(bytes);
  } else if (invalid > 0 && characters >= invalid) {
    throw new LocalFileUnreadableError();
  } else {
    text = decodeWindows1252(bytes);
  }
  if (text.includes('\u0000') || C1_CONTROL_OR_REPLACEMENT.test(text)) throw new LocalFileUnreadableError();
  return text;
}

function readBytes(file: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new LocalFileUnreadableError());
    reader.readAsArrayBuffer(file);
  });
}

export async function readLocalFileText(file: Blob): Promise<string> {
  return decodeLocalFileBytes(await readBytes(file));
}
