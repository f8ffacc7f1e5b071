import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { MAX_DELIVERY_TEXT_BYTES, type CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke, startApp, type AppSession } from '../app/appDriver';
import { startDeliveryDoubles, type DeliveryDoubles } from '../app/deliveryDoubles';
import { signIn, startDesktopSession, stopDesktopSession, type DesktopSession } from '../app/desktopSession';
import { seededRandom, soakSeed } from './seededRandom';

// Calls from the relay double into the real program with relay faults mixed in at random: drops,
// close 4001 and 1011, 401 and 503 handshakes, oversized and off-contract frames, a stalled socket,
// each either between signals or while a signal waits for its acknowledgement. Every signal is
// acknowledged exactly once, every ended call has one journal record, and delivery comes back after
// every fault.
//
// VIR_SOAK_RELAY_CALLS calls (default 1,000, two signals each), VIR_SOAK_RELAY_FAULTS faults (default
// as many as calls), VIR_SOAK_SEED for a replay; a failure writes the seed, the steps and the relay
// double's logs to build/soak/.

const CALLS = Number(process.env.VIR_SOAK_RELAY_CALLS ?? 1000);
const FAULTS = Number(process.env.VIR_SOAK_RELAY_FAULTS ?? CALLS);
const SEED = soakSeed();
const LOGS = resolve(import.meta.dirname, '../../build/soak');
const EMAIL = 'relay-soak@example.com';
const PROVIDER = 'webex-calling';
// A stalled relay costs the program's idle limit; shortened here so a stall costs seconds, not a minute.
const IDLE_LIMIT_MS = 2_000;
// Beyond every backoff and renewal the program waits out after one fault.
const STEP_DEADLINE_MS = 120_000;

const FAULT_KINDS = [
  'drop',
  'close-4001',
  'close-1011',
  'handshake-401',
  'handshake-503',
  'oversized',
  'off-contract',
  'stall',
] as const;
type FaultKind = (typeof FAULT_KINDS)[number];
type Fault = { kind: FaultKind; inFlight: boolean };

// Texts the relay might send that no call signal contract accepts; the program passes them on and the
// page drops them, acknowledging nothing.
const OFF_CONTRACT = [
  'not json {',
  '[]',
  '{"specVersion":"1.0","type":"delivery.unknown"}',
  '{"specVersion":"2.0","type":"delivery.call_signal","envelope":{}}',
  JSON.stringify({
    specVersion: '1.0',
    type: 'delivery.call_signal',
    envelope: { specVersion: '1.0', type: 'call.signal', eventId: 'not-a-uuid', correlationId: randomUUID(), occurredAt: new Date().toISOString(), data: {} },
  }),
  '\u0000\u0001',
];

type Acknowledgements = { acknowledged: string[]; received: string[]; pending: string[]; deliveries: Record<string, number> };
type JournalEntry = { journalId: string; callId?: string; remoteNumber: string; status: string; durationSeconds: number; endedAtEpochMs: number };

const remoteNumber = (call: number) => `+4930${7_000_000 + call}`;
const failed = (call: number) => call % 10 === 9;

// The faults in a seeded order, each placed before one of the signals (or after the last).
function plan(next: () => number, signals: number): Fault[][] {
  const kinds = Array.from({ length: FAULTS }, (_, i) => FAULT_KINDS[i % FAULT_KINDS.length]!);
  for (let i = kinds.length - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [kinds[i], kinds[j]] = [kinds[j]!, kinds[i]!];
  }
  const gaps: Fault[][] = Array.from({ length: signals + 1 }, () => []);
  for (const kind of kinds) {
    const gap = Math.floor(next() * (signals + 1));
    gaps[gap]!.push({ kind, inFlight: gap < signals && next() < 0.3 });
  }
  return gaps;
}

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? 0 : sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

describe('relay faults while calls come in', () => {
  let session: DesktopSession;
  let doubles: DeliveryDoubles;
  let app: AppSession | undefined;

  beforeAll(async () => {
    session = await startDesktopSession();
    doubles = await startDeliveryDoubles();
    doubles.identity.addUser(EMAIL, 'Nordlicht GmbH');
    app = await startApp({ env: { ...session.env, VIR_TEST_RELAY_IDLE_LIMIT_MS: String(IDLE_LIMIT_MS) } });
    await signIn(app, EMAIL);
  });

  afterAll(async () => {
    await app?.close().catch(() => undefined);
    await doubles?.close();
    await stopDesktopSession(session);
  });

  it(`acknowledges every signal once over ${CALLS} calls and ${FAULTS} faults (seed ${SEED})`, { timeout: 0 }, async () => {
    const started = Date.now();
    const next = seededRandom(SEED);
    const signals = CALLS * 2;
    const gaps = plan(next, signals);
    const eventIds: string[] = [];
    const steps: string[] = [];
    const reconnectMs = new Map<FaultKind, number[]>(FAULT_KINDS.map((kind) => [kind, []]));
    const faultCounts = new Map<FaultKind, number>(FAULT_KINDS.map((kind) => [kind, 0]));
    let inFlightFaults = 0;

    // The first acknowledgement of each event, as the double reads it.
    const waiting = new Map<string, () => void>();
    const firstAcks = new Set<string>();
    doubles.relay.onAcknowledgement((eventId) => {
      const key = eventId.toLowerCase();
      firstAcks.add(key);
      waiting.get(key)?.();
    });
    let connections = 0;
    const connectionWaiters = new Set<() => void>();
    doubles.relay.onConnection(() => {
      connections += 1;
      for (const wake of connectionWaiters) wake();
    });

    const fail = async (message: string): Promise<never> => {
      mkdirSync(LOGS, { recursive: true });
      const file = join(LOGS, `relay-faults-${SEED}.json`);
      const [acknowledgements, handshakes] = await Promise.all([
        doubles.control('acknowledgements').catch((error: unknown) => String(error)),
        doubles.control('handshakes').catch((error: unknown) => String(error)),
      ]);
      writeFileSync(file, JSON.stringify({ seed: SEED, message, steps, eventIds, acknowledgements, handshakes }, null, 1));
      // The X screen: WebKitWebDriver's own screenshot can hang.
      spawnSync('import', ['-window', 'root', join(LOGS, `relay-faults-${SEED}.png`)], { timeout: 30_000 });
      throw new Error(`${message} (seed ${SEED}, step ${steps.length}; replay with VIR_SOAK_SEED=${SEED}; logs in ${file})`);
    };

    const deadline = <T>(what: string, promise: Promise<T>): Promise<T> => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no ${what} within ${STEP_DEADLINE_MS} ms`)), STEP_DEADLINE_MS);
      });
      return Promise.race([promise, late]).finally(() => clearTimeout(timer));
    };
    const acknowledged = (eventId: string) =>
      firstAcks.has(eventId) ? Promise.resolve() : new Promise<void>((done) => waiting.set(eventId, done));
    const connectedAfter = (count: number) =>
      new Promise<void>((done) => {
        const check = () => {
          if (connections <= count) return;
          connectionWaiters.delete(check);
          done();
        };
        connectionWaiters.add(check);
        check();
      });

    const inject = async (index: number): Promise<string> => {
      const call = Math.floor(index / 2);
      const ending = index % 2 === 1;
      const signal: Omit<CallSignalInput, 'targetUserId'> = {
        callId: `relay-soak-${SEED}-${call}`,
        providerKey: PROVIDER,
        fromNumber: remoteNumber(call),
        direction: 'inbound',
        status: ending ? (failed(call) ? 'failed' : 'ended') : 'ringing',
        sequence: index % 2,
        ...(ending ? { durationSeconds: call % 600 } : {}),
      };
      const eventId = randomUUID();
      eventIds.push(eventId);
      steps.push(`signal ${index} ${signal.status} ${eventId}`);
      await doubles.control('call-signals', { signal, eventId });
      return eventId;
    };

    // One fault; answers once the program has a connection again (or, for a frame that leaves the
    // connection up, at once: the next signal's acknowledgement shows delivery is back).
    const injectFault = async ({ kind, inFlight }: Fault): Promise<void> => {
      steps.push(`fault ${kind}${inFlight ? ' in flight' : ''}`);
      faultCounts.set(kind, faultCounts.get(kind)! + 1);
      if (inFlight) inFlightFaults += 1;
      const before = connections;
      const refreshesBefore = doubles.refreshes();
      const at = Date.now();
      switch (kind) {
        case 'drop':
          await doubles.control('drop', {});
          break;
        case 'close-4001':
          await doubles.control('close', { code: 4001 });
          break;
        case 'close-1011':
          await doubles.control('close', { code: 1011 });
          break;
        case 'handshake-401':
        case 'handshake-503':
          await doubles.control('handshake', { status: kind === 'handshake-401' ? 401 : 503, times: 1 });
          await doubles.control('drop', {});
          break;
        case 'oversized':
          await doubles.control('call-signals', { filler: MAX_DELIVERY_TEXT_BYTES + 1 + Math.floor(next() * 4096) });
          break;
        case 'off-contract':
          await doubles.control('call-signals', { text: OFF_CONTRACT[Math.floor(next() * OFF_CONTRACT.length)] });
          return;
        case 'stall':
          await doubles.control('stall', {});
          break;
      }
      await deadline(`connection after ${kind}`, connectedAfter(before));
      reconnectMs.get(kind)!.push(Date.now() - at);
      // Only a renewed session may follow a refused token.
      if ((kind === 'close-4001' || kind === 'handshake-401') && doubles.refreshes() === refreshesBefore)
        await fail(`connected again after ${kind} without renewing the session`);
    };

    try {
      for (let index = 0; index <= signals; index++) {
        const faults = gaps[index]!;
        for (const fault of faults.filter((f) => !f.inFlight)) await injectFault(fault);
        if (index === signals) break;
        const eventId = await inject(index);
        for (const fault of faults.filter((f) => f.inFlight)) await injectFault(fault);
        await deadline(`acknowledgement of signal ${index}`, acknowledged(eventId));
      }
    } catch (error) {
      await fail(error instanceof Error ? error.message : String(error));
    }

    // The relay double's log: every event acknowledged once, none pending, and the program sent an
    // acknowledgement only for a delivery it had.
    const log = await doubles.control<Acknowledgements>('acknowledgements');
    const ackTexts = new Map<string, number>();
    for (const text of log.received) {
      try {
        const record = JSON.parse(text) as { type?: unknown; eventId?: unknown };
        if (record.type === 'delivery.ack' && typeof record.eventId === 'string')
          ackTexts.set(record.eventId.toLowerCase(), (ackTexts.get(record.eventId.toLowerCase()) ?? 0) + 1);
      } catch {
        // not an acknowledgement
      }
    }
    const ours = new Set(eventIds);
    let duplicates = 0;
    let lost = 0;
    for (const eventId of eventIds) {
      const times = log.acknowledged.filter((id) => id.toLowerCase() === eventId).length;
      if (times === 0) lost += 1;
      duplicates += Math.max(0, times - 1) + Math.max(0, (ackTexts.get(eventId) ?? 0) - (log.deliveries[eventId] ?? 0));
    }
    const stray = [...ackTexts.keys()].filter((eventId) => !ours.has(eventId)).length;
    if (lost || duplicates || stray || log.pending.length)
      await fail(`${lost} lost, ${duplicates} duplicated, ${stray} stray acknowledgements, ${log.pending.length} pending`);

    // One journal record per ended call, as the last signal of the call said.
    const records = new Map<string, JournalEntry>();
    let toEpochMs: number | undefined;
    for (;;) {
      const listed = await invoke(app!.browser, 'list_call_journal', { filter: toEpochMs === undefined ? {} : { toEpochMs } });
      if (!listed.ok) await fail(`the journal does not list: ${JSON.stringify(listed.error)}`);
      const page = (listed.ok ? listed.value : []) as JournalEntry[];
      const before = records.size;
      for (const entry of page) records.set(entry.journalId, entry);
      if (page.length === 0 || records.size === before) break;
      toEpochMs = Math.min(...page.map((entry) => entry.endedAtEpochMs));
    }
    const byNumber = new Map<string, JournalEntry[]>();
    for (const entry of records.values()) byNumber.set(entry.remoteNumber, [...(byNumber.get(entry.remoteNumber) ?? []), entry]);
    for (let call = 0; call < CALLS; call++) {
      const entries = byNumber.get(remoteNumber(call)) ?? [];
      if (entries.length !== 1) await fail(`call ${call} has ${entries.length} journal records`);
      const [entry] = entries;
      if (entry!.status !== (failed(call) ? 'failed' : 'ended') || entry!.durationSeconds !== call % 600)
        await fail(`call ${call} was journalled as ${JSON.stringify(entry)}`);
    }
    if (records.size !== CALLS) await fail(`${records.size} journal records for ${CALLS} calls`);

    const allReconnects = [...reconnectMs.values()].flat();
    const perKind = FAULT_KINDS.map((kind) => `${kind} ${faultCounts.get(kind)}`).join(', ');
    const reconnectPerKind = FAULT_KINDS.filter((kind) => reconnectMs.get(kind)!.length > 0)
      .map((kind) => `${kind} ${percentile(reconnectMs.get(kind)!, 50)}/${percentile(reconnectMs.get(kind)!, 99)}`)
      .join(', ');
    const figures = {
      seed: SEED,
      calls: CALLS,
      signals,
      faults: FAULTS,
      faultsPerKind: Object.fromEntries(faultCounts),
      inFlightFaults,
      acknowledged: log.acknowledged.length,
      acknowledgementTexts: [...ackTexts.values()].reduce((sum, n) => sum + n, 0),
      duplicates,
      lost,
      journalRecords: records.size,
      reconnectMedianMs: percentile(allReconnects, 50),
      reconnectP99Ms: percentile(allReconnects, 99),
      durationMs: Date.now() - started,
    };
    mkdirSync(LOGS, { recursive: true });
    writeFileSync(join(LOGS, `relay-faults-${SEED}-figures.json`), JSON.stringify(figures, null, 1));
    console.log(
      `relay fault soak (seed ${SEED}): ${CALLS} calls, ${signals} signals, ${FAULTS} faults (${perKind}; ` +
        `${inFlightFaults} while a signal was in flight); ${figures.acknowledged} acknowledged ` +
        `(${figures.acknowledgementTexts} acknowledgement texts for redeliveries included), ${duplicates} duplicates, ` +
        `${lost} lost, ${records.size} journal records; reconnect median ${figures.reconnectMedianMs} ms, ` +
        `p99 ${figures.reconnectP99Ms} ms (per kind median/p99: ${reconnectPerKind}); ` +
        `${Math.round(figures.durationMs / 1000)} s`,
    );
    expect(figures).toMatchObject({ acknowledged: signals, duplicates: 0, lost: 0, journalRecords: CALLS });
  });
});
