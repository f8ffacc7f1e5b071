import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import {
  ActiveDesktopSessionSchema,
  AuthOtpVerifyResponseSchema,
  AuthSessionSchema,
  NormalizedEmailSchema,
  rendererSession,
} from './identity';
import { breakObject, type Json, type RecordChange } from './testing/recordChanges';

// Properties of the session and identity schemas over generated sessions: an issued session survives the
// wire unchanged, the renderer's copy never holds the refresh token, and anything unknown, missing or
// mistyped is refused at either depth.

const token = fc.string({ unit: 'grapheme-ascii', minLength: 43, maxLength: 512 });
const dateTime = fc
  .tuple(fc.date({ min: new Date('2000-01-01T00:00:00Z'), max: new Date('2999-12-31T00:00:00Z'), noInvalidDate: true }), fc.constantFrom('Z', '+01:00', '-05:30'))
  .map(([date, zone]) => date.toISOString().replace('Z', zone));

const session = fc.record({
  specVersion: fc.constant('1.0'),
  tokenType: fc.constant('Bearer'),
  accessToken: token,
  refreshToken: token,
  accessExpiresInSeconds: fc.integer({ min: 1, max: 3600 }),
  refreshExpiresAt: dateTime,
  user: fc.record({ id: fc.uuid(), tenantId: fc.uuid() }),
  device: fc.record({ id: fc.uuid(), status: fc.constant('active') }),
});

describe('session and identity schema properties', () => {
  it('accepts every issued session, the same again after JSON text, and as a verify answer', () => {
    fc.assert(
      fc.property(session, (issued) => {
        const first = AuthSessionSchema.parse(issued);
        expect(AuthSessionSchema.parse(JSON.parse(JSON.stringify(first)))).toEqual(issued);
        expect(AuthOtpVerifyResponseSchema.parse(issued)).toEqual(issued);
      }),
    );
  });

  it('gives the renderer the session without its refresh token, and refuses one that has it', () => {
    fc.assert(
      fc.property(session, (issued) => {
        const renderer = rendererSession(AuthSessionSchema.parse(issued));
        expect(renderer).not.toHaveProperty('refreshToken');
        expect(JSON.stringify(renderer)).not.toContain(issued.refreshToken);
        const rest: Partial<typeof issued> = { ...issued };
        delete rest.refreshToken;
        expect(renderer).toEqual(rest);
        expect(ActiveDesktopSessionSchema.parse(JSON.parse(JSON.stringify(renderer)))).toEqual(rest);
        expect(ActiveDesktopSessionSchema.safeParse(issued).success).toBe(false);
      }),
    );
  });

  it('refuses an unknown key, a missing key or a value of another type at either depth', () => {
    fc.assert(
      fc.property(
        session,
        fc.constantFrom<keyof Json | null>(null, 'user', 'device'),
        fc.constantFrom<RecordChange>('unknown', 'missing', 'retyped'),
        fc.nat(),
        fc.string({ minLength: 1, maxLength: 12 }),
        (issued, nested, change, pick, extraKey) => {
          const copy = structuredClone(issued) as Json;
          breakObject(nested === null ? copy : (copy[nested] as Json), change, pick, extraKey, { otherValue: 7 });
          expect(AuthSessionSchema.safeParse(copy).success).toBe(false);
        },
      ),
    );
  });

  it('refuses a session whose lifetime or tokens break their bounds', () => {
    fc.assert(
      fc.property(
        session,
        fc.constantFrom<[string, unknown]>(
          ['accessExpiresInSeconds', 0],
          ['accessExpiresInSeconds', 3601],
          ['accessExpiresInSeconds', 1.5],
          ['accessToken', 'x'.repeat(42)],
          ['refreshToken', 'x'.repeat(513)],
          ['refreshExpiresAt', '2026-01-01T00:00:00'],
          ['tokenType', 'bearer'],
        ),
        (issued, [key, value]) => {
          expect(AuthSessionSchema.safeParse({ ...issued, [key]: value }).success).toBe(false);
        },
      ),
    );
  });

  it('normalises an e-mail address once: a normalised address reads as itself', () => {
    const address = fc.oneof(fc.emailAddress(), fc.emailAddress().map((email) => `  ${email.toUpperCase()}\t`), fc.string());
    fc.assert(
      fc.property(address, (text) => {
        const first = NormalizedEmailSchema.safeParse(text);
        if (!first.success) return;
        expect(first.data).toBe(first.data.trim().toLowerCase());
        expect(NormalizedEmailSchema.parse(first.data)).toBe(first.data);
      }),
    );
  });
});
