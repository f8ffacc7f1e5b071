import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDesktopSession, stopDesktopSession, TIMEOUT, waitFor, type DesktopSession } from './desktopSession';

// Two runs of one user without XDG_RUNTIME_DIR: each HOME has its own single-instance lock and
// hand-over socket (owner-only, below its cache directory), so the second run starts on its own
// instead of handing over to the first; a SIGTERM or a Ctrl-C quits as "Beenden" does and leaves
// neither file behind.

const BINARY = resolve(process.env.VIR_APP_BINARY ?? 'build/native-test/vir-evazove');
const KEY = 'de.zez-ov.cti.test';

type Run = { session: DesktopSession; program: ChildProcess; exit: Promise<number | null>; runtime: string };

describe('single instance per HOME in the real program', () => {
  const runs: Run[] = [];

  function start(session: DesktopSession): Run {
    const env = { ...session.env };
    delete env.XDG_RUNTIME_DIR;
    const program = spawn(BINARY, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    const exit = new Promise<number | null>((done) => program.once('exit', (code, signal) => done(code ?? (signal ? -1 : null))));
    const run = { session, program, exit, runtime: join(String(env.XDG_CACHE_HOME), 'vir-evazove-runtime') };
    runs.push(run);
    return run;
  }

  beforeAll(async () => {
    for (let index = 0; index < 2; index += 1) start(await startDesktopSession());
  });

  afterAll(async () => {
    for (const run of runs) {
      if (run.program.exitCode === null) run.program.kill('SIGKILL');
      await stopDesktopSession(run.session);
    }
  });

  it('gives each HOME its own instance, and SIGTERM and SIGINT remove the socket and the lock', async () => {
    // Up once its tray icon is written there, after the shell has started.
    const up = (run: Run) => existsSync(join(run.runtime, `${KEY}.sock`)) && readdirSync(run.runtime).some((name) => name.startsWith(`${KEY}-tray-`));
    for (const run of runs) await waitFor(`the program up in ${run.runtime}`, () => up(run), TIMEOUT);
    for (const run of runs) {
      // Neither handed over to the other and ended.
      expect(run.program.exitCode).toBeNull();
      expect(statSync(run.runtime).mode & 0o777).toBe(0o700);
      expect(existsSync(join(run.runtime, `${KEY}.lock`))).toBe(true);
    }
    const [first, second] = runs as [Run, Run];
    first.program.kill('SIGTERM');
    second.program.kill('SIGINT');
    expect(await first.exit).toBe(143);
    expect(await second.exit).toBe(130);
    for (const run of runs) {
      expect(existsSync(join(run.runtime, `${KEY}.sock`))).toBe(false);
      expect(existsSync(join(run.runtime, `${KEY}.lock`))).toBe(false);
    }
  });
});
