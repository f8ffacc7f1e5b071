import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { IDENTITY_PORT } from '../../tools/service-doubles/src/identity';
import type { AppSession } from './appDriver';

// What the real-program suites share: a throw-away HOME with its own D-Bus session holding a real
// gnome-keyring, the identity double's one-time codes, waiting for pages, screenshots of the X screen.

export const SCREENSHOTS = resolve(import.meta.dirname, '../../build/screenshots');
export const IDENTITY = `http://127.0.0.1:${IDENTITY_PORT}`;
export const VAULT_SERVICE = 'de.zez-ov.cti.test.identity-session';
export const TIMEOUT = 60_000;

export type DesktopSession = { root: string; env: NodeJS.ProcessEnv; bus: ChildProcess };

export async function waitFor(what: string, done: () => boolean | Promise<boolean>, deadlineMs = TIMEOUT): Promise<void> {
  const deadline = Date.now() + deadlineMs;
  while (!(await done())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((wake) => setTimeout(wake, 100));
  }
}

// A private session bus (its address read from the daemon) with an unlocked gnome-keyring on it. The
// keyring daemon ends when the bus goes away.
export async function startDesktopSession(): Promise<DesktopSession> {
  await mkdir(SCREENSHOTS, { recursive: true });
  const root = await mkdtemp(join(tmpdir(), 'vir-evazove-e2e-'));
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
  await waitFor('the Secret Service', () =>
    gdbus(env, [
      '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets',
    ]).includes('true'),
  );
  return { root, env, bus };
}

export async function stopDesktopSession(session: DesktopSession | undefined): Promise<void> {
  if (!session) return;
  session.bus.kill('SIGTERM');
  await rm(session.root, { recursive: true, force: true });
}

export function gdbus(env: NodeJS.ProcessEnv, args: string[]): string {
  const run = spawnSync('gdbus', ['call', '--session', ...args], { env });
  return run.status === 0 ? run.stdout.toString() : '';
}

// The process of the session's Secret Service (the gnome-keyring daemon), as the bus knows it.
export function secretServicePid(env: NodeJS.ProcessEnv): number {
  const answer = gdbus(env, [
    '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', 'org.freedesktop.secrets',
  ]);
  const pid = Number(/uint32 (\d+)/u.exec(answer)?.[1]);
  if (!Number.isInteger(pid) || pid <= 0) throw new Error(`no process for the Secret Service: ${answer}`);
  return pid;
}

// Whether the keychain holds an item of the program (unlocked or locked item paths).
export function keychainItemStored(env: NodeJS.ProcessEnv, service: string, account: string): boolean {
  const answer = gdbus(env, [
    '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.SearchItems',
    `{'service': '${service}', 'account': '${account}'}`,
  ]);
  if (answer === '') throw new Error('the Secret Service did not answer');
  return answer.includes('/org/freedesktop/secrets/collection/');
}

export function refreshTokenStored(env: NodeJS.ProcessEnv): boolean {
  return keychainItemStored(env, VAULT_SERVICE, 'refresh-token-v2');
}

export async function lastCode(email: string): Promise<string> {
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

export function heading(browser: WebdriverIO.Browser, text: string) {
  return browser.$(`//*[self::h1 or self::h2][normalize-space()="${text}"]`);
}

// The X screen, taken with ImageMagick: WebKitWebDriver's own screenshot can hang on the dashboard.
export async function screenshot(_app: AppSession, name: string): Promise<void> {
  const shot = spawnSync('import', ['-window', 'root', join(SCREENSHOTS, name)], { timeout: 30_000 });
  if (shot.status !== 0) throw new Error(`screenshot ${name} failed: ${shot.stderr?.toString() ?? ''}`);
}

// Waits for a page's heading; a page that does not come is kept as a screenshot for the report.
export async function waitForHeading(app: AppSession, text: string, failureShot: string): Promise<void> {
  try {
    await heading(app.browser, text).waitForDisplayed({ timeout: 30_000 });
  } catch (error) {
    await screenshot(app, failureShot).catch(() => undefined);
    const shown = await app.browser.execute(() => document.body.innerText).catch(() => '');
    console.error(`waiting for "${text}", the page shows: ${shown}`);
    throw error;
  }
}

// Opens a page through the side navigation, as a user does (no reload, the session stays).
export async function openPage(app: AppSession, label: string, pageHeading: string): Promise<void> {
  await app.browser.$(`//nav[@aria-label="Hauptnavigation"]//a[@title="${label}"]`).click();
  await waitForHeading(app, pageHeading, `failed-open-${label}.png`);
}

// Signs in from the sign-in page with the code the identity double issued for `email`; `shots` names
// the screenshots of the two sign-in steps (none when omitted).
export async function signIn(app: AppSession, email: string, shots?: { form: string; code: string }): Promise<void> {
  const { browser } = app;
  await heading(browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
  if (shots) await screenshot(app, shots.form);
  await browser.$('aria/E-Mail').setValue(email);
  await browser.$('button=Weiter').click();
  const code = browser.$('aria/Code');
  await code.waitForDisplayed({ timeout: TIMEOUT });
  await code.setValue(await lastCode(email));
  if (shots) await screenshot(app, shots.code);
  await browser.$('button=Anmelden').click();
  await waitForHeading(app, 'Dashboard', `failed-sign-in-${email}.png`);
}

// The secret the keychain holds for the program's item, or null when there is none (libsecret, through
// the system Python's bindings, on the session's own bus).
export function keychainSecret(env: NodeJS.ProcessEnv, service: string, account: string): string | null {
  const lookup = [
    'import sys, gi',
    "gi.require_version('Secret', '1')",
    'from gi.repository import Secret',
    "schema = Secret.Schema.new('org.freedesktop.Secret.Generic', Secret.SchemaFlags.DONT_MATCH_NAME,",
    "    {'service': Secret.SchemaAttributeType.STRING, 'account': Secret.SchemaAttributeType.STRING})",
    "value = Secret.password_lookup_sync(schema, {'service': sys.argv[1], 'account': sys.argv[2]}, None)",
    "sys.stdout.write('' if value is None else 'v' + value)",
  ].join('\n');
  const run = spawnSync('/usr/bin/python3', ['-c', lookup, service, account], { env, timeout: 30_000 });
  if (run.status !== 0) throw new Error(`keychain lookup failed: ${run.stderr.toString()}`);
  const text = run.stdout.toString();
  return text === '' ? null : text.slice(1);
}
