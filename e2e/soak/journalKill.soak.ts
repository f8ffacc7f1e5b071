import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { childPids, invoke, startApp, waitUntilGone, type AppSession } from '../app/appDriver';
import { startDesktopSession, stopDesktopSession, type DesktopSession } from '../app/desktopSession';
import type { CallRecord } from '../app/journalRecords';
import { seededRandom, soakSeed } from './seededRandom';

// kill -9 of the real program at random moments while the page writes journal records and switches
// the storage mode. After every restart the journal opens, and the persistent journal holds exactly
// what the model says: every answered write to it, the session records an answered switch carried
// over, and for a write or switch that was still unanswered at the kill, either outcome, nothing else.
// A switch to the persistent journal cut off mid-way holds the journal until its marker goes.
//
// VIR_SOAK_KILL_ROUNDS (default 1,000) rounds, VIR_SOAK_SEED for a replay; a failure writes the seed,
// the round and the model to build/soak/.

const ROUNDS = Number(process.env.VIR_SOAK_KILL_ROUNDS ?? 1000);
const SEED = soakSeed();
const CALLS = 200; // the calls the rounds write over and over: the journal stays under its list cap
const LOGS = resolve(import.meta.dirname, '../../build/soak');
const BUNDLE = 'de.zez-ov.cti.test';

type Mode = 'system_vault' | 'session_only';
type Entry = { remoteNumber: string; status: string; endedAtEpochMs: number; durationSeconds: number };

const remoteNumber = (call: number) => `+4930555${String(call).padStart(4, '0')}`;

// The version-th write of a call: end time and duration tell versions apart.
function write(call: number, version: number, base: number): CallRecord {
  const endedAtEpochMs = base + version * 1000 + call;
  const durationSeconds = version % 600;
  return {
    callId: `soak-${call}`,
    providerKey: 'webex-calling',
    direction: 'inbound',
    status: version % 2 ? 'failed' : 'ended',
    remoteNumber: remoteNumber(call),
    startedAtEpochMs: endedAtEpochMs - durationSeconds * 1000,
    endedAtEpochMs,
    durationSeconds,
  };
}

// The program WebKitWebDriver started for this process's session.
function programPid(): number | undefined {
  for (const driver of childPids(process.pid))
    for (const child of childPids(driver))
      if (readFileSync(`/proc/${child}/comm`, 'utf8').trim().startsWith('vir-evazove')) return child;
  return undefined;
}

const seen = (record: CallRecord): Entry => ({
  remoteNumber: record.remoteNumber,
  status: record.status,
  endedAtEpochMs: record.endedAtEpochMs,
  durationSeconds: record.durationSeconds,
});

describe('kill -9 while the journal is written', () => {
  let session: DesktopSession;
  let app: AppSession | undefined;

  beforeAll(async () => {
    session = await startDesktopSession();
  });

  afterAll(async () => {
    await app?.close().catch(() => undefined);
    await stopDesktopSession(session);
  });

  it(`keeps every answered write over ${ROUNDS} rounds (seed ${SEED})`, { timeout: 0 }, async () => {
    const next = seededRandom(SEED);
    const base = Date.now() - 24 * 3_600_000;
    // The model: what the persistent journal holds, and what this process's session journal holds.
    const persistent = new Map<number, Entry>();
    let sessionRecords = new Map<number, Entry>();
    let mode: Mode = 'system_vault';
    let version = 0;
    const figures = { rounds: 0, answeredWrites: 0, unansweredAtKill: 0, switches: 0, heldSwitches: 0, restartMs: [] as number[] };
    let round = 0;
    // What was on its way when the kill came, and may or may not have happened.
    let inFlight: { write?: { call: number; entry: Entry }; switchTo?: Mode; sessionBefore?: Map<number, Entry> } = {};

    const fail = (message: string): never => {
      mkdirSync(LOGS, { recursive: true });
      const file = join(LOGS, `journal-kill-${SEED}.json`);
      writeFileSync(
        file,
        JSON.stringify({ seed: SEED, round, message, mode, inFlight, persistent: [...persistent] }, null, 1),
      );
      throw new Error(`${message} (seed ${SEED}, round ${round}; replay with VIR_SOAK_SEED=${SEED}; model in ${file})`);
    };

    for (round = 0; round < ROUNDS; round++) {
      const started = Date.now();
      app = await startApp({ env: session.env });
      const browser = app.browser;
      const program = programPid();
      if (program === undefined) fail('the program is not running');
      let current = await invoke(browser, 'get_call_journal_storage_preference');
      figures.restartMs.push(Date.now() - started);

      // A switch to the persistent journal cut off by the kill leaves its marker, and the program then
      // refuses the journal until an account purge removes it: an interrupted switch is never taken for
      // a finished one. The soak removes the marker as the purge would and checks the journal as it
      // stands: it holds the session records carried over entirely or not at all.
      let held = false;
      if (!current.ok && JSON.stringify(current.error).includes('CALL_JOURNAL_MIGRATION_ROLLBACK_FAILED')) {
        if (inFlight.switchTo !== 'system_vault') fail('the journal is held for an interrupted switch, but none was on its way');
        held = true;
        figures.heldSwitches += 1;
        rmSync(join(session.env.XDG_CONFIG_HOME!, BUNDLE, 'call-journal-storage-transition-v1.json'));
        current = await invoke(browser, 'get_call_journal_storage_preference');
      }

      // The journal opens, in the mode last answered or the one a switch in flight asked for.
      if (!current.ok) fail(`the storage mode does not open: ${JSON.stringify(current.error)}`);
      const restarted: Mode = current.ok ? (current.value as { mode: Mode }).mode : mode;
      if (restarted !== mode && restarted !== inFlight.switchTo) fail(`mode ${restarted} after the restart, ${mode} answered`);
      if (!held && restarted === 'system_vault' && inFlight.switchTo === 'system_vault' && mode === 'session_only')
        for (const [call, entry] of inFlight.sessionBefore ?? []) persistent.set(call, entry);
      mode = restarted;
      if (mode === 'session_only') {
        const back = await invoke(browser, 'set_call_journal_storage_preference', { mode: 'system_vault' });
        if (!back.ok) fail(`switching back to the persistent journal failed: ${JSON.stringify(back.error)}`);
        mode = 'system_vault';
      }
      sessionRecords = new Map();
      const listed = await invoke(browser, 'list_call_journal', { filter: {} });
      if (!listed.ok) fail(`the journal does not open after the restart: ${JSON.stringify(listed.error)}`);
      const stored = new Map<string, Entry>();
      for (const entry of listed.ok ? (listed.value as Entry[]) : []) {
        if (stored.has(entry.remoteNumber)) fail(`two records for ${entry.remoteNumber}`);
        const { remoteNumber: number, status, endedAtEpochMs, durationSeconds } = entry;
        stored.set(number, { remoteNumber: number, status, endedAtEpochMs, durationSeconds });
      }
      if (held) {
        const carried = new Map(persistent);
        for (const [call, entry] of inFlight.sessionBefore ?? []) carried.set(call, entry);
        const holds = (model: Map<number, Entry>) =>
          model.size === stored.size &&
          [...model].every(([call, entry]) => JSON.stringify(stored.get(remoteNumber(call))) === JSON.stringify(entry));
        if (holds(carried)) for (const [call, entry] of carried) persistent.set(call, entry);
        else if (restarted === 'system_vault') fail('the switch was answered in the mode file but its records are not all there');
      }
      // A write in flight to the persistent journal: stored or not, both are right.
      const pending = inFlight.write;
      if (pending && JSON.stringify(stored.get(remoteNumber(pending.call))) === JSON.stringify(pending.entry))
        persistent.set(pending.call, pending.entry);
      for (let call = 0; call < CALLS; call++) {
        const want = persistent.get(call);
        const got = stored.get(remoteNumber(call));
        if (JSON.stringify(want) !== JSON.stringify(got))
          fail(`call ${call}: stored ${JSON.stringify(got)}, answered ${JSON.stringify(want)}`);
      }
      if (stored.size !== persistent.size) fail(`${stored.size} records stored, ${persistent.size} answered`);
      inFlight = {};

      // Writes and switches until the kill, at a random moment 50–1,500 ms from now.
      let killed = false;
      const timer = setTimeout(() => {
        killed = true;
        try {
          process.kill(program!, 'SIGKILL');
        } catch {
          // gone already
        }
      }, 50 + next() * 1450);
      try {
        while (!killed) {
          if (next() < 0.1) {
            const target: Mode = mode === 'system_vault' ? 'session_only' : 'system_vault';
            inFlight = { switchTo: target, sessionBefore: new Map(sessionRecords) };
            const switched = await invoke(browser, 'set_call_journal_storage_preference', { mode: target });
            if (killed) break;
            if (!switched.ok) fail(`the switch to ${target} was refused: ${JSON.stringify(switched.error)}`);
            if (target === 'system_vault') for (const [call, entry] of sessionRecords) persistent.set(call, entry);
            sessionRecords = new Map();
            mode = target;
            figures.switches += 1;
          } else {
            const call = Math.floor(next() * CALLS);
            const record = write(call, ++version, base);
            // A write to the session journal in flight leaves nothing that outlives the kill.
            inFlight = mode === 'system_vault' ? { write: { call, entry: seen(record) } } : {};
            const written = await invoke(browser, 'upsert_call_journal', { record });
            if (killed) break;
            if (!written.ok) fail(`the write of ${record.callId} was refused: ${JSON.stringify(written.error)}`);
            (mode === 'system_vault' ? persistent : sessionRecords).set(call, seen(record));
            figures.answeredWrites += 1;
          }
          inFlight = {};
        }
      } catch (error) {
        // The program went while a call was on its way: that call is unanswered.
        if (!killed) throw error;
      } finally {
        clearTimeout(timer);
      }
      if (inFlight.write || inFlight.switchTo) figures.unansweredAtKill += 1;
      await waitUntilGone([program!], 10_000);
      await app.close().catch(() => undefined);
      app = undefined;
      figures.rounds += 1;
    }

    const restart = [...figures.restartMs].sort((a, b) => a - b);
    console.log(
      `journal kill soak (seed ${SEED}): ${figures.rounds} kill -9 rounds, ${figures.answeredWrites} answered writes, ` +
        `${figures.switches} answered mode switches, ${figures.unansweredAtKill} calls in flight at a kill, ` +
        `${figures.heldSwitches} journals held for an interrupted switch; ` +
        `0 lost, 0 changed; restart median ${restart[Math.floor(restart.length / 2)] ?? 0} ms`,
    );
    expect(figures.rounds).toBe(ROUNDS);
  });
});
