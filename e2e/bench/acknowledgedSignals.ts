import { randomUUID } from 'node:crypto';
import type { RelayDouble } from '../../tools/service-doubles/src/relay';
import { wallClock } from './benchClock';

export type Delivered = { eventId: string; sent: number; acknowledged: number };

// Call signals written by the relay double one at a time, each answered when the program
// acknowledged it: the wall-clock times it was written and its acknowledgement arrived.
export function acknowledgedSignals(relay: RelayDouble, fromNumber: string, deadlineMs = 30_000) {
  const waiting = new Map<string, (at: number) => void>();
  relay.onAcknowledgement((eventId) => {
    const at = wallClock.now();
    waiting.get(eventId.toLowerCase())?.(at);
  });
  return (callId: string, status: 'ringing' | 'ended', sequence: number): Promise<Delivered> => {
    const eventId = randomUUID();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no acknowledgement of a ${status} signal within ${deadlineMs} ms`)), deadlineMs);
      let sent = 0;
      waiting.set(eventId, (acknowledged) => {
        clearTimeout(timer);
        waiting.delete(eventId);
        resolve({ eventId, sent, acknowledged });
      });
      sent = wallClock.now();
      relay.injectCallSignal(
        {
          callId,
          providerKey: 'webex-calling',
          fromNumber,
          direction: 'inbound',
          status,
          sequence,
          targetUserId: randomUUID(),
          ...(status === 'ended' ? { durationSeconds: 30 } : {}),
        },
        eventId,
      );
    });
  };
}
