import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import {
  CREDENTIAL_HANDOFF,
  encodeBytes,
  ENVELOPE_LABELS,
  LOW_ORDER_POINT,
  sealEnvelope,
  x25519PublicKey,
  type EnvelopeLabels,
  type SealOptions,
  type X25519Pair,
} from './oauth-envelope';

// Fixed envelopes sealed by this double's own code, which the native tests open (and must refuse where
// a label differs). Everything is derived from fixed texts, so the file is the same on every run and a
// test compares it with what the code makes now. Test keys only. Write it anew with
//   npx tsx tools/service-doubles/src/oauth-envelope-vectors.ts
export const HANDOFF_VECTORS_FILE = fileURLToPath(
  new URL('../../../native/tests/connectors/fixtures/oauth-handoff-vectors.json', import.meta.url),
);
// Made by the native side (its prepare_business_oauth_refresh) for the broker in these vectors.
export const REFRESH_REQUEST_VECTOR_FILE = fileURLToPath(
  new URL('../../../native/tests/connectors/fixtures/oauth-refresh-request-vector.json', import.meta.url),
);

function fixedPair(label: string): X25519Pair {
  const privateKey = createHash('sha256').update(`vir-evazove test vector: ${label}`).digest();
  return { privateKey, publicKey: x25519PublicKey(privateKey) };
}

function fixedBytes(label: string, length: number): Buffer {
  return createHash('sha256').update(`vir-evazove test vector: ${label}`).digest().subarray(0, length);
}

export function buildHandoffVectors() {
  const device = fixedPair('device');
  const broker = fixedPair('broker');
  const foreign = fixedPair('foreign sender');
  const contextId = '2b7e1516-28ae-4d2a-a6ab-f7158809cf4f';
  const plaintext = JSON.stringify({
    version: 1,
    kind: 'oauth2',
    providerKey: 'hubspot',
    accessToken: 'vector-access-token',
    refreshToken: 'vector-refresh-token',
    accessExpiresAt: '2030-01-01T00:00:00.000Z',
    providerAccountId: 'vector-account',
    grantedScopes: [
      'oauth',
      'crm.objects.contacts.read',
      'crm.objects.contacts.write',
      'crm.schemas.contacts.read',
      'crm.objects.companies.read',
      'crm.schemas.companies.read',
    ],
  });
  const seal = (sender: X25519Pair, name: string, options: SealOptions = {}) =>
    sealEnvelope(
      {
        providerKey: 'hubspot',
        purpose: CREDENTIAL_HANDOFF,
        contextId,
        sender,
        recipientPublicKey: device.publicKey,
        plaintext: Buffer.from(plaintext, 'utf8'),
      },
      { salt: fixedBytes(`salt ${name}`, 32), nonce: fixedBytes(`nonce ${name}`, 12), ...options },
    );
  const variants: Array<[string, Partial<EnvelopeLabels>]> = [
    ['info prefix with another last character', { infoPrefix: 'vir-evazove.oauth-seal.v1;' }],
    ['info prefix one byte short', { infoPrefix: 'vir-evazove.oauth-seal.v1' }],
    ['another info separator', { infoSeparator: '\\' }],
    ['another AAD separator', { aadSeparator: '#' }],
    ['separators swapped', { infoSeparator: '|', aadSeparator: '/' }],
  ];
  return {
    comment: 'Test keys only. Made by tools/service-doubles/src/oauth-envelope-vectors.ts.',
    deviceSecret: encodeBytes(device.privateKey),
    devicePublicKey: encodeBytes(device.publicKey),
    brokerSecret: encodeBytes(broker.privateKey),
    brokerPublicKey: encodeBytes(broker.publicKey),
    contextId,
    plaintext,
    valid: seal(broker, 'valid'),
    labelVariants: variants.map(([name, labels]) => ({
      name,
      envelope: seal(broker, name, { labels: { ...ENVELOPE_LABELS, ...labels } }),
    })),
    foreignSender: seal(foreign, 'foreign sender'),
    lowOrderSender: seal({ privateKey: broker.privateKey, publicKey: LOW_ORDER_POINT }, 'low order', {
      zeroSharedSecret: true,
    }),
  };
}

if (process.argv[1] !== undefined && import.meta.url === pathToFileURL(process.argv[1]).href) {
  writeFileSync(HANDOFF_VECTORS_FILE, `${JSON.stringify(buildHandoffVectors(), null, 2)}\n`);
  console.log(`wrote ${HANDOFF_VECTORS_FILE}`);
}
