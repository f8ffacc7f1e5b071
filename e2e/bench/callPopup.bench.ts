import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { basename } from 'node:path';
import { discoverCsvWidgets } from '../../packages/connectors/src/providers/csv/widgets';
import { layoutForTemplate } from '../../packages/popup-sdk/src/layout';
import { invoke, startApp, type AppSession } from '../app/appDriver';
import { generateContacts, writeContactBook } from '../app/contactBook';
import { activateConnectors, startDeliveryDoubles, type DeliveryDoubles } from '../app/deliveryDoubles';
import { signIn, startDesktopSession, stopDesktopSession, waitFor, waitForHeading, type DesktopSession } from '../app/desktopSession';
import { acknowledgedSignals } from './acknowledgedSignals';
import { pageClockOffset, PAGE_TIME_MIDDLE, summary, wallClock } from './benchClock';

// The call pop-up in the real program (test flavour) with a book of 10,000 local contacts, the
// caller its last contact, each call a new call id: from the "ringing" frame written by the relay
// double to the pop-up page showing the caller's name.
//   (a) into the open pop-up window: the page's first commit of the call's name and "Klingelt", and
//       the animation frame after it (the first paint that can show it); each frame waits for the
//       previous acknowledgement and for the page to show the previous state, and the next call
//       comes before the ended call's window closes, so the window stays;
//   (b) with the window made for the call: the user closes the pop-up after each call, and the main
//       window's page tells when the window was created (create_webview_window answered), when the
//       pop-up page was ready (its ready event) and when the window was shown (show answered);
//   the PSS of the program's processes with the pop-up open and after it closed;
//   (c) into the open window again, the caller found only in an imported CSV list of 50,000 rows
//       (goal: p99 <= 100 ms from the ringing frame to the name committed).
// Times by the clock method of benchClock.ts.

const OPEN_CALLS = Number(process.env.VIR_BENCH_POPUP_CALLS ?? 1_000);
const CREATED_CALLS = Number(process.env.VIR_BENCH_POPUP_WINDOWS ?? 100);
const CSV_CALLS = Number(process.env.VIR_BENCH_POPUP_CSV_CALLS ?? 200);
const CSV_ROWS = 50_000;
const WARM_UP_CALLS = 10;
const ACK_DEADLINE_MS = 30_000;
const EMAIL = 'popup-bench@example.com';
const now = wallClock.now;

type Seen = { at: number; painted: number };
type Milestones = { created: number[]; ready: number[]; shown: number[] };

// Records in the pop-up page every later change to "Klingelt" under the caller's name: the time of
// the commit and of the next animation frame.
async function recordRinging(browser: WebdriverIO.Browser, name: string): Promise<void> {
  await browser.execute((callerName: string) => {
    const target = window as unknown as { __popupSeen?: { at: number; painted: number }[]; __popupState?: string };
    target.__popupSeen = [];
    let last = '';
    const check = () => {
      const status = document.querySelector('.rir-status')?.textContent ?? '';
      const state = status === 'Klingelt' && (document.body.textContent ?? '').includes(callerName) ? 'ringing' : status;
      if (state === last) return;
      last = state;
      target.__popupState = state;
      if (state !== 'ringing') return;
      const entry = { at: Date.now(), painted: 0 };
      target.__popupSeen!.push(entry);
      requestAnimationFrame(() => {
        entry.painted = Date.now();
      });
    };
    // What the page shows now is no change.
    check();
    target.__popupSeen = [];
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, name);
}

// Notes in the main page when the pop-up window was created and shown (the two commands answered)
// and when its page said it was ready.
async function recordMilestones(browser: WebdriverIO.Browser): Promise<void> {
  await browser.execute(() => {
    const target = window as unknown as { __popupMilestones?: { created: number[]; ready: number[]; shown: number[] } };
    if (target.__popupMilestones) return;
    const milestones = { created: [] as number[], ready: [] as number[], shown: [] as number[] };
    target.__popupMilestones = milestones;
    const plain = window.fetch.bind(window);
    let pending = false;
    const create = 'ipc://localhost/' + encodeURIComponent('plugin:webview|create_webview_window');
    const show = 'ipc://localhost/' + encodeURIComponent('plugin:window|show');
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
      const answer = plain(input, init);
      // Every message shows the window again; only the first show of a new window counts.
      if (url === create)
        void answer.then(() => {
          milestones.created.push(Date.now());
          pending = true;
        }, () => undefined);
      else if (url === show && String(init?.body).includes('call-popup'))
        void answer.then(() => {
          if (!pending) return;
          pending = false;
          milestones.shown.push(Date.now());
        }, () => undefined);
      return answer;
    };
    const shell = (window as unknown as { __VIR_SHELL__: { listen: (event: string, handler: () => void) => Promise<number> } }).__VIR_SHELL__;
    void shell.listen('rir://call-popup/ready', () => milestones.ready.push(Date.now()));
  });
}

// Notes in the main page how long each IPC command took, by command: where the time of a call goes.
async function recordCommandTimes(browser: WebdriverIO.Browser): Promise<void> {
  await browser.execute(() => {
    const target = window as unknown as { __commandTimes?: Record<string, number[]> };
    const times: Record<string, number[]> = {};
    target.__commandTimes = times;
    const plain = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
      const answer = plain(input, init);
      if (url.startsWith('ipc://localhost/')) {
        const command = decodeURIComponent(url.slice('ipc://localhost/'.length));
        const start = performance.now();
        void answer.then(() => (times[command] ??= []).push(performance.now() - start), () => undefined);
      }
      return answer;
    };
  });
}

async function commandTimes(browser: WebdriverIO.Browser): Promise<string[]> {
  const times = await browser.execute(() => (window as unknown as { __commandTimes: Record<string, number[]> }).__commandTimes);
  return Object.entries(times)
    .sort(([, a], [, b]) => b.reduce((x, y) => x + y, 0) - a.reduce((x, y) => x + y, 0))
    .map(([command, samples]) => summary(`      ${command}`, samples));
}

// PSS in KiB of the program and its WebKit processes: every process that inherited the run's
// single-instance key, but the driver.
function programPss(): { kib: number; processes: string[] } {
  const key = `VIR_TEST_SINGLE_INSTANCE_KEY=app-e2e-${process.pid}-`;
  let kib = 0;
  const processes: string[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readFileSync(`/proc/${entry}/environ`, 'latin1').includes(key)) continue;
      const name = basename(readlinkSync(`/proc/${entry}/exe`));
      if (name === 'WebKitWebDriver') continue;
      const rollup = readFileSync(`/proc/${entry}/smaps_rollup`, 'latin1');
      kib += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      processes.push(name);
    } catch {
      // gone, or not ours to read
    }
  }
  return { kib, processes };
}

const mib = (kib: number) => `${(kib / 1024).toFixed(1)} MiB`;

// The CSV list of the native bench's shape at the catalog's caps (50,000 rows, just under 5 MiB); its
// last row is the caller, whose number no local contact has.
function csvList(): { contents: string; caller: { phoneNumber: string; name: string } } {
  const lines = ['Firma;Name;Telefon;Mobil;E-Mail;Notiz'];
  for (let i = 0; i < CSV_ROWS; i++) {
    const n = String(100_000 + i);
    lines.push(`Firma ${n} GmbH;Name ${n};030 51${n.slice(1)};0171 90${n};kontakt${n}@example.org;Notiz zu ${n}`);
  }
  const last = String(100_000 + CSV_ROWS - 1);
  return { contents: lines.join('\r\n') + '\r\n', caller: { phoneNumber: `+493051${last.slice(1)}`, name: `Name ${last}` } };
}

type Deliver = (callId: string, status: 'ringing' | 'ended', sequence: number) => Promise<number>;

// Calls into the open pop-up window, which recordRinging watches: ringing frame -> the caller's name
// committed, and -> the animation frame after it. Each state is seen on the page before the next
// signal goes, so that the page never folds the ended and the next ringing call into one render; the
// waits lie outside the measured times. The clock is anchored again before each call, as the wall
// clock may be slewed against the monotonic one over a run (seconds a minute on a busy virtual
// machine); the drift answered is the largest over one call.
async function openWindowCalls(browser: WebdriverIO.Browser, deliver: Deliver, prefix: string, calls: number) {
  let drift = 0;
  const sentAt: number[] = [];
  const pageState = () =>
    browser.execute(() => {
      const target = window as unknown as { __popupSeen: Seen[]; __popupState?: string };
      return { seen: target.__popupSeen.length, state: target.__popupState ?? '' };
    });
  for (let call = 0; call < WARM_UP_CALLS + calls; call++) {
    const callId = `${prefix}-${call}-${randomUUID()}`;
    wallClock.anchor();
    sentAt.push(await deliver(callId, 'ringing', 0));
    await waitFor('the call shown', async () => (await pageState()).seen === sentAt.length);
    drift = Math.max(drift, Math.abs(wallClock.drift()));
    await deliver(callId, 'ended', 1);
    await waitFor('the call shown ended', async () => (await pageState()).state === 'Beendet');
  }
  const seen = await browser.execute(() => (window as unknown as { __popupSeen: Seen[] }).__popupSeen);
  if (seen.length !== sentAt.length) throw new Error(`the pop-up showed ${seen.length} of ${sentAt.length} calls`);
  const commit: number[] = [];
  const painted: number[] = [];
  for (let i = WARM_UP_CALLS; i < sentAt.length; i++) {
    commit.push(seen[i]!.at + PAGE_TIME_MIDDLE - sentAt[i]!);
    painted.push(seen[i]!.painted + PAGE_TIME_MIDDLE - sentAt[i]!);
  }
  return { commit, painted, drift };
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
    // The CSV provider is activated from the start but connected only by the import before (c).
    await activateConnectors('webex-calling', ['csv']);
    // Signed in once, so the next start restores the session; the book is read at that start.
    app = await startApp({ env: session.env });
    await signIn(app, EMAIL);
    await app.close();
    const { contacts, last } = generateContacts(10_000);
    writeContactBook(session.env, contacts);
    app = await startApp({ env: session.env });
    const { browser } = app;
    await waitForHeading(app, 'Dashboard', 'bench-popup-failed-restore.png');
    const mainHandle = await browser.getWindowHandle();
    await waitFor('the relay connection', async () => (await doubles!.control<{ open: number }>('handshakes')).open === 1);
    const popupHandle = async () => (await browser.getWindowHandles()).find((handle) => handle !== mainHandle);

    const signals = acknowledgedSignals(relay, last.phoneNumber, ACK_DEADLINE_MS);
    // Writes one signal and resolves with the time it was written once it was acknowledged.
    const deliver = async (callId: string, status: 'ringing' | 'ended', sequence: number): Promise<number> =>
      (await signals(callId, status, sequence)).sent;

    // The first call makes the window; its page then records every later call.
    const pssClosed = programPss();
    const firstCall = `bench-open-${randomUUID()}`;
    await deliver(firstCall, 'ringing', 0);
    let handle: string | undefined;
    await waitFor('the pop-up window', async () => (handle = await popupHandle()) !== undefined);
    await browser.switchToWindow(handle!);
    await waitFor('the caller shown', async () => (await browser.execute(() => document.body.textContent ?? '')).includes(last.displayName));
    await recordRinging(browser, last.displayName);
    await deliver(firstCall, 'ended', 1);

    await browser.switchToWindow(mainHandle);
    await recordCommandTimes(browser);
    await browser.switchToWindow(handle!);
    const open = await openWindowCalls(browser, deliver, 'bench-open', OPEN_CALLS);
    const openCommit = open.commit;
    const openPainted = open.painted;
    const popupClock = await pageClockOffset(app);
    const openDrift = open.drift;
    const pssOpen = programPss();

    // (b): the user closes the pop-up after each call; the next call makes a new window.
    await browser.switchToWindow(mainHandle);
    const openCommands = await commandTimes(browser);
    await recordMilestones(browser);
    const closePopup = async () => {
      const closed = await invoke(browser, 'plugin:window|close', { label: 'call-popup' });
      if (!closed.ok) throw new Error(`closing the pop-up failed: ${JSON.stringify(closed.error)}`);
      await waitFor('the pop-up window gone', async () => (await popupHandle()) === undefined);
    };
    await closePopup();
    await new Promise((wake) => setTimeout(wake, 2_000));
    const pssAfterClose = programPss();

    wallClock.anchor();
    const createdSent: number[] = [];
    for (let call = 0; call < WARM_UP_CALLS / 2 + CREATED_CALLS; call++) {
      const callId = `bench-window-${call}-${randomUUID()}`;
      createdSent.push(await deliver(callId, 'ringing', 0));
      await deliver(callId, 'ended', 1);
      await closePopup();
    }
    const milestones = await browser.execute(() => (window as unknown as { __popupMilestones: Milestones }).__popupMilestones);
    for (const [name, list] of Object.entries(milestones))
      if (list.length !== createdSent.length) throw new Error(`${name}: ${list.length} of ${createdSent.length} windows`);
    const created: number[] = [];
    const ready: number[] = [];
    const shown: number[] = [];
    const total: number[] = [];
    for (let i = WARM_UP_CALLS / 2; i < createdSent.length; i++) {
      const sent = createdSent[i]!;
      const [c, r, s] = [milestones.created[i]!, milestones.ready[i]!, milestones.shown[i]!].map((at) => at + PAGE_TIME_MIDDLE);
      created.push(c! - sent);
      ready.push(r! - c!);
      shown.push(s! - r!);
      total.push(s! - sent);
    }
    const mainClock = await pageClockOffset(app);

    // (c): the list imported and its name column shown in the pop-up, then the program started again
    // so that the runtime finds the provider connected as at any start.
    const list = csvList();
    const mainInvoke = async (command: string, args: object) => {
      const outcome = await invoke(browser, command, args);
      if (!outcome.ok) throw new Error(`${command} failed: ${JSON.stringify(outcome.error)}`);
      return outcome.value;
    };
    await mainInvoke('import_business_connector_file', {
      input: { providerKey: 'csv', fileName: 'liste.csv', contents: list.contents, phoneColumnIndexes: [2, 3], defaultCountryCode: '+49' },
    });
    const hydrated = (await mainInvoke('hydrate_business_connector', { providerKey: 'csv' })) as { discoveryPayload: unknown };
    const fields = discoverCsvWidgets(hydrated.discoveryPayload).map((widget) => ({ ...widget, defaultEnabled: widget.presentation === 'person' }));
    await mainInvoke('save_popup_layout', {
      layout: layoutForTemplate('standard', [{ integrationId: 'csv', integrationName: 'CSV-Datei', markDataUrl: null, brandColor: null, widgets: fields }]),
    });
    await app.close();
    app = await startApp({ env: session.env });
    const csvBrowser = app.browser;
    await waitForHeading(app, 'Dashboard', 'bench-popup-failed-csv-restart.png');
    const csvMain = await csvBrowser.getWindowHandle();
    await waitFor('the relay connection after the import', async () => (await doubles!.control<{ open: number }>('handshakes')).open >= 1);
    const csvSignals = acknowledgedSignals(relay, list.caller.phoneNumber, ACK_DEADLINE_MS);
    const csvDeliver: Deliver = async (callId, status, sequence) => (await csvSignals(callId, status, sequence)).sent;
    const csvFirst = `bench-csv-${randomUUID()}`;
    await csvDeliver(csvFirst, 'ringing', 0);
    let csvHandle: string | undefined;
    await waitFor('the pop-up window', async () => (csvHandle = (await csvBrowser.getWindowHandles()).find((h) => h !== csvMain)) !== undefined);
    await csvBrowser.switchToWindow(csvHandle!);
    await waitFor('the CSV caller shown', async () => (await csvBrowser.execute(() => document.body.textContent ?? '')).includes(list.caller.name));
    await recordRinging(csvBrowser, list.caller.name);
    await csvDeliver(csvFirst, 'ended', 1);
    const csv = await openWindowCalls(csvBrowser, csvDeliver, 'bench-csv', CSV_CALLS);
    await csvBrowser.switchToWindow(csvMain);

    console.log(`call pop-up, real program (test flavour), book of 10,000 contacts, the caller its last; ${WARM_UP_CALLS} warm-up calls each`);
    console.log(summary(`  (a) open window, ${OPEN_CALLS} calls: ringing frame -> name committed in the pop-up page`, openCommit));
    console.log(summary('      ... -> the next animation frame (painted)', openPainted));
    console.log("      the main page's IPC commands during (a), by total time (each round trip as the page sees it):");
    for (const line of openCommands) console.log(line);
    console.log(summary(`  (b) window per call, ${CREATED_CALLS} calls: ringing frame -> shown`, total));
    console.log(summary('      frame -> window created', created));
    console.log(summary('      created -> pop-up page ready', ready));
    console.log(summary('      ready -> shown', shown));
    console.log(summary(`  (c) open window, ${CSV_CALLS} calls, the caller only in a CSV list of ${CSV_ROWS.toLocaleString('en')} rows: ringing frame -> name committed (goal p99 <= 100 ms)`, csv.commit));
    console.log(summary('      ... -> the next animation frame (painted)', csv.painted));
    console.log(`      clock drift over one call of (c): at most ${csv.drift.toFixed(3)} ms`);
    console.log(`  PSS of the program's processes: ${mib(pssClosed.kib)} before the first pop-up, ${mib(pssOpen.kib)} with it open, ${mib(pssAfterClose.kib)} after it closed (${pssOpen.processes.join(', ')})`);
    console.log(
      `  clocks: pop-up page - bench ${popupClock.offset.toFixed(2)} ms (+/- ${popupClock.bound.toFixed(2)} ms), main page - bench ${mainClock.offset.toFixed(2)} ms (+/- ${mainClock.bound.toFixed(2)} ms), drift over one call of (a) at most ${openDrift.toFixed(3)} ms; run ${((now() - started) / 1000).toFixed(1)} s`,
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
