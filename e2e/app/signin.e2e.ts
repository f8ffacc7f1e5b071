import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { IDENTITY_PORT, IdentityDouble } from '../../tools/service-doubles/src/identity';
import { startDouble, type StartedDouble } from '../../tools/service-doubles/src/server';
import { startApp, type AppSession } from './appDriver';

// Sign-in of the real program against the identity double, with a throw-away HOME and its own D-Bus
// session holding a real gnome-keyring, so the refresh token survives a restart of the program.

const SCREENSHOTS = resolve(import.meta.dirname, '../../build/screenshots');
const EMAIL = 'anna@example.com';
const IDENTITY = `http://127.0.0.1:${IDENTITY_PORT}`;
const VAULT_SERVICE = 'de.zez-ov.cti.test.identity-session';
const TIMEOUT = 60_000;

type Session = { root: string; env: NodeJS.ProcessEnv; bus: ChildProcess };

async function waitFor(what: string, done: () => boolean, deadlineMs = TIMEOUT): Promise<void> {
  const deadline = Date.now() + deadlineMs;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((wake) => setTimeout(wake, 100));
  }
}

// A private session bus (its address read from the daemon) with an unlocked gnome-keyring on it. The
// keyring daemon ends when the bus goes away.
async function startSession(): Promise<Session> {
  const root = await mkdtemp(join(tmpdir(), 'vir-evazove-signin-'));
  for (const dir of ['home', 'config', 'data', 'cache', 'runtime']) await mkdir(join(root, dir), { mode: 0o700 });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
  };
  delete env.VIR_TEST_KEYCHAIN;
  delete env.GNOME_KEYRING_CONTROL;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let address = '';
  bus.stdout?.on('data', (chunk: Buffer) => {
    address += chunk.toString();
  });
  await waitFor('the session bus', () => address.includes('\n') || bus.exitCode !== null, 30_000);
  if (bus.exitCode !== null) throw new Error(`dbus-daemon ended with ${bus.exitCode}`);
  env.DBUS_SESSION_BUS_ADDRESS = address.trim();
  const keyring = spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { env, input: 'pass' });
  if (keyring.status !== 0) throw new Error(`gnome-keyring-daemon: ${keyring.stderr.toString()}`);
  await waitFor('the Secret Service', () => gdbus(env, [
    '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets',
  ]).includes('true'));
  return { root, env, bus };
}

function gdbus(env: NodeJS.ProcessEnv, args: string[]): string {
  const run = spawnSync('gdbus', ['call', '--session', ...args], { env });
  return run.status === 0 ? run.stdout.toString() : '';
}

// Whether the keychain holds the program's refresh token (unlocked or locked item paths).
function refreshTokenStored(env: NodeJS.ProcessEnv): boolean {
  const answer = gdbus(env, [
    '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.SearchItems',
    `{'service': '${VAULT_SERVICE}', 'account': 'refresh-token-v2'}`,
  ]);
  if (answer === '') throw new Error('the Secret Service did not answer');
  return answer.includes('/org/freedesktop/secrets/collection/');
}

async function lastCode(email: string): Promise<string> {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    const answer = await fetch(`${IDENTITY}/control/otp?email=${encodeURIComponent(email)}`);
    if (answer.ok) {
      const body = (await answer.json()) as { code?: unknown };
      if (typeof body.code === 'string') return body.code;
    }
    await new Promise((wake) => setTimeout(wake, 100));
  }
  throw new Error(`no one-time code for ${email}`);
}

function heading(browser: WebdriverIO.Browser, text: string) {
  return browser.$(`//*[self::h1 or self::h2][normalize-space()="${text}"]`);
}

// The X screen, taken with ImageMagick: WebKitWebDriver's own screenshot can hang on the dashboard.
async function screenshot(_app: AppSession, name: string): Promise<void> {
  const shot = spawnSync('import', ['-window', 'root', join(SCREENSHOTS, name)], { timeout: 30_000 });
  if (shot.status !== 0) throw new Error(`screenshot ${name} failed: ${shot.stderr?.toString() ?? ''}`);
}

// Waits for a page's heading; a page that does not come is kept as a screenshot for the report.
async function waitForHeading(app: AppSession, text: string, failureShot: string): Promise<void> {
  try {
    await heading(app.browser, text).waitForDisplayed({ timeout: 30_000 });
  } catch (error) {
    await screenshot(app, failureShot).catch(() => undefined);
    const shown = await app.browser.execute(() => document.body.innerText).catch(() => '');
    console.error(`waiting for "${text}", the page shows: ${shown}`);
    throw error;
  }
}

describe('sign-in in the real program', () => {
  let session: Session;
  let double: StartedDouble;
  let app: AppSession | undefined;
  const identity = new IdentityDouble();

  beforeAll(async () => {
    await mkdir(SCREENSHOTS, { recursive: true });
    session = await startSession();
    identity.addUser(EMAIL, 'Nordlicht GmbH');
    // The test build talks to the identity service on this fixed loopback port.
    double = await startDouble(IDENTITY_PORT, identity.routes());
  });

  afterAll(async () => {
    await app?.close();
    await double?.close();
    if (session) {
      session.bus.kill('SIGTERM');
      await rm(session.root, { recursive: true, force: true });
    }
  });

  async function restart(): Promise<AppSession> {
    await app?.close();
    app = undefined;
    app = await startApp({ env: session.env });
    return app;
  }

  it('signs in with the e-mailed code and shows the dashboard', async () => {
    const { browser } = await restart();
    await heading(browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(app!, 'app-01-sign-in.png');

    await browser.$('aria/E-Mail').setValue(EMAIL);
    await browser.$('button=Weiter').click();
    const code = browser.$('aria/Code');
    await code.waitForDisplayed({ timeout: TIMEOUT });
    await code.setValue(await lastCode(EMAIL));
    await screenshot(app!, 'app-02-sign-in-code.png');
    await browser.$('button=Anmelden').click();

    await waitForHeading(app!, 'Dashboard', 'app-03-failed-sign-in.png');
    expect(await browser.getUrl()).toBe('vir://localhost/');
    await screenshot(app!, 'app-03-dashboard.png');
    expect(refreshTokenStored(session.env)).toBe(true);
    const scopeFile = join(session.env.XDG_CONFIG_HOME!, 'de.zez-ov.cti.test', 'local-account-scope-v1.json');
    expect(existsSync(scopeFile)).toBe(true);
    expect(JSON.parse(readFileSync(scopeFile, 'utf8'))).toMatchObject({ version: 1 });
  });

  it('is still signed in after a restart, without the sign-in page', async () => {
    const { browser } = await restart();
    await waitForHeading(app!, 'Dashboard', 'app-04-failed-restore.png');
    expect(await browser.getUrl()).toBe('vir://localhost/');
    expect(await heading(browser, 'Willkommen zurück').isExisting()).toBe(false);
    await screenshot(app!, 'app-04-dashboard-after-restart.png');
  });

  it('signs out to the sign-in page and forgets the refresh token', async () => {
    const { browser } = app!;
    await browser.$('button=Abmelden').click();
    await heading(browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
    expect(await browser.getUrl()).toBe('vir://localhost/login');
    await screenshot(app!, 'app-05-signed-out.png');
    await waitFor('the refresh token to go', () => !refreshTokenStored(session.env), 30_000);

    // A new start stays signed out.
    const restarted = await restart();
    await heading(restarted.browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
  });
});
