// Start-up time and memory of the program (the test flavour), of the same built page in a bare
// WebKitGTK 4.1 window (vir_webkit_floor: the program's web-process settings, none of its code) and
// of the page opened by Chromium in app mode, side by side. Figures only, no pass/fail; the ratios
// against the goals are printed at the end. One unit, because the three start and measure the same
// page in the same way, taken in turns within one run, so their figures compare.
//
// - Start: from just before exec to the first script asset the page asks for and to the first IPC
//   call (the program prints both with VIR_TEST_START_MARKS=1); for the floor, to the first script
//   it serves; both also mark the steps of their native start, printed side by side; for Chromium,
//   to the first script request at a loopback static server. Median of several starts
//   (VIR_BENCH_RUNS, default 10), the program's and the floor's in turns.
// - Memory: PSS from /proc/<pid>/smaps_rollup summed over the whole process tree (web, network and
//   GPU helpers included) once its anonymous memory has stopped moving, and beside it the tree's
//   distinct resident pages, which other programs on the machine cannot move. The program's two
//   further windows are opened the way its web UI does, with the shell's create_webview_window
//   from `main`, driven through WebKitWebDriver.
//
// Usage (under scripts/with-session): node native/bench/shell_footprint.mjs <program>

import { spawn, spawnSync } from 'node:child_process';
import {
  closeSync,
  createReadStream,
  existsSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  readSync,
  rmSync,
  statSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const PROGRAM = resolve(process.argv[2] ?? join(ROOT, 'build/native-test/vir-evazove'));
const DIST = join(ROOT, 'dist', 'test');
const RUNS = Math.max(1, Number(process.env.VIR_BENCH_RUNS ?? 10));
const FLOOR = resolve(process.env.VIR_FLOOR_BINARY ?? join(dirname(PROGRAM), 'vir_webkit_floor'));
const CHROMIUM = '/usr/bin/chromium';
const DRIVER = '/usr/bin/WebKitWebDriver';
// The browser suites' flags (e2e/browser/standInShell.ts) without --headless: the window is drawn
// on the session's Xvfb display like the program's. The basic password store keeps Chromium off
// the session's keyring.
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-default-browser-check',
  '--password-store=basic',
  '--window-size=1100,720',
];
// The web UI reads the keychain at start-up; in memory it does not start a keyring daemon through
// D-Bus activation on the session bus.
const PROGRAM_ENV = { VIR_TEST_KEYCHAIN: 'memory' };

const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));
const clock = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, as the program's marks
const msSince = (start, at) => Number(at - start) / 1e6;

// --- processes ---------------------------------------------------------------------------------

function readText(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
}

function alive(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  if (stat === null) return false;
  const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  return state !== 'Z' && state !== 'X';
}

// The process's start time (clock ticks since boot): with the pid it names one process, so a pid
// that was reused by another program's process is never signalled.
function startTimeOf(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  return stat === null ? null : stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
}

function childrenOf(pid) {
  const found = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    const text = readText(`/proc/${pid}/task/${task}/children`);
    if (text) found.push(...text.trim().split(/\s+/).filter(Boolean).map(Number));
  }
  return found;
}

// The root and everything below it; `alsoMatching` adds processes that left the tree (a helper a
// browser daemonised) by a text of their command line.
function processTree(root, alsoMatching) {
  const seen = new Set();
  const pending = [root];
  while (pending.length > 0) {
    const pid = pending.pop();
    if (seen.has(pid) || !alive(pid)) continue;
    seen.add(pid);
    pending.push(...childrenOf(pid));
  }
  if (alsoMatching) {
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      const pid = Number(entry);
      if (!seen.has(pid) && alive(pid) && (readText(`/proc/${pid}/cmdline`) ?? '').includes(alsoMatching))
        seen.add(pid);
    }
  }
  return [...seen];
}

// PSS and anonymous memory, in KiB. PSS splits every shared page among all processes that map it,
// so its file-backed part also moves when unrelated processes (another WebKit program) map the same
// libraries; the anonymous part does not.
function memoryOf(pid) {
  const rollup = readText(`/proc/${pid}/smaps_rollup`) ?? '';
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
  return { pss: field('Pss'), anonymous: field('Anonymous') };
}

// The resident pages of all the processes, each physical page counted once however many of them map
// it (page frames from /proc/<pid>/pagemap, which needs root): what the tree would take on a machine
// of its own, whatever else runs beside it.
function distinctResidentKiB(pids) {
  const frames = new Set();
  const chunk = Buffer.alloc(1 << 20);
  for (const pid of pids) {
    const smaps = readText(`/proc/${pid}/smaps`);
    if (smaps === null) continue;
    let fd;
    try {
      fd = openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue;
    }
    try {
      let range = null;
      for (const line of smaps.split('\n')) {
        const header = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (header) {
          range = [parseInt(header[1], 16), parseInt(header[2], 16)];
          continue;
        }
        // Only mappings with resident pages, and only user space ([vsyscall] lies above it).
        if (range === null || !line.startsWith('Rss:') || /^Rss:\s+0 kB/.test(line) || range[1] > 2 ** 47) continue;
        let offset = (range[0] / 4096) * 8;
        const end = (range[1] / 4096) * 8;
        range = null;
        while (offset < end) {
          const got = readSync(fd, chunk, 0, Math.min(chunk.length, end - offset), offset);
          if (got <= 0) break;
          for (let i = 0; i + 8 <= got; i += 8) {
            const high = chunk.readUInt32LE(i + 4);
            if (high >>> 30 !== 0b10) continue; // present, not swapped
            frames.add((high & 0x7fffff) * 0x100000000 + chunk.readUInt32LE(i));
          }
          offset += got;
        }
      }
    } catch {
      // the process went while it was read
    } finally {
      closeSync(fd);
    }
  }
  // Without the right to see page frames every entry reads as frame 0.
  return frames.size > 1 ? frames.size * 4 : undefined;
}

// A readable name: the program's file name, with Chromium's --type of the helper. Chromium rewrites
// its helpers' command lines into one space-separated text.
function processName(pid) {
  let argv = (readText(`/proc/${pid}/cmdline`) ?? '').split('\0').filter(Boolean);
  if (argv.length === 1) argv = argv[0].split(' ');
  const name = basename(argv[0] ?? '?');
  const type = argv.find((argument) => argument.startsWith('--type='));
  return type ? `${name}:${type.slice(7)}` : name;
}

function treeMemory(root, alsoMatching) {
  const byName = new Map();
  let pss = 0;
  let anonymous = 0;
  const pids = processTree(root, alsoMatching);
  for (const pid of pids) {
    const memory = memoryOf(pid);
    pss += memory.pss;
    anonymous += memory.anonymous;
    const name = processName(pid);
    const entry = byName.get(name) ?? { kib: 0, count: 0 };
    byName.set(name, { kib: entry.kib + memory.pss, count: entry.count + 1 });
  }
  return { pss, anonymous, pids, byName };
}

// Samples every half second until the anonymous memory of the last five samples agrees within 1 %
// (at least `minMs` in all): the page has settled. Then the tree's distinct resident pages too.
async function settledMemory(root, alsoMatching, minMs = 2500, maxMs = 30000) {
  const started = Date.now();
  const recent = [];
  while (true) {
    await sleep(500);
    const sample = treeMemory(root, alsoMatching);
    recent.push(sample.anonymous);
    if (recent.length > 5) recent.shift();
    const spread = Math.max(...recent) - Math.min(...recent);
    const elapsed = Date.now() - started;
    const settled = elapsed >= minMs && recent.length === 5 && spread <= 0.01 * Math.max(...recent);
    if (settled || elapsed >= maxMs)
      return { ...sample, distinct: distinctResidentKiB(sample.pids), unsettled: !settled };
  }
}

const started = new Set();

function track(child, alsoMatching) {
  const record = { pid: child.pid, alsoMatching, known: new Map() };
  remember(record);
  started.add(record);
  return record;
}

// Keeps the tree known while it lives, so that helpers which outlive their parent still get stopped.
function remember(record) {
  for (const pid of processTree(record.pid, record.alsoMatching))
    if (!record.known.has(pid)) record.known.set(pid, startTimeOf(pid));
}

function signalKnown(record, pids, name) {
  for (const pid of pids) {
    if (!alive(pid) || startTimeOf(pid) !== record.known.get(pid)) continue;
    try {
      process.kill(pid, name);
    } catch {
      // already gone
    }
  }
}

// Ends the root and everything it started. The root goes first, so that it can end and reap its
// own helpers; TERM to whatever is left after 5 s, KILL after 10 s.
async function stopTree(record) {
  remember(record);
  const pids = [...record.known.keys()];
  const running = () => pids.some((pid) => alive(pid) && startTimeOf(pid) === record.known.get(pid));
  const waitGone = async (until) => {
    while (running() && Date.now() < until) await sleep(50);
  };
  const begun = Date.now();
  signalKnown(record, [record.pid], 'SIGTERM');
  await waitGone(begun + 5000);
  signalKnown(record, pids, 'SIGTERM');
  await waitGone(begun + 10000);
  signalKnown(record, pids, 'SIGKILL');
  await waitGone(begun + 15000);
  started.delete(record);
}

process.on('exit', () => {
  for (const record of started) {
    remember(record);
    signalKnown(record, [...record.known.keys()], 'SIGKILL');
  }
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

async function waitFor(condition, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Standard error of a child, line by line; the last lines are kept for error messages.
function collectLines(stream, onLine) {
  const tail = [];
  createInterface({ input: stream }).on('line', (line) => {
    onLine(line);
    tail.push(line);
    if (tail.length > 20) tail.shift();
  });
  return tail;
}

// --- the program -------------------------------------------------------------------------------

let instances = 0;
const singleInstanceKey = () => `shell-footprint-${process.pid}-${++instances}`;

async function startProgramOnce() {
  const marks = {};
  const assets = [];
  const env = {
    ...process.env,
    ...PROGRAM_ENV,
    VIR_TEST_START_MARKS: '1',
    VIR_TEST_SINGLE_INSTANCE_KEY: singleInstanceKey(),
  };
  const exec = clock();
  const child = spawn(PROGRAM, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const record = track(child);
  const tail = collectLines(child.stderr, (line) => {
    const mark = /^vir-start-mark (\S+) (\d+) ?(.*)$/.exec(line);
    if (!mark) return;
    const at = msSince(exec, BigInt(mark[2]));
    if (mark[1] === 'asset') {
      const [path, bytes] = mark[3].split(' ');
      assets.push({ path, bytes: Number(bytes), ms: at });
    } else marks[mark[1]] = { ms: at, detail: mark[3] };
  });
  try {
    await waitFor(() => marks['first-ipc'] !== undefined || child.exitCode !== null, 60000, 'the first IPC call');
    if (marks['first-ipc'] === undefined) throw new Error(`the program ended early:\n${tail.join('\n')}`);
    remember(record);
    const memory = await settledMemory(child.pid);
    return {
      marks: Object.fromEntries(Object.entries(marks).map(([name, mark]) => [name, mark.ms])),
      script: marks['first-script']?.ms,
      ipc: marks['first-ipc'].ms,
      command: marks['first-ipc'].detail,
      assets,
      memory,
    };
  } finally {
    await stopTree(record);
  }
}

// --- the bare WebKitGTK window ------------------------------------------------------------------

async function startFloorOnce() {
  const marks = {};
  const exec = clock();
  const child = spawn(FLOOR, [DIST], { env: process.env, stdio: ['ignore', 'ignore', 'pipe'] });
  const record = track(child);
  const tail = collectLines(child.stderr, (line) => {
    const mark = /^floor-start-mark (\S+) (\d+)$/.exec(line);
    if (mark) marks[mark[1]] = msSince(exec, BigInt(mark[2]));
  });
  const script = () => marks['first-script'];
  try {
    await waitFor(() => script() !== undefined || child.exitCode !== null, 60000, "the floor's first script");
    if (script() === undefined) throw new Error(`the floor ended early:\n${tail.join('\n')}`);
    remember(record);
    const memory = await settledMemory(child.pid);
    return { marks, script: script(), memory };
  } finally {
    await stopTree(record);
  }
}

async function freeLoopbackPort() {
  return new Promise((resolvePort, reject) => {
    const server = createNetServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

async function webdriver(base, method, path, body) {
  const answer = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await answer.json();
  if (!answer.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// The pop-up windows main's web UI opens; the shell builds them as related views of main.
const CREATE_WINDOWS = `
  const create = (options) =>
    fetch('ipc://localhost/' + encodeURIComponent('plugin:webview|create_webview_window'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(options),
    }).then((response) => response.text().then((text) => response.status + ' ' + text));
  return create(arguments[0]).then((first) => create(arguments[1]).then((second) => [first, second]));`;
const POPUP_WINDOWS = [
  { label: 'call-popup', url: '/call-popup', title: 'Vir-Evazove', width: 360, height: 480, alwaysOnTop: true },
  { label: 'popup-preview', url: '/popup-preview', title: 'Vir-Evazove', width: 360, height: 480 },
];

async function programWithWindows() {
  const port = await freeLoopbackPort();
  const base = `http://127.0.0.1:${port}`;
  const env = { ...process.env, ...PROGRAM_ENV, VIR_TEST_SINGLE_INSTANCE_KEY: singleInstanceKey() };
  delete env.VIR_TEST_START_MARKS;
  const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const record = track(driver);
  collectLines(driver.stderr, () => {});
  try {
    await waitFor(
      async () => {
        if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${driver.exitCode}`);
        return fetch(`${base}/status`).then((answer) => answer.ok, () => false);
      },
      30000,
      'WebKitWebDriver',
    );
    const session = await webdriver(base, 'POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: PROGRAM, args: ['--automation'] } },
      },
    });
    const id = session.sessionId;
    const program = childrenOf(driver.pid).find((pid) => processName(pid) === basename(PROGRAM));
    if (program === undefined) throw new Error('the program is not a child of WebKitWebDriver');
    const execute = (script, args = []) => webdriver(base, 'POST', `/session/${id}/execute/sync`, { script, args });
    await waitFor(async () => (await execute('return document.readyState')) === 'complete', 60000, 'the page');
    remember(record);
    const alone = await settledMemory(program);
    const created = await execute(CREATE_WINDOWS, POPUP_WINDOWS);
    if (!created.every((answer) => answer.startsWith('200 ')))
      throw new Error(`create_webview_window failed: ${created.join('; ')}`);
    await waitFor(
      async () => (await webdriver(base, 'GET', `/session/${id}/window/handles`)).length === 3,
      30000,
      'the two windows',
    );
    remember(record);
    const withWindows = await settledMemory(program);
    return { alone, withWindows };
  } finally {
    await stopTree(record);
  }
}

// --- Chromium ----------------------------------------------------------------------------------

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
};

// The built UI as the browser suites serve it: known files as they are, any other path as the page.
// It notes when the document and the first script were asked for.
async function serveDist() {
  const seen = {};
  const server = createServer((request, response) => {
    const at = clock();
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    const candidate = normalize(join(DIST, path));
    let file = join(DIST, 'index.html');
    if (candidate.startsWith(DIST + sep) && existsSync(candidate) && statSync(candidate).isFile()) file = candidate;
    if (file.endsWith('index.html')) seen.document ??= at;
    else if (file.endsWith('.js')) seen.script ??= at;
    response.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'cache-control': 'no-store',
    });
    createReadStream(file).pipe(response);
  });
  await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    seen,
    reset: () => {
      delete seen.document;
      delete seen.script;
    },
    close: () => new Promise((done) => server.close(() => done())),
  };
}

async function startChromiumOnce(server, profile) {
  server.reset();
  const exec = clock();
  const child = spawn(CHROMIUM, [`--app=${server.origin}/`, `--user-data-dir=${profile}`, ...CHROMIUM_FLAGS], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const record = track(child, profile);
  const tail = collectLines(child.stderr, () => {});
  try {
    await waitFor(() => server.seen.script !== undefined || child.exitCode !== null, 60000, "the page's script");
    if (server.seen.script === undefined) throw new Error(`Chromium ended early:\n${tail.join('\n')}`);
    remember(record);
    const memory = await settledMemory(child.pid, profile);
    return { document: msSince(exec, server.seen.document), script: msSince(exec, server.seen.script), memory };
  } finally {
    await stopTree(record);
  }
}

// --- report ------------------------------------------------------------------------------------

function median(values) {
  const sorted = values.filter((value) => value !== undefined).sort((a, b) => a - b);
  if (sorted.length === 0) return undefined;
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const ms = (values) => {
  const present = values.filter((value) => value !== undefined);
  if (present.length === 0) return '—';
  return `${median(present).toFixed(0)} ms (${Math.min(...present).toFixed(0)}–${Math.max(...present).toFixed(0)})`;
};
const mib = (kib) => (kib === undefined || Number.isNaN(kib) ? '—' : (kib / 1024).toFixed(1));
const memory = (samples) =>
  `${mib(median(samples.map((sample) => sample.pss)))} / ${mib(median(samples.map((sample) => sample.distinct)))} MiB`;

function breakdown(sample) {
  const parts = [...sample.byName.entries()]
    .sort((a, b) => b[1].kib - a[1].kib)
    .map(([name, { kib, count }]) => `${name}${count > 1 ? ` ×${count}` : ''} ${(kib / 1024).toFixed(1)}`);
  return `${parts.join(', ')} MiB PSS${sample.unsettled ? ' (still moving after 30 s)' : ''}`;
}

function version(packageName) {
  const answer = spawnSync('dpkg-query', ['-W', '-f', '${Version}', packageName], { encoding: 'utf8' });
  return answer.status === 0 ? answer.stdout.trim() : 'unknown';
}

function table(rows) {
  const widths = rows[0].map((_, column) => Math.max(...rows.map((row) => row[column].length)));
  return rows.map((row) => row.map((cell, column) => cell.padEnd(widths[column])).join('  ').trimEnd()).join('\n');
}

// The start marks of the program and the floor, in the order the program passes them.
const NATIVE_STEPS = [
  ['main', 'main entered (dynamic loader, static constructors)'],
  ['context-built', 'run time, commands, states, application context'],
  ['single-instance-acquired', 'single instance acquired'],
  ['gtk-init-begun', 'messages locale chosen'],
  ['gtk-initialised', 'GTK initialised (display opened)'],
  ['web-context-created', 'web context and data manager created'],
  ['shell-built', 'plugins (deep link, autostart, updater)'],
  ['windows-loading', 'main window and web view created, load begun'],
  ['setup-done', 'setup (stores, keychain, tray)'],
  ['main-loop-running', 'main loop running'],
  ['first-request', "the page's document asked for"],
  ['first-script', 'first script asked for'],
  ['first-ipc', 'first IPC call'],
];

function nativeSplit(program, floor) {
  const at = (runs, step) => median(runs.map((run) => run.marks?.[step]));
  const cell = (value) => (value === undefined ? '—' : `${value.toFixed(0)} ms`);
  let previous = 0;
  const rows = [['step', 'vir-evazove', '(step)', 'floor']];
  for (const [step, label] of NATIVE_STEPS) {
    const value = at(program, step);
    rows.push([label, cell(value), value === undefined ? '' : `+${(value - previous).toFixed(0)}`, cell(at(floor, step))]);
    if (value !== undefined) previous = value;
  }
  return table(rows).replace(/^/gm, '  ');
}

async function main() {
  const began = Date.now();
  // The program's and the floor's starts take turns, so a load that changes over the run (a shared
  // machine) moves both alike and leaves their ratio.
  const program = [];
  const floor = [];
  for (let run = 0; run < RUNS; run++) {
    program.push(await startProgramOnce());
    floor.push(await startFloorOnce());
  }
  const windows = await programWithWindows();

  const chromium = [];
  const server = await serveDist();
  const profile = mkdtempSync(join(tmpdir(), 'vir-footprint-chromium-'));
  try {
    for (let run = 0; run < RUNS; run++) chromium.push(await startChromiumOnce(server, profile));
  } finally {
    await server.close();
    rmSync(profile, { recursive: true, force: true });
  }

  const { alone, withWindows } = windows;
  console.log(`shell footprint: ${RUNS} starts each, median (min–max); memory summed over each process tree`);
  console.log('once settled, as PSS / distinct resident pages (each physical page once; unlike PSS, not moved');
  console.log('by other programs on the machine that map the same libraries)\n');
  console.log(
    table([
      ['', 'exec → first script', 'exec → first IPC', 'main', 'main + call-popup + popup-preview'],
      [
        'vir-evazove (test flavour)',
        ms(program.map((run) => run.script)),
        ms(program.map((run) => run.ipc)),
        memory(program.map((run) => run.memory)),
        '',
      ],
      [
        '  the same, under WebKitWebDriver',
        '',
        '',
        memory([alone]),
        `${memory([withWindows])} (+${mib(withWindows.pss - alone.pss)} / +${mib(withWindows.distinct - alone.distinct)})`,
      ],
      [
        'bare WebKitGTK window, same page',
        ms(floor.map((run) => run.script)),
        '',
        memory(floor.map((run) => run.memory)),
        '',
      ],
      [
        'chromium --app, same page',
        ms(chromium.map((run) => run.script)),
        '',
        memory(chromium.map((run) => run.memory)),
        '',
      ],
    ]),
  );
  console.log(`
WebKitGTK ${version('libwebkit2gtk-4.1-0')}, Chromium ${version('chromium')}
The program's first IPC call: ${program[0].command}; Chromium, exec → document request: ${ms(chromium.map((run) => run.document))}
Processes (last start):
  vir-evazove:                ${breakdown(program.at(-1).memory)}
  under WebKitWebDriver:      ${breakdown(alone)}
    with the two windows:     ${breakdown(withWindows)}
  bare WebKitGTK window:      ${breakdown(floor.at(-1).memory)}
  chromium --app:             ${breakdown(chromium.at(-1).memory)}`);
  const pss = (samples) => median(samples.map((sample) => sample.memory.pss));
  const ratio = (a, b) => (a === undefined || !b ? '—' : `${(a / b).toFixed(2)} ×`);
  const programIpc = median(program.map((run) => run.ipc));
  const floorScript = median(floor.map((run) => run.script));
  const pageStart = program.map((run) => (run.script === undefined ? undefined : run.ipc - run.script));
  const lastAssets = program.at(-1).assets;
  const kib = (list) => (list.reduce((sum, asset) => sum + asset.bytes, 0) / 1024).toFixed(0);
  const scripts = lastAssets.filter((asset) => asset.path.endsWith('.js'));
  console.log(`
Start-up split (medians): the native start, exec → first script, ${ms(program.map((run) => run.script))} against the floor's
${ms(floor.map((run) => run.script))}; the page's own start, first script → first IPC, ${ms(pageStart)}
Served before the first IPC (last start): ${lastAssets.length} assets, ${kib(lastAssets)} KiB, of them ${scripts.length} scripts, ${kib(scripts)} KiB:
  ${lastAssets.map((asset) => `${asset.path} ${(asset.bytes / 1024).toFixed(1)} KiB at ${asset.ms.toFixed(0)} ms`).join('\n  ')}`);
  console.log(`
The native start, step by step (medians of exec → the step's end; "—" where the floor has no such step):
${nativeSplit(program, floor)}`);
  console.log(`
Against the goals (medians):
  main settled PSS / floor:            ${ratio(pss(program), pss(floor))} (goal ≤ 1.3 ×; +${mib(pss(program) - pss(floor))} MiB)
  main settled PSS / chromium --app:   ${ratio(pss(program), pss(chromium))} (goal ≤ 0.5 ×)
  exec → first IPC / floor's script:   ${ratio(programIpc, floorScript)} (goal ≤ 1.2 ×)
(${((Date.now() - began) / 1000).toFixed(0)} s in all)`);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`shell_footprint: ${error.stack ?? error}`);
    process.exit(1);
  },
);
