import { z } from 'zod/mini';
import { UuidSchema } from './identity';

// Contracts of the relay service: call signals that reach the main window, the acknowledgement
// that goes back, and the dial and provider-connection records. Every object refuses unknown keys.

const specVersion = z.literal('1.0');
const safeNaturalNumber = z.int().check(z.minimum(0), z.maximum(Number.MAX_SAFE_INTEGER));

export const ProviderKeySchema = z.string().check(z.regex(/^[a-z0-9-]{1,80}$/u));

export const E164PhoneNumberSchema = z.string().check(z.regex(/^\+[1-9][0-9]{6,14}$/u));
export type E164PhoneNumber = z.infer<typeof E164PhoneNumberSchema>;

export const CallDirectionSchema = z.enum(['inbound', 'outbound']);
export type CallDirection = z.infer<typeof CallDirectionSchema>;

export const CallStatusSchema = z.enum(['ringing', 'answered', 'ended', 'failed']);
export type CallStatus = z.infer<typeof CallStatusSchema>;

const OCCURRED_AT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?(?:(Z)|([+-])(\d{2}):(\d{2}))$/u;

function daysInMonth(year: number, month: number): number {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

// The one reader of `occurredAt`: the schema accepts a text exactly when this gives a number, so a
// valid signal always has a time. Fractions beyond milliseconds are cut, not rounded.
export function parseOccurredAt(text: string): number | null {
  const match = OCCURRED_AT.exec(text);
  if (!match) return null;
  const [, y, mo, d, h, mi, s, fraction, zulu, sign, oh, om] = match;
  const year = Number(y);
  const month = Number(mo);
  const day = Number(d);
  const hour = Number(h);
  const minute = Number(mi);
  const second = s === undefined ? 0 : Number(s);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  let offsetMinutes = 0;
  if (zulu === undefined) {
    const offsetHour = Number(oh);
    const offsetMinute = Number(om);
    if (offsetHour > 23 || offsetMinute > 59) return null;
    offsetMinutes = (sign === '-' ? -1 : 1) * (offsetHour * 60 + offsetMinute);
  }
  const milliseconds = fraction === undefined ? 0 : Number(fraction.slice(0, 3).padEnd(3, '0'));
  // setUTCFullYear keeps years below 100 as they are (Date.UTC would move them to the 1900s).
  const instant = new Date(0);
  instant.setUTCFullYear(year, month - 1, day);
  instant.setUTCHours(hour, minute, second, milliseconds);
  const epoch = instant.getTime() - offsetMinutes * 60_000;
  return Number.isFinite(epoch) ? epoch : null;
}

export const OccurredAtSchema = z.string().check(z.refine((text) => parseOccurredAt(text) !== null));

export const CallSignalSchema = z
  .strictObject({
    callId: z.string().check(z.minLength(1), z.maxLength(128)),
    providerKey: ProviderKeySchema,
    fromNumber: z.optional(E164PhoneNumberSchema),
    toNumber: z.optional(E164PhoneNumberSchema),
    direction: CallDirectionSchema,
    status: CallStatusSchema,
    sequence: safeNaturalNumber,
    durationSeconds: z.optional(safeNaturalNumber),
    targetUserId: UuidSchema,
  })
  .check(
    z.refine((signal) => (signal.direction === 'inbound' ? signal.fromNumber !== undefined : signal.toNumber !== undefined), {
      message: 'CALL_SIGNAL_REMOTE_PARTY_REQUIRED',
    }),
  );
export type CallSignal = z.infer<typeof CallSignalSchema>;

export const CallSignalEnvelopeSchema = z.strictObject({
  specVersion,
  type: z.literal('call.signal'),
  eventId: UuidSchema,
  correlationId: UuidSchema,
  occurredAt: OccurredAtSchema,
  data: CallSignalSchema,
});
export type CallSignalEnvelope = z.infer<typeof CallSignalEnvelopeSchema>;

export const RelayDeliveryMessageSchema = z.strictObject({
  specVersion,
  type: z.literal('delivery.call_signal'),
  envelope: CallSignalEnvelopeSchema,
});
export type RelayDeliveryMessage = z.infer<typeof RelayDeliveryMessageSchema>;

export const RelayDeliveryAckSchema = z.strictObject({
  specVersion,
  type: z.literal('delivery.ack'),
  eventId: UuidSchema,
});
export type RelayDeliveryAck = z.infer<typeof RelayDeliveryAckSchema>;

type CallParties = Pick<CallSignal, 'direction' | 'fromNumber' | 'toNumber'>;

export function remotePartyPhoneNumber(signal: CallParties): E164PhoneNumber {
  const number = signal.direction === 'inbound' ? signal.fromNumber : signal.toNumber;
  if (number === undefined) throw new Error('CALL_SIGNAL_REMOTE_PARTY_REQUIRED');
  return number;
}

export function localPartyPhoneNumber(signal: CallParties): E164PhoneNumber | undefined {
  return signal.direction === 'inbound' ? signal.toNumber : signal.fromNumber;
}

const trimmedText = (maximum: number) => z.string().check(z.trim(), z.minLength(1), z.maxLength(maximum));
const text = (maximum: number) => z.string().check(z.minLength(1), z.maxLength(maximum));

export const TelephonyDialResponseSchema = z.strictObject({
  specVersion,
  providerKey: ProviderKeySchema,
  callId: text(2048),
  callSessionId: text(2048),
});
export type TelephonyDialResponse = z.infer<typeof TelephonyDialResponseSchema>;

export const TelephonyDialCommandSchema = z
  .strictObject({
    destination: trimmedText(512),
    endpointId: z.optional(text(2048)),
    singleNumberReachPhoneNumber: z.optional(trimmedText(512)),
    lineOwnerId: z.optional(text(2048)),
  })
  .check(z.refine((command) => command.endpointId === undefined || command.singleNumberReachPhoneNumber === undefined));
export type TelephonyDialCommand = z.infer<typeof TelephonyDialCommandSchema>;

export const ProviderConnectionResponseSchema = z.strictObject({
  specVersion,
  providerKey: ProviderKeySchema,
  status: z.enum(['not_connected', 'connecting', 'connected', 'reauthorization_required']),
});
export type ProviderConnectionResponse = z.infer<typeof ProviderConnectionResponseSchema>;

function parsedUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export const ProviderOAuthStartResponseSchema = z.strictObject({
  specVersion,
  providerKey: ProviderKeySchema,
  authorizationUrl: z.string().check(z.refine((text) => parsedUrl(text)?.protocol === 'https:')),
});
export type ProviderOAuthStartResponse = z.infer<typeof ProviderOAuthStartResponseSchema>;
