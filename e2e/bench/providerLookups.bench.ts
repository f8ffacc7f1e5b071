import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import type { RecordedRequest } from '../../tools/service-doubles/src/business-server';
import { childPids, invoke, startApp, type AppSession } from '../app/appDriver';
import { HUBSPOT_DEFAULT_TOKEN } from '../../tools/service-doubles/src/hubspot';
import {
  BROKER,
  BROKER_ACCESS_TOKEN,
  connectAllProviders,
  connectOAuthProviders,
  startBusinessDoubles,
  type BusinessDoubles,
  type BusinessProvider,
} from '../app/businessDoubles';
import { startDeliveryDoubles, type DeliveryDoubles } from '../app/deliveryDoubles';
import { heading, openPage, signIn, startDesktopSession, stopDesktopSession, TIMEOUT, waitFor, waitForHeading, type DesktopSession } from '../app/desktopSession';
import { callRecord, historyView, writeCallRecords } from '../app/journalRecords';
import { installPageRuntime, pageCall, pageTimed, pageTimedAll, type PageOutcome, type PageTarget } from '../app/pageBusinessRuntime';
import { summarise } from './samples';

// Caller lookups in the real program through the web runtime in the main window, the native side and
// the four business-API doubles (no injected latency): the time from number to resolved contact per
// provider and for all four at once, timed in the page around the runtime's lookups. Each lookup is
// split into the time the doubles spent answering (the union of their requests' receive-to-answer
// spans, from their logs), the waits the catalog prescribes (Lexware's page spacing), and our own
// cost, the rest; beside it the same from this side's clock, less the WebDriver round trip that
// carries the call into the page (the median of empty calls, measured apart). Then the web process's PSS
// with all four connected, before and after the run; and the background renewal check with all four
// connected and HubSpot and Microsoft 365 due.

const LOOKUPS = Number(process.env.VIR_BENCH_LOOKUPS ?? 500);
// A Lexware lookup that reads the whole book waits 500 ms between pages: those lookups (a number the
// book lacks, the split inside the page) take their own count. A caller the kept book holds is not read.
const LEXWARE_LOOKUPS = Number(process.env.VIR_BENCH_LEXWARE_LOOKUPS ?? LOOKUPS);
const CONTACTS = Number(process.env.VIR_BENCH_CONTACTS ?? 1_000);
// The split inside the page runs each lookup twice more: at most this many per provider (0 leaves it out).
const PAGE_LOOKUPS = Number(process.env.VIR_BENCH_PAGE_LOOKUPS ?? 50);
const CHECKS = Number(process.env.VIR_BENCH_CHECKS ?? 10);
const SETTLE_MS = 15_000;
const SETTLED_MS = Number(process.env.VIR_BENCH_SETTLED_MS ?? 60_000);
const WARM_UP = 3;
const EMAIL = 'bench@example.com';
const PROVIDERS: readonly BusinessProvider[] = ['hubspot', 'lexware', 'microsoft-365', 'superchat'];
// VIR_BENCH_PROVIDERS ("lexware,microsoft-365") measures only those, one by one and then together.
const MEASURED: readonly BusinessProvider[] = process.env.VIR_BENCH_PROVIDERS
  ? PROVIDERS.filter((provider) => process.env.VIR_BENCH_PROVIDERS!.split(',').includes(provider))
  : PROVIDERS;
const LEXWARE_PAGE_SPACING_MS = 500;
// Their lookup is one "lookup-contacts" without a body that answers the whole book.
const WHOLE_BOOK: readonly BusinessProvider[] = ['lexware', 'microsoft-365'];
// The 500th seeded contact of every double carries this number.
const TARGET = '+49301000500';
// No double holds this one: a lookup of it reads the book afresh.
const ABSENT = '+49309999999';
// A history page of calls from numbers no double holds.
const HISTORY_NUMBERS = 25;

// `own` from the page's clock around the lookups; `ownOutside` from this side's, the WebDriver round
// trip's median taken out, so its jitter stays in.
type Split = { total: number; inPage: number; double: number; waits: number; own: number; ownOutside: number; stall: number; steal: number; course: string; before: number; between: number; after: number };

// The machine is shared: each figure carries the load average it was taken at.
const load = () => `load ${loadavg().map((value) => value.toFixed(2)).join(' ')}`;

type Span = readonly [from: number, to: number];
const answerSpan = (request: RecordedRequest): Span => [request.receivedAt, request.answeredAt ?? request.receivedAt];

// How long at least one of the spans lasted.
function unionMs(unsorted: readonly Span[]): number {
  const spans = [...unsorted].sort((a, b) => a[0] - b[0]);
  let total = 0;
  let end = Number.NEGATIVE_INFINITY;
  for (const [from, to] of spans) {
    if (from > end) {
      total += to - from;
      end = to;
    } else if (to > end) {
      total += to - end;
      end = to;
    }
  }
  return total;
}

// The first page of a caller lookup's whole-book read: each read asks for it once.
function isWholeBookRead(provider: BusinessProvider, request: RecordedRequest): boolean {
  if (request.method !== 'GET') return false;
  if (provider === 'lexware') return request.target.startsWith('/v1/contacts?') && request.target.includes('page=0&');
  return request.target.startsWith('/v1.0/me/contacts?$select=id,displayName') && !/[?&]\$skip(token)?=/u.test(request.target);
}

async function seed(business: BusinessDoubles): Promise<void> {
  await business.control('lexware', 'contacts', { count: CONTACTS });
  await business.control('superchat', 'contacts', { count: CONTACTS });
  await business.control('microsoft-365', 'contacts', { count: CONTACTS, firstPhone: 301_000_001 });
  const hubspot = Array.from({ length: CONTACTS }, (_, i) => ({
    properties: { firstname: 'Kontakt', lastname: String(i + 1), phone: `+49 30 ${1_000_000 + i + 1}` },
  }));
  for (let from = 0; from < hubspot.length; from += 1_000) await business.control('hubspot', 'contacts', { contacts: hubspot.slice(from, from + 1_000) });
}

function pssMiB(pid: number): number | undefined {
  const pss = /^Pss:\s+(\d+) kB/mu.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
  return pss ? Number(pss[1]) / 1024 : undefined;
}

// The program is a child of WebKitWebDriver, a child of this process; its web process a child of it.
function programPids(): { app: number; web: number } | undefined {
  for (const driver of childPids(process.pid)) {
    for (const program of childPids(driver)) {
      for (const child of childPids(program)) {
        if (readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('WebKitWebProcess')) return { app: program, web: child };
      }
    }
  }
  return undefined;
}

type ProgramPss = { app: number; web: number; webParts: string };

function programPss(): ProgramPss | undefined {
  const pids = programPids();
  const app = pids && pssMiB(pids.app);
  const web = pids && pssMiB(pids.web);
  return pids && app !== undefined && web !== undefined ? { app, web, webParts: pssBreakdown(pids.web) } : undefined;
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const cpuOf = (pid: number) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]!.split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1_000) / CLOCK_TICKS;
};
// The same fixed work every time (reading and writing a 1,000-contact book), median of 21 runs in ms:
// the host's speed changes between runs by a third and more, and every figure with it.
const REFERENCE_BOOK = JSON.stringify({
  content: Array.from({ length: 1_000 }, (_, i) => ({ id: `c-${i}`, person: { firstName: 'Kontakt', lastName: String(i) }, phoneNumbers: { business: [`+49 30 ${1_000_000 + i}`] } })),
});
function referenceWorkMs(): number {
  const runs: number[] = [];
  for (let i = 0; i < 21; i++) {
    const started = performance.now();
    JSON.stringify(JSON.parse(REFERENCE_BOOK));
    runs.push(performance.now() - started);
  }
  return runs.sort((a, b) => a - b)[10]!;
}

// CPU time in ms that the virtual machine's host has taken from its CPUs so far ("steal"; 0 on bare metal).
const stolenMs = () => (Number(readFileSync('/proc/stat', 'utf8').split('\n')[0]!.trim().split(/\s+/u)[8] ?? 0) * 1_000) / CLOCK_TICKS;

// CPU time in ms used so far by the program, its web process, and this process (the bench and the doubles).
function cpuMs(): { app: number; web: number; bench: number } {
  const pids = programPids();
  const own = process.cpuUsage();
  return { app: pids ? cpuOf(pids.app) : Number.NaN, web: pids ? cpuOf(pids.web) : Number.NaN, bench: (own.user + own.system) / 1_000 };
}

// Where a process's PSS lies: anonymous memory, the malloc heap, memfd and shared memory, mapped files.
function pssBreakdown(pid: number): string {
  const kinds = new Map<string, number>();
  let kind = 'anonymous';
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/u.exec(line);
    if (mapping) {
      const name = mapping[1] ?? '';
      kind = name === '' ? 'anonymous' : name.startsWith('[') ? name : name.startsWith('/memfd:') || name.startsWith('/dev/shm') ? 'shared memory' : 'files';
      continue;
    }
    const pss = /^Pss:\s+(\d+) kB/u.exec(line);
    if (pss) kinds.set(kind, (kinds.get(kind) ?? 0) + Number(pss[1]));
  }
  return [...kinds]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 4)
    .map(([name, kB]) => `${name} ${(kB / 1024).toFixed(1)}`)
    .join(', ');
}

const pssText = (pss: ProgramPss | undefined) =>
  pss ? `app ${pss.app.toFixed(1)} MiB + web process ${pss.web.toFixed(1)} MiB (${pss.webParts}) = ${(pss.app + pss.web).toFixed(1)} MiB` : '?';

async function main(): Promise<void> {
  let session: DesktopSession | undefined;
  let delivery: DeliveryDoubles | undefined;
  let business: BusinessDoubles | undefined;
  let app: AppSession | undefined;
  try {
    session = await startDesktopSession();
    delivery = await startDeliveryDoubles();
    business = await startBusinessDoubles();
    delivery.identity.addUser(EMAIL, 'Messfirma');
    app = await startApp({ env: { ...session.env, ...business.env } });
    // The history visit starts the program again, with a window of its own.
    let { browser } = app;
    await heading(browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
    await signIn(app, EMAIL);
    await openPage(app, 'Integrationen', 'Integrationen hinzufügen');
    const noneConnectedPss = programPss();
    await installPageRuntime(browser);
    await connectAllProviders(browser, (command, args) => invoke(browser, command, args ?? {}), business);
    await seed(business);
    await pageCall(browser, 'runtime', 'refresh');
    // The page again, now with four cards connected (the bench's own runtime bundle is in it as well).
    await openPage(app, 'Dashboard', 'Dashboard');
    await openPage(app, 'Integrationen', 'Integrationen hinzufügen');
    const fourConnectedPss = programPss();
    console.log(`PSS, signed in, integrations page open: none connected ${pssText(noneConnectedPss)}`);
    console.log(`PSS, signed in, integrations page open: four connected ${pssText(fourConnectedPss)}`);

    const roundTrips: number[] = [];
    const emptyCpuStart = cpuMs();
    for (let i = 0; i < 200; i++) {
      const started = performance.now();
      await pageCall(browser, 'runtime', 'getAccountGeneration');
      roundTrips.push(performance.now() - started);
    }
    const emptyCpuEnd = cpuMs();
    const roundTrip = [...roundTrips].sort((a, b) => a - b)[Math.floor(roundTrips.length / 2)]!;
    console.log(summarise('WebDriver round trip of an empty page call', roundTrips));
    const emptyCpu = (key: 'app' | 'web' | 'bench') => ((emptyCpuEnd[key] - emptyCpuStart[key]) / roundTrips.length).toFixed(2);
    console.log(`WebDriver round trip CPU per empty page call: app ${emptyCpu('app')} ms, web process ${emptyCpu('web')} ms, bench ${emptyCpu('bench')} ms`);
    // One small command through the page's IPC, as each lookup sends one for the account scope.
    const scopeCalls: number[] = [];
    for (let i = 0; i < 100; i++) {
      const timed = await pageTimed(browser, 'port', 'captureAccountScope');
      if (timed.ok) scopeCalls.push(timed.ms);
    }
    console.log(summarise('IPC round trip of "get_business_operation_scope", in the page', scopeCalls));
    const idlePss = programPss();

    const lookup = (providerKey: BusinessProvider, phoneNumber = TARGET): [PageTarget, string, unknown[]] => [
      'runtime',
      'resolveCaller',
      [{ providerKey, phoneNumber, widgetIds: ['contact.name'] }],
    ];
    // Beside the split, the CPU time each process used per lookup: on a loaded machine the wall time
    // holds waiting for a core, the CPU time does not.
    let cpuPerLookup = '';
    const loopDelay = monitorEventLoopDelay({ resolution: 1 });
    loopDelay.enable();
    const measure = async (providers: readonly BusinessProvider[], count: number, phoneNumber = TARGET): Promise<Split[]> => {
      const expected = phoneNumber === TARGET ? 'resolved' : 'not-found';
      const splits: Split[] = [];
      let cpuStart = cpuMs();
      for (let i = 0; i < WARM_UP + count; i++) {
        if (i === WARM_UP) cpuStart = cpuMs();
        const seen = new Map(providers.map((provider) => [provider, business!.apis[provider].requests().length]));
        // A provider outside this series sent nothing in it.
        const sent = (provider: BusinessProvider) => {
          const from = seen.get(provider);
          return from === undefined ? [] : business!.apis[provider].requests().slice(from);
        };
        loopDelay.reset();
        const stolenBefore = stolenMs();
        const started = performance.timeOrigin + performance.now();
        const { ms: inPage, outcomes } = await pageTimedAll(browser, providers.map((provider) => lookup(provider, phoneNumber)));
        const ended = performance.timeOrigin + performance.now();
        const steal = stolenMs() - stolenBefore;
        const total = ended - started;
        for (const [n, outcome] of outcomes.entries()) {
          if (!outcome.ok || (outcome.value as { status: string }).status !== expected) {
            throw new Error(`${providers[n]} did not answer "${expected}": ${JSON.stringify(outcome)}`);
          }
        }
        if (i < WARM_UP) continue;
        const requests = providers.flatMap(sent).sort((a, b) => a.receivedAt - b.receivedAt);
        const double = unionMs(requests.map(answerSpan));
        // Each Lexware page after the first is sent once its wait is over; in the parallel run the
        // other doubles answer meanwhile, so the doubles' spans and the waits are taken out as one union.
        const waitSpans = sent('lexware')
          .slice(1)
          .map((request): Span => [request.receivedAt - LEXWARE_PAGE_SPACING_MS, request.receivedAt]);
        const waits = waitSpans.length * LEXWARE_PAGE_SPACING_MS;
        const covered = unionMs([...requests.map(answerSpan), ...waitSpans]);
        // Each request as "gap before it > its path answering"; the first gap counts from the WebDriver call.
        let answered = started;
        const course = [
          ...requests.map((request) => {
            const gap = request.receivedAt - answered;
            answered = Math.max(answered, request.answeredAt ?? request.receivedAt);
            return `${gap.toFixed(1)} > ${request.target.split('?')[0]} ${((request.answeredAt ?? request.receivedAt) - request.receivedAt).toFixed(1)}`;
          }),
          `${(ended - answered).toFixed(1)} to the WebDriver answer`,
        ].join(', ');
        const stall = loopDelay.max / 1e6;
        const before = (requests[0]?.receivedAt ?? started) - started;
        const between = answered - (requests[0]?.receivedAt ?? answered) - covered;
        const after = ended - answered;
        splits.push({ total, inPage, double, waits, own: inPage - covered, ownOutside: total - covered - roundTrip, stall, steal, course, before, between, after });
      }
      const cpuEnd = cpuMs();
      const per = (key: 'app' | 'web' | 'bench') => ((cpuEnd[key] - cpuStart[key]) / count).toFixed(2);
      cpuPerLookup = `app ${per('app')} ms, web process ${per('web')} ms, bench and doubles ${per('bench')} ms`;
      return splits;
    };
    const report = (label: string, splits: Split[]) => {
      console.log(`${label}: ${load()}; reference work on this host ${referenceWorkMs().toFixed(2)} ms`);
      console.log(summarise(`${label} total, through WebDriver`, splits.map((split) => split.total)));
      console.log(summarise(`${label} total, in the page`, splits.map((split) => split.inPage)));
      console.log(summarise(`${label} double answering`, splits.map((split) => split.double)));
      console.log(summarise(`${label} prescribed waits`, splits.map((split) => split.waits)));
      console.log(summarise(`${label} own cost, in the page`, splits.map((split) => split.own)));
      console.log(summarise(`${label} own cost, through WebDriver less its median round trip`, splits.map((split) => split.ownOutside)));
      // The same lookups from this side's clock, in the three stretches the doubles' logs mark off.
      console.log(summarise(`${label} from the WebDriver call to the first request`, splits.map((split) => split.before)));
      console.log(summarise(`${label} between requests, waits taken out`, splits.map((split) => split.between)));
      console.log(summarise(`${label} from the last answer to the WebDriver answer`, splits.map((split) => split.after)));
      const stolen = splits.reduce((sum, split) => sum + split.steal, 0) / splits.length;
      console.log(`${label} CPU per lookup: ${cpuPerLookup}; taken by the host ${stolen.toFixed(2)} ms`);
      // Where the slowest ones spent their time, seen from this side (ms), and the longest this
      // process, which also runs the doubles, stood still meanwhile.
      for (const split of [...splits].sort((a, b) => b.own - a.own).slice(0, 3)) {
        console.log(`${label} slow lookup: own cost ${split.own.toFixed(1)} ms; this process stood still up to ${split.stall.toFixed(1)} ms; the host took ${split.steal.toFixed(0)} ms of CPU from this machine; ${split.course}`);
      }
      console.log(`PSS after ${label}: ${pssText(programPss())}`);
    };
    console.log(`${CONTACTS} contacts per double; ${LOOKUPS} lookups (Lexware ${LEXWARE_LOOKUPS} that read the book); WebDriver round trip ${roundTrip.toFixed(2)} ms taken out of the figures through it`);
    const countOf = (provider: BusinessProvider) => (provider === 'lexware' ? LEXWARE_LOOKUPS : LOOKUPS);
    for (const provider of MEASURED) report(provider, await measure([provider], LOOKUPS));
    // A number the book does not hold is looked up with a whole-book read every time.
    for (const provider of MEASURED.filter((key) => WHOLE_BOOK.includes(key))) {
      report(`${provider}, a number not in the book`, await measure([provider], countOf(provider), ABSENT));
    }
    const together = MEASURED.length === PROVIDERS.length ? 'all four in parallel' : `${MEASURED.join(', ')} in parallel`;
    if (MEASURED.length > 1) report(together, await measure(MEASURED, LOOKUPS));

    // Inside the page: the whole lookup, and the provider's lookup exchange alone through the native
    // port (native side, IPC and the answer's JSON), so the rest is the adapter's own work on the answer;
    // then, for the whole-book readers, that exchange in stages: native call, the answer's transfer
    // into the page, JSON, reading.
    const scope = (await pageCall(browser, 'port', 'captureAccountScope')) as PageOutcome;
    if (!scope.ok) throw new Error('no account scope');
    for (const provider of PAGE_LOOKUPS > 0 ? MEASURED : []) {
      const count = Math.min(PAGE_LOOKUPS, provider === 'lexware' ? LEXWARE_LOOKUPS : LOOKUPS);
      const whole: number[] = [];
      const exchange: number[] = [];
      type Stages = { bytes: number; startedAt: number; answeredAt: number; native: number; transfer: number; json: number; reading: number };
      const staged: Array<Stages & { beforeFirstPage: number; betweenPages: number; afterLastPage: number }> = [];
      for (let i = 0; i < WARM_UP + count; i++) {
        const [target, member, args] = lookup(provider);
        const lookupTime = await pageTimed(browser, target, member, ...args);
        const exchangeTime = await pageTimed(browser, 'port', 'execute', provider, 'lookup-contacts', null, undefined, scope.value);
        const seen = business.apis[provider].requests().length;
        const stageTimes = WHOLE_BOOK.includes(provider) ? await pageCall(browser, 'stages', 'lookup', provider, TARGET, scope.value) : undefined;
        const pages = business.apis[provider].requests().slice(seen);
        if (!lookupTime.ok) throw new Error(`${provider}: the timed lookup failed`);
        if (i < WARM_UP) continue;
        whole.push(lookupTime.ms);
        if (exchangeTime.ok) exchange.push(exchangeTime.ms);
        if (stageTimes?.ok && pages.length > 0) {
          // The native call around the double's answers: until its first request, between its pages
          // (Lexware's prescribed spacing taken out), and from its last answer to the page's.
          const times = stageTimes.value as Stages;
          const answered = (request: RecordedRequest) => request.answeredAt ?? request.receivedAt;
          const spacing = provider === 'lexware' ? LEXWARE_PAGE_SPACING_MS : 0;
          const between = pages.slice(1).reduce((sum, request, n) => sum + request.receivedAt - answered(pages[n]!) - spacing, 0);
          staged.push({
            ...times,
            beforeFirstPage: pages[0]!.receivedAt - times.startedAt,
            betweenPages: between,
            afterLastPage: times.answeredAt - answered(pages.at(-1)!),
          });
        }
      }
      console.log(`${provider} in the page: ${load()}`);
      console.log(summarise(`${provider} in the page: whole lookup`, whole));
      if (exchange.length > 0) console.log(summarise(`${provider} in the page: "lookup-contacts" through the port alone`, exchange));
      if (staged.length > 0) {
        console.log(`${provider} in the page: the answer holds ${staged[0]!.bytes} characters`);
        for (const stage of ['native', 'beforeFirstPage', 'betweenPages', 'afterLastPage', 'transfer', 'json', 'reading'] as const) {
          console.log(summarise(`${provider} in the page: stage ${stage}`, staged.map((times) => times[stage])));
        }
      }
    }
    console.log(`PSS with four connected: before the lookups ${pssText(idlePss)}; after them ${pssText(programPss())} (${load()})`);
    // The web process's heap holds the last lookups' garbage until its collector and allocator give
    // it back: the same figure once the page has been left alone.
    // Left alone, the page allocates nothing that would start its collector: how long the garbage
    // stays shows in a few more samples.
    for (let waited = SETTLE_MS; waited <= SETTLED_MS; waited += SETTLE_MS) {
      await new Promise((settle) => setTimeout(settle, SETTLE_MS));
      console.log(`PSS with four connected, ${waited / 1_000} s after the lookups: ${pssText(programPss())}`);
    }

    // One visit of the history page in the program's own main window, started afresh so that its
    // runtime sees the connections, with a page of calls from numbers no book holds: the whole-book
    // reads each whole-book reader made for it, on the first visit after the start and on the next.
    await app.close();
    app = await startApp({ env: { ...session.env, ...business.env } });
    browser = app.browser;
    await waitForHeading(app, 'Dashboard', 'bench-lookups-failed-restart.png');
    const newest = Date.now();
    await writeCallRecords(browser, Array.from({ length: HISTORY_NUMBERS }, (_, n) => callRecord('bench-history', n, newest, 60_000)));
    for (const visit of ['first visit after the start', 'next visit']) {
      if (visit !== 'first visit after the start') await openPage(app, 'Dashboard', 'Dashboard');
      const seen = new Map(WHOLE_BOOK.map((provider) => [provider, business!.apis[provider].requests().length]));
      const started = performance.now();
      await openPage(app, 'Anruf-Historie', 'Anruf-Historie');
      await waitFor(
        `the history's ${HISTORY_NUMBERS} rows checked`,
        async () => {
          const { rows } = await historyView(browser);
          return rows.length === HISTORY_NUMBERS && rows.every((row) => !row.meta.includes('Kontakt wird geprüft'));
        },
        300_000,
      );
      const checkedMs = performance.now() - started;
      const reads = WHOLE_BOOK.filter((provider) => MEASURED.includes(provider)).map(
        (provider) => `${provider} ${business!.apis[provider].requests().slice(seen.get(provider)).filter((request) => isWholeBookRead(provider, request)).length}`,
      );
      const unchecked = (await historyView(browser)).rows.filter((row) => row.meta.includes('nicht sicher geprüft')).length;
      console.log(`history visit with ${HISTORY_NUMBERS} unknown numbers, ${visit}: whole-book reads ${reads.join(', ')}; all rows checked after ${checkedMs.toFixed(0)} ms (${unchecked} could not be checked); ${load()}`);
    }
    await installPageRuntime(browser);

    // The background check as the app runs it, over the page's runtime: before each, HubSpot and
    // Microsoft 365 are connected again with expired credentials, so both are due. HubSpot, first in
    // the catalog, is renewed with its double's token, so its discovery after the renewal succeeds.
    const invokeMain = (command: string, args?: object) => invoke(browser, command, args ?? {});
    const checkTimes: number[] = [];
    const activities = new Set<string>();
    for (let i = 0; i < 1 + CHECKS; i++) {
      await connectOAuthProviders(browser, invokeMain, business, 'expired');
      await business.brokerControl('next-refresh', { accessToken: HUBSPOT_DEFAULT_TOKEN });
      const renewedBefore = (await business.brokerControl<{ refreshes: Array<{ providerKey: string }> }>('refreshes')).refreshes.length;
      const seen = new Map(PROVIDERS.map((provider) => [provider, business!.apis[provider].requests().length]));
      const outcome = await pageCall(browser, 'authorizationCheck', 'run', BROKER, BROKER_ACCESS_TOKEN);
      if (!outcome.ok) throw new Error(`the background check failed: ${outcome.code ?? outcome.name}`);
      const renewed = (await business.brokerControl<{ refreshes: Array<{ providerKey: string }> }>('refreshes')).refreshes.slice(renewedBefore);
      const requests = PROVIDERS.flatMap((provider) => business!.apis[provider].requests().slice(seen.get(provider)).map((request) => ({ provider, request })))
        .sort((a, b) => a.request.receivedAt - b.request.receivedAt)
        .map(({ provider, request }) => `${provider} ${request.method} ${request.target}`);
      activities.add(
        [`renewed at the broker: ${renewed.map((refresh) => refresh.providerKey).join(', ') || 'none'}`, `provider requests: ${requests.join('; ') || 'none'}`].join('; '),
      );
      if (i > 0) checkTimes.push((outcome.value as { ms: number }).ms);
    }
    console.log(`background check with four connected: ${load()}`);
    console.log(summarise(`background check with four connected, HubSpot and Microsoft 365 due (first run left out)`, checkTimes));
    for (const activity of activities) console.log(`background check did: ${activity}`);
  } finally {
    await app?.close();
    await business?.close();
    await delivery?.close();
    await stopDesktopSession(session);
  }
}

await main();
