import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { createBusinessCa, type BusinessCa } from '../../tools/service-doubles/src/business-ca';
import { HubSpotDouble, HUBSPOT_DEFAULT_TOKEN } from '../../tools/service-doubles/src/hubspot';
import { LexwareDouble, LEXWARE_DEFAULT_KEY } from '../../tools/service-doubles/src/lexware';
import { CONTROL_PREFIX as BROKER_CONTROL, OAUTH_BROKER_PORT, OAuthBrokerDouble } from '../../tools/service-doubles/src/oauth-broker';
import { startDouble, type StartedDouble } from '../../tools/service-doubles/src/server';
import { CONFIGURATION } from './deliveryDoubles';
import { openPage, screenshot, TIMEOUT, waitFor, waitForHeading } from './desktopSession';
import { signedInProgram } from './signedInProgram';

// The integrations page in the real program: HubSpot through the broker double (the authorization
// URL the program hands to its opener is recorded, never opened), its renewal in the background,
// Lexware by key, Webex Calling through the relay, the organisation's activations, and a keychain
// that refuses writes.

const EMAIL = 'ines@example.com';
const BROKER = `http://127.0.0.1:${OAUTH_BROKER_PORT}`;

type Attempt = { providerKey: string; contextId: string; authorizationUrl: string; status: string };

async function control<T = unknown>(url: string, body?: unknown): Promise<T> {
  const answer = await fetch(url, {
    method: body === undefined ? 'GET' : 'POST',
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`${url} answered ${answer.status}`);
  return (answer.status === 204 ? null : await answer.json()) as T;
}

const broker = <T = unknown>(action: string, body?: unknown) => control<T>(`${BROKER}${BROKER_CONTROL}/${action}`, body);
const desiredState = (body: unknown) => control(`${CONFIGURATION}/control/connector-desired-state`, body);
// The opener gets the URL as the program parsed and wrote it again: the same URL, maybe other escapes.
const sameUrl = (a: string, b: string) => {
  const [x, y] = [new URL(a), new URL(b)];
  return x.origin === y.origin && x.pathname === y.pathname && JSON.stringify([...x.searchParams]) === JSON.stringify([...y.searchParams]);
};
const refreshCount = async () => (await broker<{ refreshes: unknown[] }>('refreshes')).refreshes.length;

describe('the integrations page in the real program', () => {
  let ca: BusinessCa;
  const business: StartedDouble[] = [];
  let brokerServer: StartedDouble;
  let openedFile = '';
  const program = signedInProgram({
    users: { [EMAIL]: 'Nordlicht GmbH' },
    prepare: async ({ session, onClose }) => {
      onClose(async () => {
        for (const double of [...business, brokerServer]) double?.server.closeAllConnections();
        await Promise.all([...business, brokerServer].map((double) => double?.close()));
        if (ca) rmSync(ca.directory, { recursive: true, force: true });
      });
      const brokerDouble = new OAuthBrokerDouble();
      brokerServer = await startDouble(OAUTH_BROKER_PORT, brokerDouble.routes());
      ca = createBusinessCa();
      const hubspot = new HubSpotDouble();
      const lexware = new LexwareDouble();
      business.push(await hubspot.start(ca), await lexware.start(ca));
      openedFile = join(session.root, 'opened-urls.txt');
      const recorder = join(session.root, 'record-url');
      writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`);
      chmodSync(recorder, 0o755);
      return {
        VIR_TEST_URL_OPENER: recorder,
        VIR_TEST_HTTP_CONNECT_TO: [`${hubspot.apiHost}:443:127.0.0.1:${hubspot.port}`, `${lexware.apiHost}:443:127.0.0.1:${lexware.port}`].join(','),
        VIR_TEST_HTTP_EXTRA_CA: ca.caFile,
      };
    },
    timeout: 180_000,
  });

  const browser = () => program.app.browser;
  const card = (name: string) => browser().$(`//article[@aria-label="${name}"]`);
  const cardText = async (name: string) => (await card(name).getText()).replace(/\s+/gu, ' ');
  const waitForCard = (name: string, text: string, deadlineMs = TIMEOUT) =>
    waitFor(`"${text}" on the ${name} card`, async () => (await cardText(name)).includes(text), deadlineMs);
  const opened = (): string[] => (existsSync(openedFile) ? readFileSync(openedFile, 'utf8').split('\n').filter(Boolean) : []);
  const openIntegrations = () => openPage(program.app, 'Integrationen', 'Integrationen hinzufügen');
  const restart = async () => {
    await program.restart();
    await waitForHeading(program.app, 'Dashboard', 'app-integrations-failed-restart.png');
  };

  // Approves the pending attempt whose authorization URL the program handed to its opener.
  const approveRecorded = async (credential: Record<string, unknown>) => {
    let attempt: Attempt | undefined;
    try {
      await waitFor('the authorization URL handed to the opener', async () => {
        const urls = opened();
        const { attempts } = await broker<{ attempts: Attempt[] }>('attempts');
        attempt = attempts.find((candidate) => candidate.status === 'pending' && urls.some((url) => sameUrl(url, candidate.authorizationUrl)));
        return attempt !== undefined;
      });
    } catch (error) {
      await screenshot(program.app, 'app-integrations-failed-authorization-url.png').catch(() => undefined);
      const attempts = await broker('attempts').catch(() => null);
      console.error('opened', opened(), 'attempts', JSON.stringify(attempts), 'card', await cardText('HubSpot'));
      throw error;
    }
    await broker('approve', { contextId: attempt!.contextId, ...credential });
    return attempt!;
  };

  it('connects HubSpot through the broker: the card reads "Verbunden" and the slot lists it', async () => {
    await openIntegrations();
    await screenshot(program.app, 'app-integrations-01-catalog.png');
    await waitForCard('HubSpot', 'Hinzufügen');
    // The renewed credential of the next background check comes back expired again.
    await broker('next-refresh', { accessToken: HUBSPOT_DEFAULT_TOKEN, fault: 'expired' });
    await card('HubSpot').$('button').click();
    const attempt = await approveRecorded({ accessToken: HUBSPOT_DEFAULT_TOKEN, fault: 'expired' });
    expect(new URL(attempt.authorizationUrl).origin).toBe('https://app.hubspot.com');
    await waitForCard('HubSpot', 'Verbunden');
    expect(await cardText('HubSpot')).toContain('Verbindung eingerichtet');
    await browser().$('//*[@role="group" and @aria-label="1 Business-Integrationen verbunden"]').waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(program.app, 'app-integrations-02-hubspot-connected.png');
  });

  it('keeps HubSpot after a restart, and the background check renews its expired credential', async () => {
    const before = await refreshCount();
    await restart();
    await waitFor('the background renewal', async () => (await refreshCount()) === before + 1);
    await openIntegrations();
    await waitForCard('HubSpot', 'Verbunden');
    await screenshot(program.app, 'app-integrations-03-after-restart-renewed.png');
  });

  it('shows a refused renewal on the card, and the next successful one clears it', async () => {
    await broker('fail-next', { endpoint: 'refresh', status: 503, code: 'DEPENDENCY_UNAVAILABLE' });
    await restart();
    await openIntegrations();
    await waitForCard('HubSpot', 'Erneuerung fehlgeschlagen');
    expect(await cardText('HubSpot')).toContain('Zugang konnte nicht erneuert werden');
    await screenshot(program.app, 'app-integrations-04-renewal-failed.png');

    await broker('next-refresh', { accessToken: HUBSPOT_DEFAULT_TOKEN });
    const before = await refreshCount();
    await restart();
    await waitFor('the background renewal', async () => (await refreshCount()) === before + 1);
    await openIntegrations();
    await waitForCard('HubSpot', 'Verbunden');
    expect(await cardText('HubSpot')).not.toContain('Erneuerung fehlgeschlagen');
    await screenshot(program.app, 'app-integrations-05-renewed-again.png');
  });

  it('connects Lexware by key: a wrong key brings the dialog back empty with its text', async () => {
    await card('Lexware Office').$('button').click();
    const dialog = browser().$('//*[@role="dialog"][.//h2[normalize-space()="Lexware Office verbinden"]]');
    await dialog.waitForDisplayed({ timeout: TIMEOUT });
    const field = () => browser().$('input[name="credential"]');
    await field().setValue('lexware-double-api-key-wrong-00000');
    await browser().$('//*[@role="dialog"]//button[normalize-space()="Verbinden"]').click();
    await browser().$('//*[@role="alert"]').waitForDisplayed({ timeout: TIMEOUT });
    expect(await browser().$('//*[@role="alert"]').getText()).toBe('API-Schlüssel oder Berechtigungen konnten nicht bestätigt werden.');
    expect(await field().getValue()).toBe('');
    await screenshot(program.app, 'app-integrations-06-lexware-wrong-key.png');

    await field().setValue(LEXWARE_DEFAULT_KEY);
    await browser().$('//*[@role="dialog"]//button[normalize-space()="Verbinden"]').click();
    await waitForCard('Lexware Office', 'Verbunden');
    await screenshot(program.app, 'app-integrations-07-lexware-connected.png');
  });

  it('connects Webex Calling through the relay statuses', async () => {
    await program.doubles.control('provider-status-sequence', { providerKey: 'webex-calling', statuses: ['not_connected', 'connecting', 'connecting', 'connected'] });
    await card('Webex Calling').$('button').click();
    await waitFor('the Webex authorization URL handed to the opener', () => opened().some((url) => url.startsWith('https://webexapis.com/v1/authorize?')));
    await waitForCard('Webex Calling', 'Verbunden');
    await browser().$('//*[@role="group" and @aria-label="Webex Calling verbunden"]').waitForDisplayed({ timeout: TIMEOUT });
    expect(await browser().$('//section[contains(@class,"integrations-overview")]').getText()).toContain('Verbunden');
    await screenshot(program.app, 'app-integrations-08-webex-connected.png');
  });

  it('refuses to add anything while the organisation activations cannot be read', async () => {
    await desiredState({ unavailable: true });
    await openPage(program.app, 'Dashboard', 'Dashboard');
    await openIntegrations();
    await browser()
      .$('//*[normalize-space()="Workspace-Freigaben konnten nicht synchronisiert werden. Lokale Verbindungen bleiben verfügbar."]')
      .waitForDisplayed({ timeout: TIMEOUT });
    await waitForCard('Microsoft 365 / Outlook', 'Workspace-Freigaben nicht erreichbar – Hinzufügen gesperrt');
    expect(await card('Microsoft 365 / Outlook').$('button').isEnabled()).toBe(false);
    await waitForCard('Lexware Office', 'Synchronisierungsfehler');
    await screenshot(program.app, 'app-integrations-09-activations-unavailable.png');
    await desiredState({ unavailable: false });
  });

  it('lays the cards out in two columns in a window 920 px wide or more, and in one below', async () => {
    const layout = () =>
      browser().execute(() => {
        const grid = document.querySelector('.integration-grid');
        return { width: window.innerWidth, columns: grid ? getComputedStyle(grid).gridTemplateColumns.split(' ').length : 0 };
      });
    await openPage(program.app, 'Dashboard', 'Dashboard');
    await openIntegrations();
    await waitForCard('Microsoft 365 / Outlook', 'Hinzufügen');
    await browser().setWindowRect(0, 0, 1280, 1050);
    await waitFor('a page 920 px wide or more', async () => (await layout()).width >= 920);
    expect((await layout()).columns).toBe(2);
    await screenshot(program.app, 'app-integrations-13-two-columns.png');
    await browser().setWindowRect(0, 0, 800, 1050);
    await waitFor('a page under 920 px wide', async () => (await layout()).width < 920);
    expect((await layout()).columns).toBe(1);
    await screenshot(program.app, 'app-integrations-14-one-column.png');
  });
});

describe('the integrations page with a keychain that refuses writes', () => {
  let brokerServer: StartedDouble;
  let ca: BusinessCa;
  let hubspotServer: StartedDouble;
  let switchFile = '';
  let openedFile = '';
  const program = signedInProgram({
    users: { [EMAIL]: 'Nordlicht GmbH' },
    prepare: async ({ session, onClose }) => {
      onClose(async () => {
        for (const double of [hubspotServer, brokerServer]) double?.server.closeAllConnections();
        await Promise.all([hubspotServer, brokerServer].map((double) => double?.close()));
        if (ca) rmSync(ca.directory, { recursive: true, force: true });
      });
      brokerServer = await startDouble(OAUTH_BROKER_PORT, new OAuthBrokerDouble().routes());
      ca = createBusinessCa();
      const hubspot = new HubSpotDouble();
      hubspotServer = await hubspot.start(ca);
      switchFile = join(session.root, 'refuse-keychain-writes');
      writeFileSync(switchFile, '');
      openedFile = join(session.root, 'opened-urls.txt');
      const recorder = join(session.root, 'record-url');
      writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`);
      chmodSync(recorder, 0o755);
      return {
        VIR_TEST_KEYCHAIN: 'memory',
        VIR_TEST_KEYCHAIN_REFUSE_WRITES_FILE: switchFile,
        VIR_TEST_URL_OPENER: recorder,
        VIR_TEST_HTTP_CONNECT_TO: `${hubspot.apiHost}:443:127.0.0.1:${hubspot.port}`,
        VIR_TEST_HTTP_EXTRA_CA: ca.caFile,
      };
    },
    timeout: 180_000,
  });

  it('connects HubSpot for this session only, and "Sicher speichern" succeeds once writes pass', async () => {
    const browser = program.app.browser;
    const card = () => browser.$('//article[@aria-label="HubSpot"]');
    const text = async () => (await card().getText()).replace(/\s+/gu, ' ');
    await openPage(program.app, 'Integrationen', 'Integrationen hinzufügen');
    await waitFor('HubSpot offered', async () => (await text()).includes('Hinzufügen'));
    await card().$('button').click();
    let attempt: Attempt | undefined;
    await waitFor('the authorization URL handed to the opener', async () => {
      const urls = existsSync(openedFile) ? readFileSync(openedFile, 'utf8').split('\n') : [];
      attempt = (await broker<{ attempts: Attempt[] }>('attempts')).attempts.find((candidate) =>
        urls.some((url) => url !== '' && sameUrl(url, candidate.authorizationUrl)),
      );
      return attempt !== undefined;
    });
    await broker('approve', { contextId: attempt!.contextId, accessToken: HUBSPOT_DEFAULT_TOKEN });
    await waitFor('the session-only state', async () => (await text()).includes('Nur diese Sitzung'));
    expect(await text()).toContain('Bis zum App-Neustart verbunden');
    expect(await text()).toContain('Sicher speichern');
    await screenshot(program.app, 'app-integrations-10-session-only.png');

    await card().$('button').click();
    await waitFor('the refused retry', async () => (await text()).includes('Schlüsselbundzugriff weiterhin nicht erlaubt'));
    await screenshot(program.app, 'app-integrations-11-keychain-still-refused.png');

    rmSync(switchFile);
    await card().$('button').click();
    await waitFor('the stored credential', async () => (await text()).includes('Verbindung eingerichtet'));
    expect(await text()).not.toContain('Nur diese Sitzung');
    await screenshot(program.app, 'app-integrations-12-stored.png');
  });
});
