import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { childPids, invoke, startApp, waitUntilGone, type AppSession } from '../app/appDriver';
import { startDeliveryDoubles, type DeliveryDoubles } from '../app/deliveryDoubles';
import { heading, secretServicePid, signIn, startDesktopSession, stopDesktopSession, waitFor, type DesktopSession } from '../app/desktopSession';
import { seededRandom, soakSeed } from './seededRandom';

// kill -9 of the real program while the call pop-up is open and its position is saved over and over,
// then a start on the same HOME. Every start loads its main page (its load event has come) and shows
// the signed-in dashboard within 20 s, every store reads, and the placement file holds a position the
// soak saved or was saving. Half the kills come while the pop-up is still opening, often before its
// ring is acknowledged, so that the next start opens the pop-up again while the main page loads. As a
// user's starts of the program, every start has the same single-instance key, and the next one
// follows the kill at once, while the kernel may still be ending the killed program with its lock and
// socket (in the copy mode, as soon as the program is gone).
//
// VIR_SOAK_POPUP_KILL_ROUNDS (default 200) rounds, VIR_SOAK_SEED for a replay. A start that does not
// show the dashboard in time keeps in build/soak/ the program's own output (with its start marks),
// and as evidence the processes of the soak's session, the stacks of the program, its web processes
// and the keychain daemon, and the runtime directory; the soak goes on, and fails at its end.
//
// VIR_SOAK_POPUP_KILL_COPY_HOME=1: as soon as the killed program is gone, while its web processes
// may still be ending, its HOME and XDG config, data and cache directories (the stores, WebKit's
// website data and caches with their SQLite -wal and -shm files) are copied as `cp -a` copies them,
// and the next start runs on the copy. A start that fails then also keeps, in build/soak/, the
// directories as the kill left them, before that start touched its copy.
// VIR_SOAK_POPUP_KILL_NO_RUNTIME_DIR=1: the program runs without XDG_RUNTIME_DIR, so its runtime
// directory (single-instance lock and socket, session journals, tray icon folders) is
// "vir-evazove-runtime" in its cache directory, and with the copy it is copied too.
// VIR_SOAK_POPUP_KILL_NAVIGATE=1: as soon as the WebDriver session is open, it navigates the main
// window to the main page (while the program's own load of it may still go on), and the start counts
// when that navigation has answered and the dashboard shows.

const ROUNDS = Number(process.env.VIR_SOAK_POPUP_KILL_ROUNDS ?? 200);
const SEED = soakSeed();
const START_DEADLINE_MS = 20_000;
const STEP_DEADLINE_MS = 60_000;
const LOGS = resolve(import.meta.dirname, '../../build/soak');
const BUNDLE = 'de.zez-ov.cti.test';
const EMAIL = 'popup-kill@example.com';
const PROVIDER = 'webex-calling';
const MAIN_PAGE = 'vir://localhost/';
const SINGLE_INSTANCE_KEY = `popup-kill-${process.pid}`;
const CALLER = { phoneNumber: '+4930555777', displayName: 'Jördis Kühn' };
const COPY_HOME = process.env.VIR_SOAK_POPUP_KILL_COPY_HOME === '1';
const NO_RUNTIME_DIR = process.env.VIR_SOAK_POPUP_KILL_NO_RUNTIME_DIR === '1';
const NAVIGATE = process.env.VIR_SOAK_POPUP_KILL_NAVIGATE === '1';
// What a start keeps below its HOME; the session's runtime directory, when it has one, is not.
const STATE_DIRECTORIES = ['home', 'config', 'data', 'cache'] as const;
const MODE = [
  COPY_HOME ? 'copy of the HOME' : 'same HOME',
  NO_RUNTIME_DIR ? 'no XDG_RUNTIME_DIR' : '',
  NAVIGATE ? 'navigation to the main page' : '',
]
  .filter(Boolean)
  .join(', ');

type Position = { x: number; y: number };
type Started = { app: AppSession; mainHandle: string; program: number; webProcesses: number[] };

const comm = (pid: number) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// Alive, and not only a zombie waiting to be reaped.
function running(pid: number): boolean {
  try {
    return !/^\d+ \(.*\) Z/su.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

function signal(pid: number, name: NodeJS.Signals): void {
  try {
    process.kill(pid, name);
  } catch {
    // gone already
  }
}

function descendants(pid: number): number[] {
  return childPids(pid).flatMap((child) => [child, ...descendants(child)]);
}

// The program WebKitWebDriver started for this process, and the driver.
function programPids(): { driver?: number; program?: number } {
  for (const driver of childPids(process.pid))
    if (comm(driver).startsWith('WebKitWebDriver'))
      for (const child of childPids(driver)) if (comm(child).startsWith('vir-evazove')) return { driver, program: child };
  return {};
}

function processList(pids: number[]): string {
  return spawnSync('ps', ['-o', 'pid,ppid,stat,etimes,wchan:32,args', '-p', pids.join(',')], { encoding: 'utf8' }).stdout;
}

// Every thread's stack.
function stacks(pid: number): string {
  const gdb = ['-p', String(pid), '-batch', '-nx', '-ex', 'set pagination off', '-ex', 'thread apply all bt'];
  const run = spawnSync('gdb', gdb, { encoding: 'utf8', timeout: 60_000 });
  return `${run.stdout}\n${run.stderr}`;
}

// The environment of a start on the directories below `root`.
function onState(base: NodeJS.ProcessEnv, root: string): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    ...base,
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CACHE_HOME: join(root, 'cache'),
  };
  if (NO_RUNTIME_DIR) delete env.XDG_RUNTIME_DIR;
  return env;
}

const runtimeDirectory = (env: NodeJS.ProcessEnv) => env.XDG_RUNTIME_DIR ?? join(env.XDG_CACHE_HOME!, 'vir-evazove-runtime');

// The directories below `from` copied as `cp -a` copies them, into a new root; a file that a process
// still ending removes under the copy is only reported.
function copyState(from: string, into = mkdtempSync(join(tmpdir(), 'vir-evazove-soak-home-'))): { root: string; vanished: string[] } {
  mkdirSync(into, { recursive: true });
  const run = spawnSync('cp', ['-a', ...STATE_DIRECTORIES.map((dir) => join(from, dir)), `${into}/`], { encoding: 'utf8' });
  const complaints = run.stderr.split('\n').filter(Boolean);
  const vanished = complaints.filter((line) => /No such file or directory/u.test(line));
  if (run.status !== 0 && vanished.length !== complaints.length) throw new Error(`cp -a ${from}: ${run.stderr}`);
  return { root: into, vanished };
}

function deadline<T>(ms: number, what: string, promise: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The stored position, none, or why the file holds none.
function storedPlacement(env: NodeJS.ProcessEnv): Position | null | string {
  const file = join(env.XDG_CONFIG_HOME!, BUNDLE, 'popup-window-placement-v1.json');
  if (!existsSync(file)) return null;
  const text = readFileSync(file, 'utf8');
  try {
    const value = JSON.parse(text) as unknown;
    if (typeof value === 'object' && value !== null && JSON.stringify(Object.keys(value)) === '["version","x","y"]') {
      const { version, x, y } = value as { version: unknown; x: unknown; y: unknown };
      if (version === 1 && Number.isInteger(x) && Number.isInteger(y)) return { x: x as number, y: y as number };
    }
  } catch {
    // not JSON
  }
  return `not a placement record: ${JSON.stringify(text)}`;
}

describe('kill -9 while the call pop-up position is saved', () => {
  let session: DesktopSession;
  let doubles: DeliveryDoubles;
  let app: AppSession | undefined;
  // The copies of the HOME still on disk.
  const copies = new Set<string>();

  beforeAll(async () => {
    mkdirSync(LOGS, { recursive: true });
    session = await startDesktopSession();
    doubles = await startDeliveryDoubles();
    doubles.identity.addUser(EMAIL, 'Nordlicht GmbH');
  });

  afterAll(async () => {
    await app?.close().catch(() => undefined);
    for (const copy of copies) rmSync(copy, { recursive: true, force: true, maxRetries: 5 });
    await doubles?.close();
    await stopDesktopSession(session);
  });

  it(`starts again after every kill over ${ROUNDS} rounds (seed ${SEED})`, { timeout: 0 }, async () => {
    const next = seededRandom(SEED);
    const figures = {
      saves: 0,
      moves: 0,
      savesInFlightAtKill: 0,
      webProcessesLeftAtStart: 0,
      killedProgramEndingAtStart: 0,
      filesVanishedUnderTheCopy: 0,
      webProcessesRunningAtTheCopy: 0,
      startMs: [] as number[],
      failedStarts: [] as string[],
    };
    // The directories the next start runs on, and in the copy mode those it was copied from.
    let state = session.root;
    let asKilled: string | undefined;
    let env = onState({ ...session.env, VIR_TEST_START_MARKS: '1' }, state);
    // The last position a save answered, and the positions the soak moved the pop-up to since (the
    // pop-up saves by itself after a move).
    let answered: Position | null = null;
    let since: Position[] = [];
    let round = -1;
    const rings: string[] = [];

    const fail = (message: string): never => {
      throw new Error(`${message} (seed ${SEED}, round ${round}; replay with VIR_SOAK_SEED=${SEED})`);
    };
    const ring = async (call: string) => {
      const eventId = randomUUID();
      rings.push(eventId);
      const signal = { callId: `popup-kill-${SEED}-${call}`, providerKey: PROVIDER, fromNumber: CALLER.phoneNumber, direction: 'inbound', status: 'ringing', sequence: 0 };
      await doubles.control('call-signals', { signal, eventId });
    };
    const popupOf = async (browser: WebdriverIO.Browser, mainHandle: string): Promise<string> => {
      let popup: string | undefined;
      const opened = async () => (popup = (await browser.getWindowHandles()).find((handle) => handle !== mainHandle)) !== undefined;
      await deadline(STEP_DEADLINE_MS, 'the call pop-up', waitFor('the call pop-up', opened));
      return popup!;
    };

    // The evidence of a start that missed its deadline, before it is ended.
    const keepEvidence = (error: unknown, after: number, log: string, page: string): void => {
      const { program } = programPids();
      const session_ = [...descendants(process.pid), session.bus.pid!];
      let keyring: number | undefined;
      try {
        keyring = secretServicePid(session.env);
      } catch {
        // reported as missing from the list
      }
      const parts = [
        `${String(error)}\nafter ${after} ms\n== the main page\n${page}\n== processes of the session\n`,
        processList(keyring ? [...session_, keyring] : session_),
      ];
      for (const pid of program === undefined ? [] : [program, ...descendants(program)]) parts.push(`== stacks of ${pid} (${comm(pid)})\n`, stacks(pid));
      if (keyring !== undefined) parts.push(`== stacks of the keychain daemon ${keyring}\n`, stacks(keyring));
      parts.push('== runtime directory\n', readdirSync(runtimeDirectory(env)).join('\n'), '\n');
      const evidence = join(LOGS, `popup-kill-${SEED}-round-${round}-evidence.txt`);
      writeFileSync(evidence, parts.join(''));
      let kept = '';
      if (asKilled !== undefined) {
        kept = join(LOGS, `popup-kill-${SEED}-round-${round}-as-killed`);
        rmSync(kept, { recursive: true, force: true });
        copyState(asKilled, kept);
        kept = `, the directories as the kill left them in ${kept}`;
      }
      figures.failedStarts.push(`round ${round}: ${String(error)}; output in ${log}, evidence in ${evidence}${kept}`);
    };

    const dropAsKilled = () => {
      if (asKilled !== undefined && asKilled !== session.root) {
        rmSync(asKilled, { recursive: true, force: true, maxRetries: 5 });
        copies.delete(asKilled);
      }
      asKilled = undefined;
    };
    // In the copy mode the next start runs on a copy of what the killed program left.
    const copyAfterKill = (webProcesses: number[]) => {
      if (!COPY_HOME) return;
      dropAsKilled();
      figures.webProcessesRunningAtTheCopy += webProcesses.filter(running).length;
      const copy = copyState(state);
      figures.filesVanishedUnderTheCopy += copy.vanished.length;
      copies.add(copy.root);
      asKilled = state;
      state = copy.root;
      env = onState(env, state);
    };

    // One start on the HOME as the last round left it: the signed-in dashboard within the deadline.
    const start = async (): Promise<Started | undefined> => {
      const log = join(LOGS, `popup-kill-${SEED}-round-${round}.log`);
      const output = openSync(log, 'w');
      const began = Date.now();
      let started: AppSession | undefined;
      const loaded = (async () => {
        started = await startApp({ env, output, singleInstanceKey: SINGLE_INSTANCE_KEY });
        const { browser } = started;
        const mainHandle = await browser.getWindowHandle();
        if (NAVIGATE) await browser.url(MAIN_PAGE);
        // Loaded as a whole, its load event come, as a WebDriver navigation waits for it.
        await waitFor('the load of the main page', async () => (await browser.execute(() => document.readyState)) === 'complete', START_DEADLINE_MS);
        await heading(browser, 'Dashboard').waitForDisplayed({ timeout: START_DEADLINE_MS });
        return mainHandle;
      })();
      // Left behind at the deadline, it fails later on its own.
      loaded.catch(() => undefined);
      try {
        const mainHandle = await deadline(START_DEADLINE_MS, 'the dashboard', loaded);
        figures.startMs.push(Date.now() - began);
        const { program } = programPids();
        if (program === undefined) return fail('the program is not running');
        rmSync(log);
        dropAsKilled();
        return { app: started!, mainHandle, program, webProcesses: descendants(program) };
      } catch (error) {
        // What the page shows, if it still answers, and the screen.
        const page = started
          ? await deadline(
              5_000,
              'the page',
              started.browser.execute(() => ({ readyState: document.readyState, url: location.href, text: document.body?.innerText.slice(0, 2_000) })),
            )
              .then((shown) => JSON.stringify(shown, null, 1))
              .catch((why: unknown) => String(why))
          : 'no WebDriver session';
        spawnSync('import', ['-window', 'root', join(LOGS, `popup-kill-${SEED}-round-${round}.png`)], { timeout: 30_000 });
        keepEvidence(error, Date.now() - began, log, page);
        const { driver, program } = programPids();
        for (const pid of program === undefined ? [] : [program, ...descendants(program)]) signal(pid, 'SIGKILL');
        if (driver !== undefined) signal(driver, 'SIGTERM');
        await started?.close().catch(() => undefined);
        return undefined;
      } finally {
        closeSync(output);
      }
    };

    // Signed in once; every later start restores the session. The caller is saved from the capture
    // form into the local book, so every round's pop-up reads the book for a known caller.
    app = await startApp({ env: onState(session.env, state), singleInstanceKey: SINGLE_INSTANCE_KEY });
    await signIn(app, EMAIL);
    {
      const { browser } = app;
      const mainHandle = await browser.getWindowHandle();
      const set = async (command: string, args: object) => {
        const outcome = await invoke(browser, command, args);
        if (!outcome.ok) fail(`${command}: ${JSON.stringify(outcome.error)}`);
      };
      await set('set_unknown_caller_capture_preference', { enabled: true });
      await set('set_contact_destination_preference', { preference: { specVersion: '1.0', mode: 'local' } });
      await ring('setup');
      await browser.switchToWindow(await popupOf(browser, mainHandle));
      await browser.$('h1=Anrufnummer konnte nicht zugeordnet werden').waitForDisplayed({ timeout: STEP_DEADLINE_MS });
      await set('upsert_local_contact', CALLER);
      await browser.switchToWindow(mainHandle);
      // The capture form was placed by default, and that position is saved shortly after.
      await waitFor('the first position saved', () => typeof storedPlacement(env) === 'object' && storedPlacement(env) !== null);
      answered = storedPlacement(env) as Position;
    }
    await app.close();
    app = undefined;

    let killedWebProcesses: number[] = [];
    let killedProgram: number | undefined;
    for (round = 0; round < ROUNDS; round++) {
      figures.webProcessesLeftAtStart += killedWebProcesses.filter(running).length;
      if (killedProgram !== undefined && running(killedProgram)) figures.killedProgramEndingAtStart += 1;
      const started = await start();
      if (!started) {
        copyAfterKill([]);
        continue;
      }
      app = started.app;
      const { browser } = app;
      const { mainHandle, program } = started;

      // What the kill left: the placement is one the soak saved or was saving, and the stores read.
      const stored = storedPlacement(env);
      if (typeof stored === 'string') fail(stored);
      if (![answered, ...since].some((position) => JSON.stringify(position) === JSON.stringify(stored)))
        fail(`placement ${JSON.stringify(stored)}; last saved ${JSON.stringify(answered)}, moved since to ${JSON.stringify(since)}`);
      answered = stored as Position;
      since = [];
      for (const [command, args] of [
        ['load_popup_layout', {}],
        ['get_contact_destination_preference', {}],
        ['get_unknown_caller_capture_preference', {}],
        ['get_unknown_caller_business_capture_preference', {}],
        ['list_call_journal', { filter: {} }],
      ] as const) {
        const read = await invoke(browser, command, args);
        if (!read.ok) fail(`${command} after the restart: ${JSON.stringify(read.error)}`);
      }
      const known = await invoke(browser, 'lookup_local_contact', { phoneNumber: CALLER.phoneNumber });
      if (!known.ok || JSON.stringify(known.value) !== JSON.stringify(CALLER)) fail(`the book after the restart: ${JSON.stringify(known)}`);

      // The caller rings, the pop-up opens, and its position is moved and saved over and over until the
      // kill, at a random moment up to 2,500 ms after the ring (every other round within the first 500).
      let killed = false;
      let inFlight = false;
      const timer = setTimeout(
        () => {
          killed = true;
          signal(program, 'SIGKILL');
        },
        next() < 0.5 ? next() * 500 : 500 + next() * 2000,
      );
      try {
        await ring(String(round));
        const popup = await popupOf(browser, mainHandle);
        const restored = await invoke(browser, 'restore_popup_window_placement', { windowLabel: 'call-popup' });
        if (killed) throw new Error('killed');
        if (!restored.ok) fail(`the placement does not restore: ${JSON.stringify(restored.error)}`);
        while (!killed) {
          if (next() < 0.3) {
            const target = { x: Math.floor(next() * 1400), y: Math.floor(next() * 600) };
            await browser.switchToWindow(popup);
            since.push(target);
            await browser.setWindowRect(target.x, target.y, null, null);
            figures.moves += 1;
            await browser.switchToWindow(mainHandle);
            if (killed) break;
          }
          inFlight = true;
          const saved = await invoke(browser, 'save_popup_window_placement', { windowLabel: 'call-popup' });
          if (killed) break;
          inFlight = false;
          if (!saved.ok) fail(`the save was refused: ${JSON.stringify(saved.error)}`);
          figures.saves += 1;
        }
      } catch (error) {
        // The program went while a command was on its way.
        if (!killed) throw error;
      } finally {
        clearTimeout(timer);
      }
      if (inFlight) figures.savesInFlightAtKill += 1;
      killedWebProcesses = started.webProcesses;
      killedProgram = program;
      if (COPY_HOME) await waitUntilGone([program], 10_000);
      copyAfterKill(started.webProcesses);
      await app.close().catch(() => undefined);
      app = undefined;
    }

    // A ring the kill cut off before its acknowledgement came again at the next start.
    const { deliveries } = await doubles.control<{ deliveries: Record<string, number> }>('acknowledgements');
    const ringsAgain = rings.filter((eventId) => (deliveries[eventId] ?? 0) > 1).length;
    const sorted = [...figures.startMs].sort((a, b) => a - b);
    const summary = {
      seed: SEED,
      mode: MODE,
      rounds: ROUNDS,
      restarts: figures.startMs.length,
      startMedianMs: sorted[Math.floor(sorted.length / 2)] ?? 0,
      slowestStartMs: sorted.at(-1) ?? 0,
      saves: figures.saves,
      moves: figures.moves,
      savesInFlightAtKill: figures.savesInFlightAtKill,
      startsWithThePopupOfAnUnacknowledgedRing: ringsAgain,
      webProcessesOfTheKilledProgramStillRunningAtTheNextStart: figures.webProcessesLeftAtStart,
      startsWhileTheKilledProgramWasStillEnding: figures.killedProgramEndingAtStart,
      ...(COPY_HOME
        ? {
            webProcessesOfTheKilledProgramRunningAtTheCopy: figures.webProcessesRunningAtTheCopy,
            filesVanishedUnderTheCopy: figures.filesVanishedUnderTheCopy,
          }
        : {}),
      failedStarts: figures.failedStarts,
    };
    const variant = `${COPY_HOME ? '-copy' : ''}${NO_RUNTIME_DIR ? '-no-runtime-dir' : ''}${NAVIGATE ? '-navigate' : ''}`;
    writeFileSync(join(LOGS, `popup-kill-${SEED}${variant}-figures.json`), JSON.stringify(summary, null, 1));
    console.log(
      `pop-up placement kill soak (seed ${SEED}; ${MODE}): ${ROUNDS} kill -9 rounds, ${summary.restarts} restarts with the dashboard ` +
        `within ${START_DEADLINE_MS} ms (median ${summary.startMedianMs} ms, slowest ${summary.slowestStartMs} ms), ` +
        `${summary.saves} answered saves, ${summary.savesInFlightAtKill} saves in flight at a kill, ${ringsAgain} starts ` +
        `opening the pop-up of an unacknowledged ring, ${figures.webProcessesLeftAtStart} web processes of a killed program ` +
        `still running as the next start began (the killed program itself ${figures.killedProgramEndingAtStart} times)` +
        (COPY_HOME
          ? ` (${figures.webProcessesRunningAtTheCopy} as the HOME was copied, ${figures.filesVanishedUnderTheCopy} files vanished under the copy)`
          : '') +
        `; ${figures.failedStarts.length} starts without the dashboard` +
        (figures.failedStarts.length ? `:\n${figures.failedStarts.join('\n')}` : ''),
    );
    expect(figures.failedStarts).toEqual([]);
    expect(summary.restarts).toBe(ROUNDS);
  });
});
