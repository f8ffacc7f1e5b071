import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { invoke, startApp, type AppSession } from '../app/appDriver';
import { recordRelayEvents, relayMessagesSeen, startDeliveryDoubles, type DeliveryDoubles } from '../app/deliveryDoubles';
import { signIn, startDesktopSession, stopDesktopSession, waitFor, type DesktopSession } from '../app/desktopSession';
import { acknowledgedSignals, type Delivered } from './acknowledgedSignals';
import { pageClockOffset, PAGE_TIME_MIDDLE, percentile, summary, wallClock } from './benchClock';
import { readRelayMarks, RELAY_MARKS_VARIABLE, slowFrameSplit, type MeasuredFrame } from './relayFrameMarks';

// Call delivery in the real program (test flavour), one call after another: each call is a "ringing"
// and an "ended" signal written by the relay double, each sent once the previous one was acknowledged.
//   (a) frame written by the double -> `rir://relay/message` reaching the main window's page
//   (b) "ended" frame written by the double -> its acknowledgement read by the double
// (b) is read on one clock, Node's; (a) by the clock method of benchClock.ts. No echo (the page
// answering back), as that adds a second, unequal leg (an IPC or HTTP request) whose cost cannot be
// split off. The program marks each frame's stages (see relayFrameMarks.ts), so for the slowest 1 %
// of each case the bench prints where the time went.

const CALLS = Number(process.env.VIR_BENCH_CALLS ?? 1_000);
const FRAME_TO_PAGE_P99_GOAL_MS = 5;
// The same calls again while slow exchanges are in flight: refreshes held by the identity double and
// dials held by the relay double, each answering only after EXCHANGE_DELAY_MS (the refresh ends at its
// 8 s deadline), topped up before each run of calls so that LOAD_IN_FLIGHT are always waiting.
const LOADED_CALLS = Number(process.env.VIR_BENCH_LOADED_CALLS ?? 200);
const LOAD_IN_FLIGHT = 20;
const EXCHANGE_DELAY_MS = 8_000;
const LOAD_BATCH_MS = 5_000;
// And again while ten lookups over a 50,000-row CSV dataset run at once, each started again as soon as
// it answers (a number the dataset does not hold, so every lookup scans every row).
const CSV_CALLS = Number(process.env.VIR_BENCH_CSV_CALLS ?? 200);
const CSV_LOOKUPS_IN_FLIGHT = 10;
const CSV_ROWS = 50_000;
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
    const marksFile = join(session.root, 'relay-marks.txt');
    app = await startApp({ env: { ...session.env, [RELAY_MARKS_VARIABLE]: marksFile } });
    const { browser } = app;
    await waitFor('the sign-in page', async () => (await browser.execute(() => document.readyState)) === 'complete');
    // Before sign-in, so the page's own listener is the first to see each message.
    await recordRelayEvents(browser);
    await signIn(app, EMAIL);
    await recordRelayEvents(browser);
    await waitFor('the relay connection', async () => (await doubles!.control<{ open: number }>('handshakes')).open === 1);

    const sentAt = new Map<string, number>();
    const signals = acknowledgedSignals(relay, CALLER, ACK_DEADLINE_MS);
    // Writes one signal and resolves with the time its acknowledgement arrived.
    const deliver = async (callId: string, status: 'ringing' | 'ended', sequence: number): Promise<Delivered> => {
      const delivered = await signals(callId, status, sequence);
      sentAt.set(delivered.eventId, delivered.sent);
      return delivered;
    };

    // Calls one after another, the first `warmUp` of them not measured.
    const runCalls = async (count: number, warmUp: number, beforeCall?: () => Promise<void>) => {
      const endedToAck: number[] = [];
      const ringingToAck: number[] = [];
      const ids = new Set<string>();
      for (let call = 0; call < warmUp + count; call++) {
        await beforeCall?.();
        const callId = `bench-${call}-${randomUUID()}`;
        const ringing = await deliver(callId, 'ringing', 0);
        const ended = await deliver(callId, 'ended', 1);
        if (call < warmUp) continue;
        ids.add(ringing.eventId).add(ended.eventId);
        endedToAck.push(ended.acknowledged - ended.sent);
        ringingToAck.push(ringing.acknowledged - ringing.sent);
      }
      return { endedToAck, ringingToAck, ids };
    };
    const framesToPage = async (ids: Set<string>): Promise<MeasuredFrame[]> => {
      const seen = await relayMessagesSeen(browser);
      const frames: MeasuredFrame[] = [];
      for (const { at, text } of seen) {
        const { eventId, data } = (JSON.parse(text) as { envelope: { eventId: string; data: { status: string } } }).envelope;
        const sent = sentAt.get(eventId);
        if (sent !== undefined && ids.has(eventId)) frames.push({ eventId, status: data.status, sent, page: at + PAGE_TIME_MIDDLE });
      }
      if (frames.length !== ids.size) throw new Error(`the page saw ${frames.length} of ${ids.size} measured frames`);
      return frames;
    };
    const durations = (frames: MeasuredFrame[]) => frames.map((frame) => frame.page - frame.sent);

    wallClock.anchor();
    const plain = await runCalls(CALLS, WARM_UP_CALLS);
    const plainFrames = await framesToPage(plain.ids);
    const frameToPage = durations(plainFrames);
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
              accessToken: 'T'.repeat(64),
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
      // The calls are measured once the relay double holds this batch's dials.
      await waitFor(
        'the held dials',
        async () => (await doubles!.control<{ dials: unknown[] }>('dials')).dials.length >= dialsBefore + loadsStarted * (LOAD_IN_FLIGHT / 2),
      );
      loadStarted = now();
    });
    const loadedFrames = await framesToPage(loaded.ids);
    doubles.identity.setFault('/v1/auth/refresh', 'none');

    // The CSV dataset, then the ten lookup chains, stopped once the calls are measured.
    let csv = 'Name;Telefon;Notiz\n';
    for (let row = 0; row < CSV_ROWS; row++) csv += `Kontakt ${row};030 ${1_000_000 + row};${'n'.repeat(12)}\n`;
    const imported = await invoke(browser, 'import_business_connector_file', {
      input: { providerKey: 'csv', fileName: 'bench.csv', contents: csv, phoneColumnIndexes: [1], defaultCountryCode: '+49' },
    });
    if (!imported.ok) throw new Error(`the CSV import failed: ${JSON.stringify(imported.error)}`);
    const scope = await invoke(browser, 'get_business_operation_scope');
    if (!scope.ok) throw new Error('no business operation scope');
    await browser.execute(
      (chains: number, expectedAccountScope: string) => {
        const state = { stop: false, answered: 0, failed: 0 };
        (window as unknown as { csvLookups: typeof state }).csvLookups = state;
        const input = { providerKey: 'csv', operationId: 'lookup-contact', body: { phoneNumber: '+4940999999' }, query: null, expectedAccountScope };
        const run = (): void => {
          if (state.stop) return;
          void fetch('ipc://localhost/execute_business_connector_operation', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ input }),
          })
            .then((response) => (response.ok ? (state.answered += 1) : (state.failed += 1)))
            .catch(() => (state.failed += 1))
            .finally(run);
        };
        for (let chain = 0; chain < chains; chain++) run();
      },
      CSV_LOOKUPS_IN_FLIGHT,
      scope.value as string,
    );
    const csvLookups = () => browser.execute(() => (window as unknown as { csvLookups: { answered: number; failed: number } }).csvLookups);
    await waitFor('the first CSV lookups', async () => (await csvLookups()).answered >= CSV_LOOKUPS_IN_FLIGHT);
    const csvLoaded = await runCalls(CSV_CALLS, 0);
    const csvFrames = await framesToPage(csvLoaded.ids);
    const csvDone = await browser.execute(() => {
      const state = (window as unknown as { csvLookups: { stop: boolean; answered: number; failed: number } }).csvLookups;
      state.stop = true;
      return { answered: state.answered, failed: state.failed };
    });
    if (csvDone.failed > 0) throw new Error(`${csvDone.failed} CSV lookups failed`);

    const marks = readRelayMarks(marksFile);
    const drift = wallClock.drift();
    const clock = await pageClockOffset(app);

    console.log(`call delivery, real program (test flavour), ${CALLS} calls of two signals after ${WARM_UP_CALLS} warm-up calls`);
    const p99 = percentile([...frameToPage].sort((a, b) => a - b), 99);
    console.log(
      `${summary('  (a) relay frame -> rir://relay/message in the page', frameToPage)}; goal p99 <= ${FRAME_TO_PAGE_P99_GOAL_MS} ms: ${p99 <= FRAME_TO_PAGE_P99_GOAL_MS ? 'met' : 'missed'} (${(p99 / FRAME_TO_PAGE_P99_GOAL_MS).toFixed(2)} x)`,
    );
    console.log(summary('  (b) "ended" frame -> acknowledgement at the relay', endedToAck));
    // For comparison: the same road without the journal write.
    console.log(summary('      "ringing" frame -> acknowledgement at the relay', ringingToAck));
    console.log(summary(`  (a') the same with ${LOAD_IN_FLIGHT} slow exchanges in flight (${loadsStarted} batches)`, durations(loadedFrames)));
    console.log(summary(`  (b') "ended" frame -> acknowledgement, the same load`, loaded.endedToAck));
    console.log(
      summary(`  (a'') relay frame -> page with ${CSV_LOOKUPS_IN_FLIGHT} ${CSV_ROWS}-row CSV lookups in flight (${csvDone.answered} answered)`, durations(csvFrames)),
    );
    console.log(summary(`  (b'') "ended" frame -> acknowledgement, the same load`, csvLoaded.endedToAck));
    console.log(slowFrameSplit('  (a) split', plainFrames, marks));
    console.log(slowFrameSplit("  (a') split", loadedFrames, marks));
    console.log(slowFrameSplit("  (a'') split", csvFrames, marks));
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
