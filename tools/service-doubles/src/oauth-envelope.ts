import {
  createCipheriv,
  createDecipheriv,
  createPrivateKey,
  createPublicKey,
  diffieHellman,
  generateKeyPairSync,
  hkdfSync,
  randomBytes,
  type KeyObject,
} from 'node:crypto';

// The sealed credential envelope as the broker seals and opens it: X25519 between the two parties'
// key pairs, HKDF-SHA-256 with the envelope's salt, AES-256-GCM with the envelope's nonce and the tag
// after the ciphertext. Written from the contract on its own, so that a label or an encoding that
// differs from the device's shows as envelopes that do not open.

export const ENVELOPE_ALGORITHM = 'X25519-HKDF-SHA256-AES-256-GCM';
export const CREDENTIAL_HANDOFF = 'credential-handoff';
export const REFRESH_REQUEST = 'refresh-request';
export const MAX_CIPHERTEXT_CHARACTERS = 1_500_000;
/** A point of order 8: X25519 with it gives zeros for every secret. */
export const LOW_ORDER_POINT = Buffer.from('e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800', 'hex');

/** The fixed labels (docs/values.md, "Business OAuth envelope"). */
export interface EnvelopeLabels {
  infoPrefix: string;
  infoSeparator: string;
  aadSeparator: string;
}
export const ENVELOPE_LABELS: EnvelopeLabels = {
  infoPrefix: 'vir-evazove.oauth-seal.v1:',
  infoSeparator: '/',
  aadSeparator: '|',
};

export interface SealedEnvelope {
  version: number;
  algorithm: string;
  providerKey: string;
  purpose: string;
  contextId: string;
  senderPublicKey: string;
  salt: string;
  nonce: string;
  ciphertext: string;
}
export const ENVELOPE_KEYS = [
  'version',
  'algorithm',
  'providerKey',
  'purpose',
  'contextId',
  'senderPublicKey',
  'salt',
  'nonce',
  'ciphertext',
] as const;

export class EnvelopeError extends Error {}

export interface X25519Pair {
  privateKey: Buffer;
  publicKey: Buffer;
}

// DER wrappers around raw X25519 keys (RFC 8410), which Node's key objects take.
const PKCS8_PREFIX = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

export function generateX25519(): X25519Pair {
  const { privateKey, publicKey } = generateKeyPairSync('x25519');
  return { privateKey: rawPrivate(privateKey), publicKey: rawPublic(publicKey) };
}

export function x25519PublicKey(privateKey: Buffer): Buffer {
  return rawPublic(createPublicKey(privateKeyObject(privateKey)));
}

function rawPrivate(key: KeyObject): Buffer {
  return key.export({ format: 'der', type: 'pkcs8' }).subarray(PKCS8_PREFIX.length);
}

function rawPublic(key: KeyObject): Buffer {
  return key.export({ format: 'der', type: 'spki' }).subarray(SPKI_PREFIX.length);
}

function privateKeyObject(raw: Buffer): KeyObject {
  return createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, raw]), format: 'der', type: 'pkcs8' });
}

function publicKeyObject(raw: Buffer): KeyObject {
  return createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
}

export function encodeBytes(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString('base64url');
}

/** Strict URL-safe Base64 without padding: Node's own decoder skips what it does not know. */
export function decodeBytes(text: string): Buffer {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) throw new EnvelopeError('not base64url');
  const bytes = Buffer.from(text, 'base64url');
  // A last character with bits set beyond the data encodes differently.
  if (bytes.toString('base64url') !== text) throw new EnvelopeError('not base64url');
  return bytes;
}

function decodeExactly(text: string, length: number): Buffer {
  const bytes = decodeBytes(text);
  if (bytes.length !== length) throw new EnvelopeError('wrong length');
  return bytes;
}

export function envelopeInfo(providerKey: string, purpose: string, contextId: string, labels = ENVELOPE_LABELS): Buffer {
  const { infoPrefix, infoSeparator } = labels;
  return Buffer.from(`${infoPrefix}${providerKey}${infoSeparator}${purpose}${infoSeparator}${contextId}`, 'utf8');
}

export function envelopeAad(providerKey: string, purpose: string, contextId: string, labels = ENVELOPE_LABELS): Buffer {
  const sep = labels.aadSeparator;
  return Buffer.from(`${ENVELOPE_ALGORITHM}${sep}${providerKey}${sep}${purpose}${sep}${contextId}`, 'utf8');
}

function keyFrom(shared: Buffer, salt: Buffer, info: Buffer): Buffer {
  return Buffer.from(hkdfSync('sha256', shared, salt, info, 32));
}

export interface SealInput {
  providerKey: string;
  purpose: string;
  contextId: string;
  sender: X25519Pair;
  recipientPublicKey: Buffer;
  plaintext: Buffer;
}

/** Test faults of a seal: other labels, or a shared secret of zeros as a low-order sender key gives it. */
export interface SealOptions {
  labels?: EnvelopeLabels;
  zeroSharedSecret?: boolean;
  salt?: Buffer;
  nonce?: Buffer;
}

export function sealEnvelope(input: SealInput, options: SealOptions = {}): SealedEnvelope {
  const labels = options.labels ?? ENVELOPE_LABELS;
  const salt = options.salt ?? randomBytes(32);
  const nonce = options.nonce ?? randomBytes(12);
  const shared = options.zeroSharedSecret
    ? Buffer.alloc(32)
    : diffieHellman({ privateKey: privateKeyObject(input.sender.privateKey), publicKey: publicKeyObject(input.recipientPublicKey) });
  const key = keyFrom(shared, salt, envelopeInfo(input.providerKey, input.purpose, input.contextId, labels));
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(envelopeAad(input.providerKey, input.purpose, input.contextId, labels));
  const body = Buffer.concat([cipher.update(input.plaintext), cipher.final()]);
  return {
    version: 1,
    algorithm: ENVELOPE_ALGORITHM,
    providerKey: input.providerKey,
    purpose: input.purpose,
    contextId: input.contextId,
    senderPublicKey: encodeBytes(input.sender.publicKey),
    salt: encodeBytes(salt),
    nonce: encodeBytes(nonce),
    ciphertext: encodeBytes(Buffer.concat([body, cipher.getAuthTag()])),
  };
}

/** Opens an envelope sealed to `recipientPrivateKey`; every fault is one EnvelopeError. */
export function openEnvelope(envelope: SealedEnvelope, recipientPrivateKey: Buffer): Buffer {
  if (envelope.version !== 1 || envelope.algorithm !== ENVELOPE_ALGORITHM) throw new EnvelopeError('header');
  if (envelope.ciphertext.length > MAX_CIPHERTEXT_CHARACTERS) throw new EnvelopeError('too long');
  const sender = decodeExactly(envelope.senderPublicKey, 32);
  const salt = decodeExactly(envelope.salt, 32);
  const nonce = decodeExactly(envelope.nonce, 12);
  const sealed = decodeBytes(envelope.ciphertext);
  if (sealed.length < 16) throw new EnvelopeError('too short');
  let shared: Buffer;
  try {
    shared = diffieHellman({ privateKey: privateKeyObject(recipientPrivateKey), publicKey: publicKeyObject(sender) });
  } catch {
    throw new EnvelopeError('key agreement');
  }
  if (shared.every((byte) => byte === 0)) throw new EnvelopeError('low-order key');
  const key = keyFrom(shared, salt, envelopeInfo(envelope.providerKey, envelope.purpose, envelope.contextId));
  const decipher = createDecipheriv('aes-256-gcm', key, nonce);
  decipher.setAAD(envelopeAad(envelope.providerKey, envelope.purpose, envelope.contextId));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  } catch {
    throw new EnvelopeError('tag');
  }
}

/** Reads a closed envelope record: exactly the nine keys, each of its type. */
export function readEnvelope(value: unknown): SealedEnvelope {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new EnvelopeError('not an object');
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record);
  if (keys.length !== ENVELOPE_KEYS.length || !ENVELOPE_KEYS.every((key) => keys.includes(key))) {
    throw new EnvelopeError('keys');
  }
  if (!Number.isInteger(record.version)) throw new EnvelopeError('version');
  for (const key of ENVELOPE_KEYS.slice(1)) {
    if (typeof record[key] !== 'string') throw new EnvelopeError(key);
  }
  return record as unknown as SealedEnvelope;
}
