import { randomUUID } from 'node:crypto';
import { startApp, type AppSession } from '../app/appDriver';
import { recordRelayEvents, relayMessagesSeen, startDeliveryDoubles, type DeliveryDoubles } from '../app/deliveryDoubles';
import { signIn, startDesktopSession, stopDesktopSession, waitFor, type DesktopSession } from '../app/desktopSession';
import { pageClockOffset, PAGE_TIME_MIDDLE, summary, wallClock } from './benchClock';

// Call delivery in the real program (test flavour), one call after another: each call is a "ringing"
// and an "ended" signal written by the relay double, each sent once the previous one was acknowledged.
//   (a) frame written by the double -> `rir://relay/message` reaching the main window's page
//   (b) "ended" frame written by the double -> its acknowledgement read by the double
// (b) is read on one clock, Node's; (a) by the clock method of benchClock.ts. No echo (the page
// answering back), as that adds a second, unequal leg (an IPC or HTTP request) whose cost cannot be
// split off.

const CALLS = Number(process.env.VIR_BENCH_CALLS ?? 1_000);
const WARM_UP_CALLS = 20;
const ACK_DEADLINE_MS = 30_000;
const EMAIL = 'bench@example.com';
const CALLER = '+4930123456';
const now = wallClock.now;

async function main(): Promise<void> {
  let session: DesktopSession | undefined;
  let doubles: DeliveryDoubles | undefined;
  let app: AppSession | undefined;
  const started = now();
  try {
    session = await startDesktopSession();
    doubles = await startDeliveryDoubles();
    const { relay } = doubles;
    doubles.identity.addUser(EMAIL, 'Messfirma');
    app = await startApp({ env: session.env });
    const { browser } = app;
    await waitFor('the sign-in page', async () => (await browser.execute(() => document.readyState)) === 'complete');
    // Before sign-in, so the page's own listener is the first to see each message.
    await recordRelayEvents(browser);
    await signIn(app, EMAIL);
    await recordRelayEvents(browser);
    await waitFor('the relay connection', async () => (await doubles!.control<{ open: number }>('handshakes')).open === 1);

    const waiting = new Map<string, (at: number) => void>();
    relay.onAcknowledgement((eventId) => {
      const at = now();
      waiting.get(eventId.toLowerCase())?.(at);
    });
    const sentAt = new Map<string, number>();
    // Writes one signal and resolves with the time its acknowledgement arrived.
    const deliver = (callId: string, status: 'ringing' | 'ended', sequence: number): Promise<{ eventId: string; sent: number; acknowledged: number }> => {
      const eventId = randomUUID();
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no acknowledgement of a ${status} signal within ${ACK_DEADLINE_MS} ms`)), ACK_DEADLINE_MS);
        let sent = 0;
        waiting.set(eventId, (acknowledged) => {
          clearTimeout(timer);
          waiting.delete(eventId);
          resolve({ eventId, sent, acknowledged });
        });
        sent = now();
        relay.injectCallSignal(
          { callId, providerKey: 'webex-calling', fromNumber: CALLER, direction: 'inbound', status, sequence, targetUserId: randomUUID(), ...(status === 'ended' ? { durationSeconds: 30 } : {}) },
          eventId,
        );
        sentAt.set(eventId, sent);
      });
    };

    wallClock.anchor();
    const endedToAck: number[] = [];
    const ringingToAck: number[] = [];
    const measured = new Set<string>();
    for (let call = 0; call < WARM_UP_CALLS + CALLS; call++) {
      const callId = `bench-${call}-${randomUUID()}`;
      const ringing = await deliver(callId, 'ringing', 0);
      const ended = await deliver(callId, 'ended', 1);
      if (call < WARM_UP_CALLS) continue;
      measured.add(ringing.eventId).add(ended.eventId);
      endedToAck.push(ended.acknowledged - ended.sent);
      ringingToAck.push(ringing.acknowledged - ringing.sent);
    }

    const seen = await relayMessagesSeen(browser);
    const frameToPage: number[] = [];
    for (const { at, text } of seen) {
      const eventId = (JSON.parse(text) as { envelope: { eventId: string } }).envelope.eventId;
      const sent = sentAt.get(eventId);
      if (sent !== undefined && measured.has(eventId)) frameToPage.push(at + PAGE_TIME_MIDDLE - sent);
    }
    if (frameToPage.length !== 2 * CALLS) throw new Error(`the page saw ${frameToPage.length} of ${2 * CALLS} measured frames`);
    const drift = wallClock.drift();
    const clock = await pageClockOffset(app);

    console.log(`call delivery, real program (test flavour), ${CALLS} calls of two signals after ${WARM_UP_CALLS} warm-up calls`);
    console.log(summary('  (a) relay frame -> rir://relay/message in the page', frameToPage));
    console.log(summary('  (b) "ended" frame -> acknowledgement at the relay', endedToAck));
    // For comparison: the same road without the journal write.
    console.log(summary('      "ringing" frame -> acknowledgement at the relay', ringingToAck));
    console.log(
      `  clocks: page - bench ${clock.offset.toFixed(2)} ms (+/- ${clock.bound.toFixed(2)} ms), bench drift over the run ${drift.toFixed(3)} ms; run ${((now() - started) / 1000).toFixed(1)} s`,
    );
  } finally {
    await app?.close();
    await doubles?.close();
    await stopDesktopSession(session);
  }
}

main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error);
    process.exit(1);
  },
);
