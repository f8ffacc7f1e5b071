import { describe, expect, it } from 'vitest';
import { HUBSPOT_DEFAULT_TOKEN } from '../../tools/service-doubles/src/hubspot';
import { invoke } from './appDriver';
import {
  acknowledgeOAuthAttempt,
  approvedOAuthHandoff,
  BUSINESS_VAULT_SERVICE,
  refreshedOAuthHandoff,
  startBusinessDoubles,
  type BusinessDoubles,
} from './businessDoubles';
import { heading, keychainSecret, screenshot, signIn, TIMEOUT, waitForHeading } from './desktopSession';
import { signedInProgram } from './signedInProgram';

// The business OAuth hand-off in the real program: the device's context, the broker double's sealed
// credential opened natively, HubSpot's field discovery, the credential in the real keychain, its
// renewal through the broker, a restart, and a sign-in to another tenant that forgets all of it.

const EMAIL = 'dana@example.com';
const OTHER_TENANT_EMAIL = 'emil@example.com';
const RENEWED_TOKEN = 'hubspot-e2e-renewed-access-token';

type StoredCredential = { version: number; kind: string; providerKey: string; accessToken: string; refreshToken: string; brokerPublicKey: string };

// Starting the doubles, the program and signing in, also on a loaded machine.
const SETUP_TIMEOUT = 240_000;

describe('the business OAuth hand-off in the real program', () => {
  let business: BusinessDoubles;
  const program = signedInProgram({
    users: { [EMAIL]: 'Nordlicht GmbH', [OTHER_TENANT_EMAIL]: 'Südwind AG' },
    prepare: async ({ onClose }) => {
      business = await startBusinessDoubles();
      onClose(() => business.close());
      return business.env;
    },
    timeout: SETUP_TIMEOUT,
  });

  const mainInvoke = (command: string, args: object = {}) => invoke(program.app.browser, command, args);
  const storedCredential = (): StoredCredential | null => {
    const text = keychainSecret(program.session.env, BUSINESS_VAULT_SERVICE, 'hubspot');
    return text === null ? null : (JSON.parse(text) as StoredCredential);
  };
  const lookupContact = async () => {
    const scope = await mainInvoke('get_business_operation_scope');
    return mainInvoke('execute_business_connector_operation', {
      input: {
        providerKey: 'hubspot',
        operationId: 'lookup-contact',
        body: { filterGroups: [{ filters: [{ propertyName: 'phone', operator: 'EQ', value: '301234567' }] }], properties: ['phone'], limit: 3 },
        query: null,
        expectedAccountScope: scope.ok ? scope.value : null,
      },
    });
  };
  const bearerOfLastRequest = async () => {
    const [last] = (await business.requests('hubspot')).slice(-1);
    return last?.headers.find(([name]) => name.toLowerCase() === 'authorization')?.[1];
  };

  it('completes a HubSpot hand-off into the keychain with HubSpot\'s discovery', async () => {
    const handoff = await approvedOAuthHandoff(mainInvoke, business, 'hubspot', { accessToken: HUBSPOT_DEFAULT_TOKEN });
    expect(new URL(handoff.authorizationUrl).origin).toBe('https://app.hubspot.com');
    const completed = await mainInvoke('complete_business_oauth', {
      providerKey: 'hubspot',
      brokerPublicKey: handoff.brokerPublicKey,
      envelope: handoff.envelope,
    });
    expect(completed).toMatchObject({ ok: true, value: { providerKey: 'hubspot', connected: true, credentialPersistence: 'system_vault' } });
    const payload = (completed as { value: { discoveryPayload: { operations: Array<{ operationId: string; payload: unknown }> } } }).value
      .discoveryPayload;
    expect(payload.operations.map((operation) => operation.operationId)).toEqual(['discover-contact-properties', 'discover-company-properties']);
    expect(JSON.stringify(payload.operations[0]!.payload)).toContain('"mobilephone"');
    expect(await acknowledgeOAuthAttempt('hubspot', handoff.contextId)).toBe(204);

    const stored = storedCredential();
    expect(stored).toMatchObject({ version: 1, kind: 'oauth2', providerKey: 'hubspot', accessToken: HUBSPOT_DEFAULT_TOKEN, brokerPublicKey: handoff.brokerPublicKey });
    expect(await mainInvoke('business_connector_status', { providerKey: 'hubspot' })).toEqual({ ok: true, value: { providerKey: 'hubspot', connected: true } });
    // The same envelope again finds no context: it was used up.
    expect(
      await mainInvoke('complete_business_oauth', { providerKey: 'hubspot', brokerPublicKey: handoff.brokerPublicKey, envelope: handoff.envelope }),
    ).toEqual({ ok: false, error: 'BUSINESS_OAUTH_CONTEXT_MISSING' });
    expect(storedCredential()).toEqual(stored);
  });

  it('refuses a hand-off sealed by a key other than the broker\'s and keeps the stored credential', async () => {
    const before = storedCredential();
    const handoff = await approvedOAuthHandoff(mainInvoke, business, 'hubspot', { fault: 'foreign-sender', accessToken: 'never-stored' });
    expect(
      await mainInvoke('complete_business_oauth', { providerKey: 'hubspot', brokerPublicKey: handoff.brokerPublicKey, envelope: handoff.envelope }),
    ).toEqual({ ok: false, error: 'BUSINESS_OAUTH_ENVELOPE_INVALID' });
    expect(storedCredential()).toEqual(before);
  });

  it('renews the access token through the broker and sends the new one', async () => {
    await business.control('hubspot', 'credentials', { token: RENEWED_TOKEN });
    await business.brokerControl('next-refresh', { accessToken: RENEWED_TOKEN });
    const oldRefreshToken = storedCredential()!.refreshToken;
    const renewal = await refreshedOAuthHandoff(mainInvoke, 'hubspot');
    expect(renewal.status).toBe(200);
    const [refresh] = (await business.brokerControl<{ refreshes: Array<{ plaintext: { refreshToken: string } }> }>('refreshes')).refreshes;
    // The broker opened the device's sealed refresh request and found the stored refresh token in it.
    expect(refresh!.plaintext.refreshToken).toBe(oldRefreshToken);
    expect(
      await mainInvoke('complete_business_oauth', { providerKey: 'hubspot', brokerPublicKey: renewal.brokerPublicKey, envelope: renewal.envelope }),
    ).toMatchObject({ ok: true, value: { credentialPersistence: 'system_vault' } });
    expect(storedCredential()!.accessToken).toBe(RENEWED_TOKEN);
    expect((await lookupContact()).ok).toBe(true);
    expect(await bearerOfLastRequest()).toBe(`Bearer ${RENEWED_TOKEN}`);
  });

  it('keeps the connection over a restart', async () => {
    await program.restart();
    await waitForHeading(program.app, 'Dashboard', 'oauth-failed-restore.png');
    expect(await mainInvoke('business_connector_status', { providerKey: 'hubspot' })).toEqual({ ok: true, value: { providerKey: 'hubspot', connected: true } });
    expect(await mainInvoke('hydrate_business_connector', { providerKey: 'hubspot' })).toMatchObject({
      ok: true,
      value: { connected: true, refreshRequired: false, reauthorizationRequired: false },
    });
    expect((await lookupContact()).ok).toBe(true);
    expect(await bearerOfLastRequest()).toBe(`Bearer ${RENEWED_TOKEN}`);
    await screenshot(program.app, 'oauth-01-after-restart.png');
  });

  it('forgets pending contexts and the vault when a user of another tenant signs in', async () => {
    // An attempt the first account started and the broker approved, not completed yet.
    const pending = await approvedOAuthHandoff(mainInvoke, business, 'hubspot', { accessToken: HUBSPOT_DEFAULT_TOKEN });
    await program.app.browser.$('button=Abmelden').click();
    await heading(program.app.browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
    await signIn(program.app, OTHER_TENANT_EMAIL);
    expect(storedCredential()).toBeNull();
    expect(await mainInvoke('business_connector_status', { providerKey: 'hubspot' })).toEqual({ ok: true, value: { providerKey: 'hubspot', connected: false } });
    expect(
      await mainInvoke('complete_business_oauth', { providerKey: 'hubspot', brokerPublicKey: pending.brokerPublicKey, envelope: pending.envelope }),
    ).toEqual({ ok: false, error: 'BUSINESS_OAUTH_CONTEXT_MISSING' });
    expect(storedCredential()).toBeNull();
    await screenshot(program.app, 'oauth-02-other-tenant.png');
  });
});
