import { describe, expect, it } from 'vitest';
import {
  E164PhoneNumberSchema,
  localPartyPhoneNumber,
  OccurredAtSchema,
  parseOccurredAt,
  RelayDeliveryAckSchema,
  RelayDeliveryMessageSchema,
  remotePartyPhoneNumber,
  TelephonyDialCommandSchema,
  TelephonyDialResponseSchema,
} from './relay';
import { UuidSchema } from './identity';

const EVENT_ID = '8b2f6a5e-3c1d-4e2f-9a7b-0c1d2e3f4a5b';

function message(overrides: { envelope?: Record<string, unknown>; data?: Record<string, unknown>; top?: Record<string, unknown> } = {}) {
  return {
    specVersion: '1.0',
    type: 'delivery.call_signal',
    envelope: {
      specVersion: '1.0',
      type: 'call.signal',
      eventId: EVENT_ID,
      correlationId: '1f0c2d3e-4b5a-7c6d-8e9f-a0b1c2d3e4f5',
      occurredAt: '2026-12-15T10:00:00Z',
      data: {
        callId: 'call-1',
        providerKey: 'webex-calling',
        fromNumber: '+4930123456',
        toNumber: '+4940654321',
        direction: 'inbound',
        status: 'ringing',
        sequence: 0,
        targetUserId: '0e3b7d1c-2a4f-4b6e-8c9d-1a2b3c4d5e6f',
        ...overrides.data,
      },
      ...overrides.envelope,
    },
    ...overrides.top,
  };
}

describe('RelayDeliveryMessageSchema', () => {
  it.each([
    ['a complete inbound signal', {}],
    ['an outbound signal without fromNumber', { data: { direction: 'outbound', fromNumber: undefined } }],
    ['an inbound signal without toNumber', { data: { toNumber: undefined } }],
    ['the largest sequence and duration', { data: { sequence: 2 ** 53 - 1, durationSeconds: 2 ** 53 - 1 } }],
    ['a callId of 128 characters', { data: { callId: 'x'.repeat(128) } }],
    ['upper-case hex in the event id', { envelope: { eventId: EVENT_ID.toUpperCase() } }],
  ])('accepts %s', (_name, overrides) => {
    expect(RelayDeliveryMessageSchema.safeParse(JSON.parse(JSON.stringify(message(overrides)))).success).toBe(true);
  });

  it.each([
    ['an extra key at the top', { top: { extra: 1 } }],
    ['an extra key in the envelope', { envelope: { extra: 1 } }],
    ['an extra key in the signal', { data: { extra: 1 } }],
    ['a hyphen in the message type', { top: { type: 'delivery-call_signal' } }],
    ['another contract version', { top: { specVersion: '1.1' } }],
    ['an inbound signal without fromNumber', { data: { fromNumber: undefined } }],
    ['an outbound signal without toNumber', { data: { direction: 'outbound', toNumber: undefined } }],
    ['a fractional sequence', { data: { sequence: 1.5 } }],
    ['a negative sequence', { data: { sequence: -1 } }],
    ['a sequence above 2^53 - 1', { data: { sequence: 2 ** 53 } }],
    ['a textual sequence', { data: { sequence: '1' } }],
    ['a callId of 129 characters', { data: { callId: 'x'.repeat(129) } }],
    ['an empty callId', { data: { callId: '' } }],
    ['an upper-case provider key', { data: { providerKey: 'Webex' } }],
    ['a provider key of 81 characters', { data: { providerKey: 'a'.repeat(81) } }],
    ['an unknown status', { data: { status: 'missed' } }],
    ['an occurredAt without a zone', { envelope: { occurredAt: '2026-12-15T10:00:00' } }],
    ['an event id that is no UUID', { envelope: { eventId: 'event-1' } }],
  ])('refuses %s', (_name, overrides) => {
    expect(RelayDeliveryMessageSchema.safeParse(JSON.parse(JSON.stringify(message(overrides)))).success).toBe(false);
  });
});

describe('E164PhoneNumberSchema', () => {
  it.each([
    ['+1234567', true],
    ['+123456789012345', true],
    ['+123456', false],
    ['+1234567890123456', false],
    ['+0234567', false],
    ['004930123456', false],
    ['+49 30123456', false],
    ['4930123456', false],
  ])('%s → %s', (number, valid) => {
    expect(E164PhoneNumberSchema.safeParse(number).success).toBe(valid);
  });
});

describe('the UUID rule', () => {
  it.each([
    ['00000000-0000-0000-0000-000000000000', true],
    ['ffffffff-ffff-ffff-ffff-ffffffffffff', true],
    ['FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF', false],
    ['8b2f6a5e-3c1d-1e2f-8a7b-0c1d2e3f4a5b', true],
    ['8b2f6a5e-3c1d-8e2f-Ba7b-0c1d2e3f4a5b', true],
    ['8b2f6a5e-3c1d-9e2f-9a7b-0c1d2e3f4a5b', false],
    ['8b2f6a5e-3c1d-0e2f-9a7b-0c1d2e3f4a5b', false],
    ['8b2f6a5e-3c1d-4e2f-ca7b-0c1d2e3f4a5b', false],
    ['8b2f6a5e3c1d4e2f9a7b0c1d2e3f4a5b', false],
    ['{8b2f6a5e-3c1d-4e2f-9a7b-0c1d2e3f4a5b}', false],
  ])('%s → %s', (uuid, valid) => {
    expect(UuidSchema.safeParse(uuid).success).toBe(valid);
  });
});

describe('occurredAt', () => {
  // The schema and the reader must agree on every text: a valid signal always has a time.
  it.each([
    ['2026-12-15T10:00Z', Date.UTC(2026, 11, 15, 10, 0)],
    ['2026-12-15T10:00:05Z', Date.UTC(2026, 11, 15, 10, 0, 5)],
    ['2026-12-15T10:00:05.1Z', Date.UTC(2026, 11, 15, 10, 0, 5, 100)],
    ['2026-12-15T10:00:05.123456789Z', Date.UTC(2026, 11, 15, 10, 0, 5, 123)],
    ['2026-12-15T11:30:00+01:30', Date.UTC(2026, 11, 15, 10, 0)],
    ['2026-12-15T00:00:00-23:59', Date.UTC(2026, 11, 15, 23, 59)],
    ['2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    ['2000-02-29T00:00:00Z', Date.UTC(2000, 1, 29)],
    ['0050-01-01T00:00:00Z', -60589296000000],
    ['2026-12-15T23:59:59Z', Date.UTC(2026, 11, 15, 23, 59, 59)],
  ])('reads %s', (text, epoch) => {
    expect(parseOccurredAt(text)).toBe(epoch);
    expect(OccurredAtSchema.safeParse(text).success).toBe(true);
  });

  it.each([
    '2026-12-15T10:00:00',
    '2026-12-15t10:00:00Z',
    '2026-12-15T10:00:00z',
    '2026-12-15 10:00:00Z',
    '2025-02-29T10:00:00Z',
    '1900-02-29T10:00:00Z',
    '2026-04-31T10:00:00Z',
    '2026-13-01T10:00:00Z',
    '2026-00-01T10:00:00Z',
    '2026-12-15T24:00:00Z',
    '2026-12-15T10:60:00Z',
    '2026-12-15T10:00:60Z',
    '2026-12-15T10:00:00.Z',
    '2026-12-15T10Z',
    '2026-12-15T10:00:00+0100',
    '2026-12-15T10:00:00+24:00',
    '2026-12-15T10:00:00+01:60',
    '2026-12-15T10:00.5Z',
    '+02026-12-15T10:00:00Z',
    '2026-12-15T10:00:00Z ',
  ])('refuses %s', (text) => {
    expect(parseOccurredAt(text)).toBeNull();
    expect(OccurredAtSchema.safeParse(text).success).toBe(false);
  });
});

describe('call parties', () => {
  it.each([
    [{ direction: 'inbound', fromNumber: '+4930111111', toNumber: '+4930222222' }, '+4930111111', '+4930222222'],
    [{ direction: 'outbound', fromNumber: '+4930111111', toNumber: '+4930222222' }, '+4930222222', '+4930111111'],
    [{ direction: 'outbound', toNumber: '+4930222222' }, '+4930222222', undefined],
  ] as const)('names the remote and the local party of %o', (signal, remote, local) => {
    expect(remotePartyPhoneNumber(signal)).toBe(remote);
    expect(localPartyPhoneNumber(signal)).toBe(local);
  });

  it('refuses a signal without the remote party', () => {
    expect(() => remotePartyPhoneNumber({ direction: 'inbound', toNumber: '+4930222222' })).toThrow('CALL_SIGNAL_REMOTE_PARTY_REQUIRED');
  });
});

describe('relay records', () => {
  it('acknowledgements have exactly three keys', () => {
    expect(RelayDeliveryAckSchema.safeParse({ specVersion: '1.0', type: 'delivery.ack', eventId: EVENT_ID }).success).toBe(true);
    expect(RelayDeliveryAckSchema.safeParse({ specVersion: '1.0', type: 'delivery.ack', eventId: EVENT_ID, extra: 1 }).success).toBe(false);
  });

  it.each([
    [{ callId: 'c'.repeat(2048) }, true],
    [{ callId: 'c'.repeat(2049) }, false],
    [{ callSessionId: '' }, false],
    [{ providerKey: 'Webex' }, false],
  ])('dial reply %o → %s', (overrides, valid) => {
    const reply = { specVersion: '1.0', providerKey: 'webex-calling', callId: 'c', callSessionId: 's', ...overrides };
    expect(TelephonyDialResponseSchema.safeParse(reply).success).toBe(valid);
  });

  it.each([
    [{ destination: '+4930123456' }, true],
    [{ destination: '   ' }, false],
    [{ destination: '+4930123456', endpointId: 'e', singleNumberReachPhoneNumber: '+4930123456' }, false],
    [{ destination: '+4930123456', lineOwnerId: 'l', endpointId: 'e' }, true],
  ])('dial command %o → %s', (command, valid) => {
    expect(TelephonyDialCommandSchema.safeParse(command).success).toBe(valid);
  });
});
