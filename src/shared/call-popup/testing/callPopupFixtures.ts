import type { RelayDeliveryMessage } from '@rir-cti/contracts/relay';

export const CALLER = '+4930123456';
export const OWN_NUMBER = '+4940654321';

export const uuid = (index: number) => `00000000-0000-4000-8000-${index.toString(16).padStart(12, '0')}`;

export type SignalChange = {
  callId?: string;
  sequence?: number;
  status?: 'ringing' | 'answered' | 'ended' | 'failed';
  direction?: 'inbound' | 'outbound';
  providerKey?: string;
};

let eventCounter = 0;

// A valid call-signal message; the caller is CALLER whichever way the call goes.
export function callMessage(change: SignalChange = {}): RelayDeliveryMessage {
  eventCounter += 1;
  const inbound = (change.direction ?? 'inbound') === 'inbound';
  return {
    specVersion: '1.0',
    type: 'delivery.call_signal',
    envelope: {
      specVersion: '1.0',
      type: 'call.signal',
      eventId: uuid(eventCounter),
      correlationId: uuid(900_000 + eventCounter),
      occurredAt: '2026-08-05T10:00:00Z',
      data: {
        callId: change.callId ?? 'call-1',
        providerKey: change.providerKey ?? 'webex-calling',
        fromNumber: inbound ? CALLER : OWN_NUMBER,
        toNumber: inbound ? OWN_NUMBER : CALLER,
        direction: change.direction ?? 'inbound',
        status: change.status ?? 'ringing',
        sequence: change.sequence ?? 1,
        targetUserId: uuid(777),
      },
    },
  };
}
