import { createAuthorizationRenewals } from './authorizationRenewals';
import type { BusinessConnectorSnapshot } from './businessConnectorRuntime';
import { connectorCatalog } from './connectorCatalog';
import { BusinessOAuthApiError, BusinessOAuthNativeError } from './providerErrors';
import { createBusinessAuthorizationCheck, type BusinessAuthorizationCheckPorts } from './refreshDueBusinessAuthorizations';
import { BROKER_KEY, CONTEXT_ID, DEVICE_KEY, envelope, TOKEN_A, TOKEN_B } from './testing/providerFixtures';
import { testSession } from '../session/testing/sessionFixtures';

const snapshot = (providerKey: string, connected = true): BusinessConnectorSnapshot => ({ providerKey, displayName: providerKey, connected, widgets: [] });

function harness({ due, snapshots, broker }: { due: string[]; snapshots: BusinessConnectorSnapshot[]; broker?: (key: string, token: string) => Promise<unknown> }) {
  const log: string[] = [];
  const renewals = createAuthorizationRenewals();
  const ports: BusinessAuthorizationCheckPorts = {
    runtime: {
      refresh: async () => {
        log.push('hydrate');
        return snapshots;
      },
      requiresAuthorizationRefresh: (key) => due.includes(key),
      acceptOAuthConnection: (key, _payload, persistence) => {
        log.push(`accept ${key} ${persistence}`);
        return snapshot(key);
      },
    },
    broker: () => ({
      refresh: async (key, token, request) => {
        log.push(`broker ${key} ${token.slice(0, 1)}`);
        expect(request).toEqual({ contextId: CONTEXT_ID, devicePublicKey: DEVICE_KEY, refreshCredential: envelope('refresh-request') });
        if (broker) await broker(key, token);
        return { specVersion: '1.0', providerKey: key, contextId: CONTEXT_ID, credentialEnvelope: envelope() };
      },
    }),
    native: {
      prepareRefresh: async (key) => {
        log.push(`prepare ${key}`);
        return { contextId: CONTEXT_ID, devicePublicKey: DEVICE_KEY, refreshCredential: envelope('refresh-request'), brokerPublicKey: BROKER_KEY };
      },
      complete: async (key, sealed, brokerKey) => {
        log.push(`complete ${key} ${brokerKey === BROKER_KEY && sealed.purpose === 'credential-handoff'}`);
        return { providerKey: key, connected: true, discoveryPayload: null, credentialPersistence: 'system_vault' };
      },
    },
    catalog: () => connectorCatalog.entries(),
    renewals,
  };
  return { check: createBusinessAuthorizationCheck(ports), log, renewals };
}

describe('the background business authorization check', () => {
  it('renews the due connected providers in catalog order, skipping the others', async () => {
    const { check, log } = harness({
      due: ['microsoft-365', 'hubspot', 'lexware'],
      snapshots: [snapshot('microsoft-365'), snapshot('lexware', false), snapshot('superchat'), snapshot('hubspot')],
    });
    await check({ session: testSession(TOKEN_A), refreshSession: vi.fn() });
    expect(log).toEqual([
      'hydrate',
      'prepare hubspot',
      'broker hubspot a',
      'complete hubspot true',
      'accept hubspot system_vault',
      'prepare microsoft-365',
      'broker microsoft-365 a',
      'complete microsoft-365 true',
      'accept microsoft-365 system_vault',
    ]);
  });

  it('ends at the first failure, marks that provider, and the second waits for the next check', async () => {
    const failure = new BusinessOAuthNativeError('BUSINESS_OAUTH_REFRESH_CREDENTIAL_MISSING');
    let failFirst = true;
    const { check, log, renewals } = harness({
      due: ['hubspot', 'microsoft-365'],
      snapshots: [snapshot('hubspot'), snapshot('microsoft-365')],
      broker: async () => {
        if (failFirst) throw failure;
      },
    });
    await expect(check({ session: testSession(TOKEN_A), refreshSession: vi.fn() })).rejects.toBe(failure);
    expect(log).toEqual(['hydrate', 'prepare hubspot', 'broker hubspot a']);
    expect([renewals.failed('hubspot'), renewals.failed('microsoft-365')]).toEqual([true, false]);

    failFirst = false;
    log.length = 0;
    await check({ session: testSession(TOKEN_A), refreshSession: vi.fn() });
    expect(log.filter((line) => line.startsWith('accept'))).toEqual(['accept hubspot system_vault', 'accept microsoft-365 system_vault']);
    expect(renewals.failed('hubspot')).toBe(false);
  });

  it('renews an expired session once per provider, and each provider starts with the check token', async () => {
    const { check, log } = harness({
      due: ['hubspot', 'microsoft-365'],
      snapshots: [snapshot('hubspot'), snapshot('microsoft-365')],
      broker: async (_key, token) => {
        if (token === TOKEN_A) throw new BusinessOAuthApiError('AUTH_INVALID');
      },
    });
    const refreshSession = vi.fn(async () => testSession(TOKEN_B));
    await check({ session: testSession(TOKEN_A), refreshSession });
    expect(log.filter((line) => line.startsWith('broker'))).toEqual(['broker hubspot a', 'broker hubspot b', 'broker microsoft-365 a', 'broker microsoft-365 b']);
    expect(refreshSession).toHaveBeenCalledTimes(2);
  });

  it("fails with the broker's error when the renewal signs the user out", async () => {
    const refusal = new BusinessOAuthApiError('AUTH_REVOKED');
    const { check, renewals } = harness({ due: ['hubspot'], snapshots: [snapshot('hubspot')], broker: () => Promise.reject(refusal) });
    await expect(check({ session: testSession(TOKEN_A), refreshSession: async () => null })).rejects.toBe(refusal);
    expect(renewals.failed('hubspot')).toBe(true);
  });
});
