import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import {
  CallSignalEnvelopeSchema,
  localPartyPhoneNumber,
  OccurredAtSchema,
  parseOccurredAt,
  RelayDeliveryAckSchema,
  RelayDeliveryMessageSchema,
  remotePartyPhoneNumber,
} from './relay';
import { breakObject, itemAt, type Json, type RecordChange } from './testing/recordChanges';

// Properties of the call-signal contract over generated messages: what is valid survives the wire
// (JSON text and back) unchanged, and any unknown, missing or mistyped field is refused at any depth.

const uuid = fc.uuid();
const e164 = fc
  .tuple(fc.integer({ min: 1, max: 9 }), fc.stringMatching(/^[0-9]{6,14}$/u))
  .map(([first, rest]) => `+${String(first)}${rest}`);
const natural = fc.nat({ max: Number.MAX_SAFE_INTEGER });

// An instant with its text in one of the accepted forms: Z or an offset, with or without seconds
// and fractions.
const occurredAt = fc
  .record({
    // Years 2 to 9998, so that an offset of a day never leaves four digits.
    epoch: fc.integer({ min: Date.parse('0002-01-01T00:00:00Z'), max: Date.parse('9998-12-31T00:00:00Z') }),
    offset: fc.option(fc.integer({ min: -(23 * 60 + 59), max: 23 * 60 + 59 }), { nil: undefined }),
    seconds: fc.boolean(),
    fraction: fc.option(fc.stringMatching(/^[0-9]{1,9}$/u), { nil: undefined }),
  })
  .map(({ epoch, offset, seconds, fraction }) => {
    const minute = Math.floor(epoch / 60_000) * 60_000;
    const local = new Date(minute + (offset ?? 0) * 60_000);
    const pad = (n: number, width = 2) => String(n).padStart(width, '0');
    let text = `${pad(local.getUTCFullYear(), 4)}-${pad(local.getUTCMonth() + 1)}-${pad(local.getUTCDate())}T${pad(local.getUTCHours())}:${pad(local.getUTCMinutes())}`;
    let expected = minute;
    if (seconds) {
      const second = Math.floor((epoch - minute) / 1000);
      text += `:${pad(second)}`;
      expected += second * 1000;
      if (fraction !== undefined) {
        text += `.${fraction}`;
        expected += Number(fraction.slice(0, 3).padEnd(3, '0'));
      }
    }
    if (offset === undefined) {
      text += 'Z';
    } else {
      const sign = offset < 0 ? '-' : '+';
      text += `${sign}${pad(Math.floor(Math.abs(offset) / 60))}:${pad(Math.abs(offset) % 60)}`;
    }
    return { text, expected };
  });

const signal = fc
  .record(
    {
      callId: fc.string({ minLength: 1, maxLength: 128 }),
      providerKey: fc.stringMatching(/^[a-z0-9-]{1,80}$/u),
      fromNumber: e164,
      toNumber: e164,
      direction: fc.constantFrom('inbound', 'outbound'),
      status: fc.constantFrom('ringing', 'answered', 'ended', 'failed'),
      sequence: natural,
      durationSeconds: natural,
      targetUserId: uuid,
    },
    { requiredKeys: ['callId', 'providerKey', 'direction', 'status', 'sequence', 'targetUserId'] },
  )
  .filter((data) => (data.direction === 'inbound' ? data.fromNumber !== undefined : data.toNumber !== undefined));

const message = fc.record({
  specVersion: fc.constant('1.0'),
  type: fc.constant('delivery.call_signal'),
  envelope: fc.record({
    specVersion: fc.constant('1.0'),
    type: fc.constant('call.signal'),
    eventId: uuid,
    correlationId: uuid,
    occurredAt: occurredAt.map((at) => at.text),
    data: signal,
  }),
});

// Every object of a message, with the path to it.
function objectsOf(value: Json): Json[] {
  const envelope = value.envelope as Json;
  return [value, envelope, envelope.data as Json];
}

describe('call-signal contract properties', () => {
  it('accepts every valid message, and the same again after a trip through JSON text', () => {
    fc.assert(
      fc.property(message, (sent) => {
        const first = RelayDeliveryMessageSchema.parse(sent);
        const again = RelayDeliveryMessageSchema.parse(JSON.parse(JSON.stringify(first)));
        expect(again).toEqual(first);
        expect(first).toEqual(sent);
        const data = first.envelope.data;
        expect(remotePartyPhoneNumber(data)).toBe(data.direction === 'inbound' ? data.fromNumber : data.toNumber);
        expect(localPartyPhoneNumber(data)).toBe(data.direction === 'inbound' ? data.toNumber : data.fromNumber);
      }),
    );
  });

  it('refuses an unknown key, a missing key or a value of another type at any depth', () => {
    fc.assert(
      fc.property(
        message,
        fc.nat(2),
        fc.constantFrom<RecordChange>('unknown', 'missing', 'retyped'),
        fc.nat(),
        fc.string({ minLength: 1, maxLength: 12 }),
        (sent, depth, change, pick, extraKey) => {
          const copy = structuredClone(sent) as Json;
          breakObject(itemAt(objectsOf(copy), depth), change, pick, extraKey, {
            otherValue: 1,
            // Leaving out an optional number, or the party a direction does not need, is allowed.
            mayLeaveOut: (key) => depth === 2 && ['durationSeconds', 'fromNumber', 'toNumber'].includes(key),
          });
          expect(RelayDeliveryMessageSchema.safeParse(copy).success).toBe(false);
        },
      ),
    );
  });

  it('reads every accepted form of occurredAt as its instant, to the millisecond', () => {
    fc.assert(
      fc.property(occurredAt, ({ text, expected }) => {
        expect(parseOccurredAt(text)).toBe(expected);
        expect(OccurredAtSchema.safeParse(text).success).toBe(true);
      }),
    );
  });

  it('answers any text with an instant or null, never throwing, and the schema agrees', () => {
    const nearlyATime = fc.stringMatching(/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?(Z|[+-][0-9]{2}:[0-9]{2})$/u);
    fc.assert(
      fc.property(fc.oneof(fc.string(), nearlyATime), (text) => {
        const instant = parseOccurredAt(text);
        expect(instant === null || Number.isFinite(instant)).toBe(true);
        expect(OccurredAtSchema.safeParse(text).success).toBe(instant !== null);
      }),
    );
  });

  it('accepts an acknowledgement exactly for a UUID event id with nothing beside it', () => {
    fc.assert(
      fc.property(uuid, fc.option(fc.string({ minLength: 1 }), { nil: undefined }), (eventId, extra) => {
        const ack: Json = { specVersion: '1.0', type: 'delivery.ack', eventId };
        expect(RelayDeliveryAckSchema.parse(JSON.parse(JSON.stringify(ack)))).toEqual(ack);
        if (extra !== undefined && !(extra in ack) && extra !== '__proto__') {
          expect(RelayDeliveryAckSchema.safeParse({ ...ack, [extra]: true }).success).toBe(false);
        }
      }),
    );
  });

  it('refuses envelopes whose call id, provider key or numbers break their bounds', () => {
    fc.assert(
      fc.property(
        message,
        fc.constantFrom(
          ['callId', ''],
          ['callId', 'x'.repeat(129)],
          ['providerKey', 'Upper'],
          ['providerKey', 'a'.repeat(81)],
          ['fromNumber', '+0301234567'],
          ['toNumber', '+49301'],
          ['sequence', -1],
          ['sequence', 1.5],
        ),
        (sent, [key, value]) => {
          const copy = structuredClone(sent);
          (copy.envelope.data as Json)[key] = value;
          expect(CallSignalEnvelopeSchema.safeParse(copy.envelope).success).toBe(false);
        },
      ),
    );
  });
});
