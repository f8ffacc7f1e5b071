import { z } from 'zod/mini';
import { UuidSchema } from './identity';

// Contracts of the business OAuth broker and of the native OAuth commands as the web UI checks
// them. The web UI only ever sees public keys, opaque ids, the authorization URL and ciphertext.
// Every object refuses unknown keys.

const specVersion = z.literal('1.0');
const BASE64URL = /^[A-Za-z0-9_-]*$/u;
const base64Url = (minimum: number, maximum = minimum) =>
  z.string().check(z.minLength(minimum), z.maxLength(maximum), z.regex(BASE64URL));

export const BusinessProviderKeySchema = z.string().check(z.regex(/^[a-z0-9-]{1,80}$/u));
export const PublicKeySchema = base64Url(43);

const httpUrl = z.string().check(
  z.refine((text) => {
    try {
      new URL(text);
      return true;
    } catch {
      return false;
    }
  }),
);

export const SealedBusinessCredentialEnvelopeSchema = z.strictObject({
  version: z.literal(1),
  algorithm: z.literal('X25519-HKDF-SHA256-AES-256-GCM'),
  providerKey: BusinessProviderKeySchema,
  purpose: z.enum(['credential-handoff', 'refresh-request']),
  contextId: UuidSchema,
  senderPublicKey: PublicKeySchema,
  salt: base64Url(43),
  nonce: base64Url(16),
  ciphertext: base64Url(22, 1_500_000),
});
export type SealedBusinessCredentialEnvelope = z.infer<typeof SealedBusinessCredentialEnvelopeSchema>;

export const BusinessOAuthStartRequestSchema = z.strictObject({
  contextId: UuidSchema,
  devicePublicKey: PublicKeySchema,
});
export type BusinessOAuthStartRequest = z.infer<typeof BusinessOAuthStartRequestSchema>;

export const BusinessOAuthStartResponseSchema = z.strictObject({
  specVersion,
  providerKey: BusinessProviderKeySchema,
  contextId: UuidSchema,
  authorizationUrl: httpUrl,
  brokerPublicKey: PublicKeySchema,
});
export type BusinessOAuthStartResponse = z.infer<typeof BusinessOAuthStartResponseSchema>;

export const BusinessOAuthHandoffResponseSchema = z.union([
  z.strictObject({ specVersion, providerKey: BusinessProviderKeySchema, contextId: UuidSchema, status: z.literal('pending') }),
  z.strictObject({
    specVersion,
    providerKey: BusinessProviderKeySchema,
    contextId: UuidSchema,
    status: z.literal('ready'),
    credentialEnvelope: SealedBusinessCredentialEnvelopeSchema,
  }),
]);
export type BusinessOAuthHandoffResponse = z.infer<typeof BusinessOAuthHandoffResponseSchema>;

const refreshEnvelopeMatches = (request: { contextId: string; refreshCredential: SealedBusinessCredentialEnvelope }) =>
  request.refreshCredential.purpose === 'refresh-request' && request.refreshCredential.contextId === request.contextId;

export const BusinessOAuthRefreshRequestSchema = z
  .strictObject({
    contextId: UuidSchema,
    devicePublicKey: PublicKeySchema,
    refreshCredential: SealedBusinessCredentialEnvelopeSchema,
  })
  .check(z.refine(refreshEnvelopeMatches));
export type BusinessOAuthRefreshRequest = z.infer<typeof BusinessOAuthRefreshRequestSchema>;

export const BusinessOAuthRefreshResponseSchema = z.strictObject({
  specVersion,
  providerKey: BusinessProviderKeySchema,
  contextId: UuidSchema,
  credentialEnvelope: SealedBusinessCredentialEnvelopeSchema,
});
export type BusinessOAuthRefreshResponse = z.infer<typeof BusinessOAuthRefreshResponseSchema>;

// Replies of the native OAuth commands.
export const BusinessOAuthPreparationSchema = BusinessOAuthStartRequestSchema;
export type BusinessOAuthPreparation = BusinessOAuthStartRequest;

export const BusinessOAuthInstallStatusSchema = z.strictObject({
  providerKey: z.string().check(z.minLength(1), z.maxLength(80)),
  connected: z.boolean(),
  discoveryPayload: z.json(),
  credentialPersistence: z.enum(['system_vault', 'process_memory']),
});
export type BusinessOAuthInstallStatus = z.infer<typeof BusinessOAuthInstallStatusSchema>;

export const BusinessOAuthRefreshPreparationSchema = z
  .strictObject({
    contextId: UuidSchema,
    devicePublicKey: PublicKeySchema,
    refreshCredential: SealedBusinessCredentialEnvelopeSchema,
    brokerPublicKey: PublicKeySchema,
  })
  .check(z.refine(refreshEnvelopeMatches));
export type BusinessOAuthRefreshPreparation = z.infer<typeof BusinessOAuthRefreshPreparationSchema>;
