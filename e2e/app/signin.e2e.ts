import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { IDENTITY_PORT, IdentityDouble } from '../../tools/service-doubles/src/identity';
import { startDouble, type StartedDouble } from '../../tools/service-doubles/src/server';
import { invoke, startApp, type AppSession } from './appDriver';
import {
  heading,
  refreshTokenStored,
  screenshot,
  secretServicePid,
  signIn,
  startDesktopSession,
  stopDesktopSession,
  TIMEOUT,
  waitFor,
  waitForHeading,
  type DesktopSession,
} from './desktopSession';

// Sign-in of the real program against the identity double; the refresh token lives in a real
// gnome-keyring on the suite's own bus, so it survives a restart of the program.

const EMAIL = 'anna@example.com';

describe('sign-in in the real program', () => {
  let session: DesktopSession;
  let double: StartedDouble;
  let app: AppSession | undefined;
  const identity = new IdentityDouble();

  beforeAll(async () => {
    session = await startDesktopSession();
    identity.addUser(EMAIL, 'Nordlicht GmbH');
    // The test build talks to the identity service on this fixed loopback port.
    double = await startDouble(IDENTITY_PORT, identity.routes());
  });

  afterAll(async () => {
    await app?.close();
    await double?.close();
    await stopDesktopSession(session);
  });

  async function restart(): Promise<AppSession> {
    await app?.close();
    app = undefined;
    app = await startApp({ env: session.env });
    return app;
  }

  it('signs in with the e-mailed code and shows the dashboard', async () => {
    const { browser } = await restart();
    await signIn(app!, EMAIL, { form: 'app-01-sign-in.png', code: 'app-02-sign-in-code.png' });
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

  it('starts within seconds while the keychain does not answer, and restores the session once it does', async () => {
    // The daemon stopped: its name stays on the bus and its socket open, but nothing answers, as
    // with a hung keychain. D-Bus alone would wait 25 s for each of an operation's calls.
    const keyring = secretServicePid(session.env);
    process.kill(keyring, 'SIGSTOP');
    try {
      const begun = Date.now();
      const { browser } = await restart();
      // The keychain's own failure, not the page's time-out for the restore (which says the service
      // cannot be reached).
      await waitFor(
        'the keychain failure',
        async () => (await browser.execute(() => document.body.innerText)).includes('Anmeldeschlüsselbund ist nicht verfügbar'),
        15_000,
      ).catch(async (error: unknown) => {
        console.error(`after ${Date.now() - begun} ms the page shows: ${await browser.execute(() => document.body.innerText)}`);
        throw error;
      });
      const shownAfter = Date.now() - begun;
      await screenshot(app!, 'app-04-keychain-unavailable.png');
      // A command of the main thread that needs a key answers too, with its error.
      const asked = Date.now();
      const listed = await invoke(browser, 'list_call_journal', { filter: {} });
      const answeredAfter = Date.now() - asked;
      expect(listed.ok).toBe(false);
      expect(shownAfter, 'ms from the start to the keychain failure').toBeLessThan(12_000);
      expect(answeredAfter, 'ms until the journal answered').toBeLessThan(12_000);
    } finally {
      process.kill(keyring, 'SIGCONT');
    }
    await app!.browser.$('button=Erneut versuchen').click();
    await waitForHeading(app!, 'Dashboard', 'app-04-failed-retry.png');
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
