import { spawn, type ChildProcess } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { remote } from 'webdriverio';

// Starts WebKitWebDriver on a free loopback port and opens a session on the test flavour of the
// program with --automation; the session's browsing context is the `main` window.

export type AppSession = {
  browser: WebdriverIO.Browser;
  close: () => Promise<void>;
};

const binary = resolve(process.env.VIR_APP_BINARY ?? 'build/native-test/vir-evazove');

export async function freeLoopbackPort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => {
        if (address && typeof address === 'object') resolvePort(address.port);
        else reject(new Error('no port'));
      });
    });
  });
}

async function waitForDriver(port: number, driver: ChildProcess): Promise<void> {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${driver.exitCode}`);
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/status`);
      if (answer.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((wake) => setTimeout(wake, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

// The direct children of a process; none when it is gone.
export function childPids(pid: number): number[] {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// Waits until none of `pids` exists any more, at most `deadlineMs`.
export async function waitUntilGone(pids: number[], deadlineMs: number): Promise<void> {
  const deadline = Date.now() + deadlineMs;
  while (pids.some((pid) => existsSync(`/proc/${pid}`)) && Date.now() < deadline)
    await new Promise((wake) => setTimeout(wake, 50));
}

// The programs WebKitWebDriver started: they must not outlive the test.
async function stopDriverAndItsPrograms(driver: ChildProcess): Promise<void> {
  if (driver.pid !== undefined) {
    const programs = childPids(driver.pid);
    for (const child of programs) {
      try {
        process.kill(child, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    // Let the driver reap them before it goes itself.
    await waitUntilGone(programs, 10_000);
  }
  driver.kill('SIGTERM');
}

// Run as root here, WebKit makes its IPC threads real-time itself (a user's program asks the session's
// real-time service, or keeps them as they are). Such a thread that spins on a lock held by an ordinary
// thread of its CPU starves it: the main thread, waiting for the same lock, stood still for 40-260 ms.
// So the driver and what it starts run without the privilege, as a user's program would.
const CAP_SYS_NICE = 23n;
function withoutRealTimePrivilege(command: string, args: string[]): [string, string[]] {
  const effective = /^CapEff:\s+([0-9a-f]+)$/mu.exec(readFileSync('/proc/self/status', 'utf8'))?.[1];
  if (effective === undefined || ((BigInt(`0x${effective}`) >> CAP_SYS_NICE) & 1n) === 0n) return [command, args];
  return ['/usr/bin/setpriv', ['--bounding-set=-sys_nice', '--inh-caps=-sys_nice', '--', command, ...args]];
}

let runs = 0;

// `env` replaces the environment the driver and the program get (a run with its own HOME and bus);
// `output`, a file descriptor, takes the standard output and error of both (else the driver's
// output is dropped and its errors go to the test's); `singleInstanceKey` replaces the start's own
// key, for starts that are to meet each other as a user's starts of the program do.
export async function startApp(options: { env?: NodeJS.ProcessEnv; output?: number; singleInstanceKey?: string } = {}): Promise<AppSession> {
  if (!existsSync(binary)) throw new Error(`build the test flavour first: ${binary} is missing`);
  const port = await freeLoopbackPort();
  runs += 1;
  const driver = spawn(...withoutRealTimePrivilege('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1']), {
    // The program inherits this environment: its own single-instance key keeps parallel runs apart.
    env: { ...(options.env ?? process.env), VIR_TEST_SINGLE_INSTANCE_KEY: options.singleInstanceKey ?? `app-e2e-${process.pid}-${runs}` },
    stdio: ['ignore', options.output ?? 'ignore', options.output ?? 'inherit'],
  });
  try {
    await waitForDriver(port, driver);
    const browser = await remote({
      hostname: '127.0.0.1',
      port,
      path: '/',
      logLevel: 'warn',
      connectionRetryTimeout: 60_000,
      connectionRetryCount: 0,
      capabilities: {
        'wdio:enforceWebDriverClassic': true,
        'webkitgtk:browserOptions': { binary, args: ['--automation'] },
      } as WebdriverIO.Capabilities,
    });
    return {
      browser,
      close: async () => {
        // Deleting the session asks the main window to close, which only hides it, so the driver may
        // answer that the window is gone; the program is stopped either way.
        await browser.deleteSession().catch(() => undefined);
        await stopDriverAndItsPrograms(driver);
      },
    };
  } catch (error) {
    await stopDriverAndItsPrograms(driver);
    throw error;
  }
}

// Attaches a session to a program the suite started itself with --automation and its inspector server
// on 127.0.0.1:`inspectorPort` (WEBKIT_INSPECTOR_SERVER), instead of having the driver start one. A
// restart re-executes the program with the same arguments and environment, so a new session finds
// the restarted program on the same port. Closing the session leaves the program to the suite.
export async function attachApp(inspectorPort: number, timeoutMs = 60_000): Promise<AppSession> {
  const port = await freeLoopbackPort();
  const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  try {
    await waitForDriver(port, driver);
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const browser = await remote({
          hostname: '127.0.0.1',
          port,
          path: '/',
          logLevel: 'silent',
          connectionRetryTimeout: 30_000,
          connectionRetryCount: 0,
          capabilities: {
            'wdio:enforceWebDriverClassic': true,
            'webkitgtk:browserOptions': { targetAddress: `127.0.0.1:${inspectorPort}` },
          } as WebdriverIO.Capabilities,
        });
        return {
          browser,
          close: async () => {
            await browser.deleteSession().catch(() => undefined);
            await stopDriverAndItsPrograms(driver);
          },
        };
      } catch (error) {
        // The program may not listen yet (it is starting, or starting again).
        if (Date.now() > deadline) throw error;
        await new Promise((wake) => setTimeout(wake, 250));
      }
    }
  } catch (error) {
    await stopDriverAndItsPrograms(driver);
    throw error;
  }
}

type InvokeOutcome = { ok: true; value: unknown } | { ok: false; error: unknown };

// Makes one IPC call from the current page on the bridge's own transport (POST to the IPC scheme
// with the JSON arguments, answered 200 with the value or another status with the failure). The
// bridge's invoke() is not used here: WebKit's automation reports an exception thrown inside the
// page's promise chain as a failure of the whole script, even when the page handles it.
export async function invoke(browser: WebdriverIO.Browser, command: string, args: object = {}): Promise<InvokeOutcome> {
  const answer = await browser.execute(
    (name: string, body: object) =>
      fetch('ipc://localhost/' + encodeURIComponent(name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      }).then(
        (response) => response.text().then((text) => ({ status: response.status, text })),
        () => ({ status: 0, text: '"IPC_UNAVAILABLE"' }),
      ),
    command,
    args,
  );
  const value: unknown = answer.text === '' ? null : JSON.parse(answer.text);
  return answer.status === 200 ? { ok: true, value } : { ok: false, error: value };
}
