// @vitest-environment node
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { decodeBytes, encodeBytes, openEnvelope, readEnvelope } from './oauth-envelope';
import { buildHandoffVectors, HANDOFF_VECTORS_FILE, REFRESH_REQUEST_VECTOR_FILE } from './oauth-envelope-vectors';

describe('sealed credential envelope of the broker double', () => {
  it('makes exactly the committed hand-off vectors the native tests open', () => {
    expect(JSON.parse(readFileSync(HANDOFF_VECTORS_FILE, 'utf8'))).toEqual(buildHandoffVectors());
  });

  it('opens the refresh request the native side sealed, holding exactly the refresh keys in byte order', () => {
    // Written by the native test when asked to (docs/values.md).
    const vector = JSON.parse(readFileSync(REFRESH_REQUEST_VECTOR_FILE, 'utf8')) as Record<string, unknown>;
    const preparation = vector.preparation as Record<string, unknown>;
    const envelope = readEnvelope(preparation.refreshCredential);
    expect(envelope).toMatchObject({
      purpose: 'refresh-request',
      providerKey: 'hubspot',
      contextId: preparation.contextId,
      senderPublicKey: preparation.devicePublicKey,
    });
    const plaintext = openEnvelope(envelope, decodeBytes(buildHandoffVectors().brokerSecret)).toString('utf8');
    expect(plaintext).toBe(vector.plaintext);
    expect(Object.keys(JSON.parse(plaintext) as object)).toEqual([
      'grantedScopes',
      'providerAccountId',
      'providerKey',
      'refreshToken',
      'version',
    ]);
    expect(plaintext).not.toContain('accessToken');
    // Any other byte of the bound fields, and the tag fails.
    expect(() => openEnvelope({ ...envelope, contextId: envelope.contextId.toUpperCase() }, decodeBytes(buildHandoffVectors().brokerSecret))).toThrow(/^tag$/);
  });

  it('reads binary texts strictly', () => {
    const key = encodeBytes(Buffer.alloc(32, 0x5a));
    expect(decodeBytes(key)).toHaveLength(32);
    for (const text of [`${key}=`, `+${key.slice(1)}`, `/${key.slice(1)}`, `${'A'.repeat(42)}B`, `${key.slice(0, 42)} `]) {
      expect(() => decodeBytes(text)).toThrow(/^not base64url$/);
    }
  });
});
