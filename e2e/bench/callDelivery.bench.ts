import { randomUUID } from 'node:crypto';
import { invoke, startApp, type AppSession } from '../app/appDriver';
import { recordRelayEvents, relayMessagesSeen, startDeliveryDoubles, type DeliveryDoubles } from '../app/deliveryDoubles';
import { signIn, startDesktopSession, stopDesktopSession, waitFor, type DesktopSession } from '../app/desktopSession';

// Call delivery in the real program (test flavour), one call after another: each call is a "ringing"
// and an "ended" signal written by the relay double, each sent once the previous one was acknowledged.
//   (a) frame written by the double -> `rir://relay/message` reaching the main window's page
//   (b) "ended" frame written by the double -> its acknowledgement read by the double
// (b) is read on one clock, Node's. For (a) the two ends live in different processes on the same
// machine, so both read the same system wall clock; no echo (the page answering back), as that adds a
// second, unequal leg (an IPC or HTTP request) whose cost cannot be split off. The page only tells
// whole milliseconds (WebKit coarsens performance.now() and timeOrigin to 1 ms as well), so it takes
// Date.now(), the wall clock rounded down, and each page time is counted as the middle of its
// millisecond. The bench side takes the wall clock to the microsecond: performance.now() anchored at
// a tick of Date.now() just before measuring; the anchor's drift over the run is printed, and so is
// the offset of the two clocks seen through a WebDriver round trip (with its bound).

const CALLS = Number(process.env.VIR_BENCH_CALLS ?? 1_000);
// The same calls again while slow exchanges are in flight: refreshes held by the identity double and
// dials held by the relay double, each answering only after EXCHANGE_DELAY_MS (the refresh ends at its
// 8 s deadline), topped up before each run of calls so that LOAD_IN_FLIGHT are always waiting.
const LOADED_CALLS = Number(process.env.VIR_BENCH_LOADED_CALLS ?? 200);
const LOAD_IN_FLIGHT = 20;
const EXCHANGE_DELAY_MS = 8_000;
const LOAD_BATCH_MS = 5_000;
const WARM_UP_CALLS = 20;
const ACK_DEADLINE_MS = 30_000;
const EMAIL = 'bench@example.com';
const CALLER = '+4930123456';

// The wall clock in milliseconds with a fractional part: the monotonic clock, anchored at the moment
// Date.now() moves on to its next millisecond.
function anchorWallClock(): number {
  const start = Date.now();
  let tick = start;
  let at = performance.now();
  while (tick === start) {
    at = performance.now();
    tick = Date.now();
  }
  return tick - at;
}
let wallOffset = anchorWallClock();
const now = () => wallOffset + performance.now();
// A page time counts whole milliseconds rounded down; its middle is the best guess.
const PAGE_TIME_MIDDLE = 0.5;

function percentile(sorted: number[], p: number): number {
  // Nearest rank.
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[Math.min(rank, sorted.length) - 1] ?? Number.NaN;
}

function summary(label: string, samples: number[]): string {
  const sorted = [...samples].sort((a, b) => a - b);
  const ms = (value: number) => `${value.toFixed(2)} ms`;
  return `${label}: n=${sorted.length} median ${ms(percentile(sorted, 50))} p99 ${ms(percentile(sorted, 99))} (min ${ms(sorted[0] ?? Number.NaN)}, max ${ms(sorted.at(-1) ?? Number.NaN)})`;
}

async function pageClockOffset(app: AppSession): Promise<{ offset: number; bound: number }> {
  let best = { offset: Number.NaN, bound: Number.POSITIVE_INFINITY };
  for (let i = 0; i < 10; i++) {
    const before = now();
    const page = (await app.browser.execute(() => Date.now())) + PAGE_TIME_MIDDLE;
    const after = now();
    const bound = (after - before) / 2;
    if (bound < best.bound) best = { offset: page - (before + after) / 2, bound };
  }
  return best;
}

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

    // Calls one after another, the first `warmUp` of them not measured.
    const runCalls = async (count: number, warmUp: number, beforeCall?: () => Promise<void>) => {
      const endedToAck: number[] = [];
      const ringingToAck: number[] = [];
      const ids: string[] = [];
      for (let call = 0; call < warmUp + count; call++) {
        await beforeCall?.();
        const callId = `bench-${call}-${randomUUID()}`;
        const ringing = await deliver(callId, 'ringing', 0);
        const ended = await deliver(callId, 'ended', 1);
        if (call < warmUp) continue;
        ids.push(ringing.eventId, ended.eventId);
        endedToAck.push(ended.acknowledged - ended.sent);
        ringingToAck.push(ringing.acknowledged - ringing.sent);
      }
      return { endedToAck, ringingToAck, ids: new Set(ids) };
    };
    const framesToPage = async (ids: Set<string>): Promise<number[]> => {
      const seen = await relayMessagesSeen(browser);
      const frameToPage: number[] = [];
      for (const { at, text } of seen) {
        const eventId = (JSON.parse(text) as { envelope: { eventId: string } }).envelope.eventId;
        const sent = sentAt.get(eventId);
        if (sent !== undefined && ids.has(eventId)) frameToPage.push(at + PAGE_TIME_MIDDLE - sent);
      }
      if (frameToPage.length !== ids.size) throw new Error(`the page saw ${frameToPage.length} of ${ids.size} measured frames`);
      return frameToPage;
    };

    wallOffset = anchorWallClock();
    const plain = await runCalls(CALLS, WARM_UP_CALLS);
    const frameToPage = await framesToPage(plain.ids);
    const { endedToAck, ringingToAck } = plain;

    // Slow exchanges started from the page, never awaited there; the doubles hold each answer.
    const installation = await invoke(browser, 'get_or_create_installation_id');
    if (!installation.ok) throw new Error('no installation id');
    doubles.identity.setFault('/v1/auth/refresh', 'slow', { delayMs: EXCHANGE_DELAY_MS });
    await doubles.control('dial-answers', {
      answers: Array.from({ length: 10 * LOADED_CALLS }, () => ({ status: 503, delayMs: EXCHANGE_DELAY_MS })),
    });
    const startLoad = async () => {
      await browser.execute(
        (count: number, deviceInstallationId: string) => {
          const send = (name: string, body: object) =>
            void fetch('ipc://localhost/' + name, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).catch(() => undefined);
          for (let i = 0; i < count / 2; i++) {
            send('refresh_identity_session', { identityBaseUrl: 'http://127.0.0.1:3101/', deviceInstallationId });
            send('dial_telephony_number', {
              relayBaseUrl: 'http://127.0.0.1:3102',
              accessToken: 'bench-load-token',
              providerKey: 'webex-calling',
              phoneNumber: '+4930123456',
              requestId: crypto.randomUUID(),
            });
          }
        },
        LOAD_IN_FLIGHT,
        installation.value as string,
      );
    };
    let loadStarted = Number.NEGATIVE_INFINITY;
    const dialsBefore = (await doubles.control<{ dials: unknown[] }>('dials')).dials.length;
    let loadsStarted = 0;
    const loaded = await runCalls(LOADED_CALLS, 0, async () => {
      if (now() - loadStarted < LOAD_BATCH_MS) return;
      await startLoad();
      loadsStarted += 1;
      // The calls are measured once the doubles hold this batch's dials.
      await waitFor('the held dials', async () => (await doubles!.control<{ dials: unknown[] }>('dials')).dials.length >= dialsBefore + loadsStarted * (LOAD_IN_FLIGHT / 2));
      loadStarted = now();
    });
    const loadedFrameToPage = await framesToPage(loaded.ids);
    doubles.identity.setFault('/v1/auth/refresh', 'none');

    const drift = anchorWallClock() - wallOffset;
    const clock = await pageClockOffset(app);

    console.log(`call delivery, real program (test flavour), ${CALLS} calls of two signals after ${WARM_UP_CALLS} warm-up calls`);
    console.log(summary('  (a) relay frame -> rir://relay/message in the page', frameToPage));
    console.log(summary('  (b) "ended" frame -> acknowledgement at the relay', endedToAck));
    // For comparison: the same road without the journal write.
    console.log(summary('      "ringing" frame -> acknowledgement at the relay', ringingToAck));
    console.log(
      summary(`  (a') the same with ${LOAD_IN_FLIGHT} slow exchanges in flight (${loadsStarted} batches)`, loadedFrameToPage),
    );
    console.log(summary(`  (b') "ended" frame -> acknowledgement, the same load`, loaded.endedToAck));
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
