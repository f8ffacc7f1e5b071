import { spawnSync } from 'node:child_process';
import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, openSync, closeSync, fsyncSync, readFileSync, renameSync, writeSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { keychainItemStored } from './desktopSession';

// The local contact book of the test flavour, written the way the program writes it (see
// docs/contacts.md, "The book's file"): a 32-byte key in the session's keychain and the sealed book
// in the data directory. For suites and benchmarks that need a book of many contacts without
// saving each one through the capture pop-up.
//
// The program keeps a key it has read, so write the book before the program first reads the book
// in this session (or restart it); a key stored here replaces the keychain item the program made.

const BUNDLE = 'de.zez-ov.cti.test';
export const CONTACT_BOOK_KEY_SERVICE = `${BUNDLE}.local-contacts`;
export const CONTACT_BOOK_KEY_ACCOUNT = 'unknown-caller-contacts-v1';
const BOOK_LABEL = Buffer.from('vir-evazove unknown-caller-contacts v1', 'ascii');
export const MAX_CONTACTS = 10_000;

export type BookContact = { phoneNumber: string; displayName: string; updatedAtEpochMs: number };

export function contactBookPath(env: NodeJS.ProcessEnv): string {
  return join(env.XDG_DATA_HOME!, BUNDLE, 'unknown-caller-contacts-v1.enc');
}

export function contactBookExists(env: NodeJS.ProcessEnv): boolean {
  return existsSync(contactBookPath(env));
}

export function contactBookKeyStored(env: NodeJS.ProcessEnv): boolean {
  return keychainItemStored(env, CONTACT_BOOK_KEY_SERVICE, CONTACT_BOOK_KEY_ACCOUNT);
}

// The n-th contact of a generated book (from 0): a Berlin number of its own and a name with
// umlauts, so that name searches and the display see more than ASCII.
export function bookContact(n: number, updatedAtEpochMs = Date.UTC(2026, 11, 1) + n * 1_000): BookContact {
  return {
    phoneNumber: `+49301${String(n).padStart(7, '0')}`,
    displayName: `Kundin ${n} Müller-Größe`,
    updatedAtEpochMs,
  };
}

// A book of `count` generated contacts; `last` is its last contact (the one a lookup finds last).
export function generateContacts(count: number): { contacts: BookContact[]; last: BookContact } {
  if (count < 1 || count > MAX_CONTACTS) throw new Error(`a book holds 1 to ${MAX_CONTACTS} contacts, not ${count}`);
  const contacts = Array.from({ length: count }, (_, n) => bookContact(n));
  return { contacts, last: bookContact(count - 1) };
}

// Stores `key` (32 bytes) as the book's key item through libsecret, as the program's keychain does:
// the same schema name, service and account, the key as unpadded Base64.
export function storeContactBookKey(env: NodeJS.ProcessEnv, key: Buffer): void {
  if (key.length !== 32) throw new Error('the book key is 32 bytes');
  const script = String.raw`
import ctypes, sys
glib = ctypes.CDLL('libglib-2.0.so.0')
secret = ctypes.CDLL('libsecret-1.so.0')
class Attribute(ctypes.Structure):
    _fields_ = [('name', ctypes.c_char_p), ('type', ctypes.c_int)]
class Schema(ctypes.Structure):
    _fields_ = [('name', ctypes.c_char_p), ('flags', ctypes.c_int), ('attributes', Attribute * 32),
                ('reserved', ctypes.c_int)] + [('reserved%d' % i, ctypes.c_void_p) for i in range(1, 8)]
schema = Schema()
schema.name = b'de.zez-ov.cti.GenericPassword'
schema.attributes[0] = Attribute(b'service', 0)
schema.attributes[1] = Attribute(b'account', 0)
glib.g_hash_table_new.restype = ctypes.c_void_p
glib.g_hash_table_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
glib.g_hash_table_insert.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
table = glib.g_hash_table_new(ctypes.cast(glib.g_str_hash, ctypes.c_void_p), ctypes.cast(glib.g_str_equal, ctypes.c_void_p))
service, account = sys.argv[1].encode(), sys.argv[2].encode()
glib.g_hash_table_insert(table, b'service', service)
glib.g_hash_table_insert(table, b'account', account)
secret.secret_password_storev_sync.restype = ctypes.c_int
secret.secret_password_storev_sync.argtypes = [ctypes.POINTER(Schema), ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                              ctypes.c_char_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
error = ctypes.c_void_p()
label = service + b' / ' + account
ok = secret.secret_password_storev_sync(ctypes.byref(schema), table, None, label, sys.stdin.buffer.read(), None, ctypes.byref(error))
sys.exit(0 if ok else 1)
`;
  const stored = spawnSync('/usr/bin/python3', ['-c', script, CONTACT_BOOK_KEY_SERVICE, CONTACT_BOOK_KEY_ACCOUNT], {
    env,
    input: key.toString('base64').replace(/=+$/, ''),
  });
  if (stored.status !== 0) throw new Error(`storing the book key failed: ${stored.stderr.toString()}`);
}

function unpadded(bytes: Buffer): string {
  return bytes.toString('base64').replace(/=+$/, '');
}

// The book's file text: the envelope around the AES-256-GCM sealed contact list.
export function sealContactBook(contacts: readonly BookContact[], key: Buffer): string {
  const plaintext = Buffer.from(JSON.stringify({ version: 1, contacts }), 'utf8');
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(BOOK_LABEL);
  const sealed = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  return JSON.stringify({ version: 1, nonce: unpadded(nonce), ciphertext: unpadded(sealed) });
}

export function openContactBook(text: string, key: Buffer): BookContact[] {
  const envelope = JSON.parse(text) as { version: number; nonce: string; ciphertext: string };
  const sealed = Buffer.from(envelope.ciphertext, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(envelope.nonce, 'base64'));
  decipher.setAAD(BOOK_LABEL);
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const plaintext = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  return (JSON.parse(plaintext.toString('utf8')) as { contacts: BookContact[] }).contacts;
}

// Stores a fresh key (or `key`) and writes `contacts` as the session's book, through the `.next`
// file (0600 from its first byte) and a rename as the program does. Answers the key, for reading
// the book back with `readContactBook`.
export function writeContactBook(env: NodeJS.ProcessEnv, contacts: readonly BookContact[], key: Buffer = randomBytes(32)): Buffer {
  if (contacts.length > MAX_CONTACTS) throw new Error(`a book holds at most ${MAX_CONTACTS} contacts`);
  storeContactBookKey(env, key);
  const path = contactBookPath(env);
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  const next = `${path}.next`;
  const fd = openSync(next, 'w', 0o600);
  try {
    writeSync(fd, sealContactBook(contacts, key));
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(next, path);
  return key;
}

export function readContactBook(env: NodeJS.ProcessEnv, key: Buffer): BookContact[] {
  return openContactBook(readFileSync(contactBookPath(env), 'utf8'), key);
}
