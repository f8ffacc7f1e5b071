import type { BusinessOAuthHandoffResponse } from '@rir-cti/contracts/businessOAuth';
import { BusinessOAuthApiError, ProviderAuthorizationTimeoutError, ProviderConnectionApiError } from '../../../shared/provider-connections/providerErrors';
import { BROKER_KEY, CONTEXT_ID, DEVICE_KEY, envelope, sessionAccess, TOKEN_A, TOKEN_B } from '../../../shared/provider-connections/testing/providerFixtures';
import { BUSINESS_OAUTH_POLL_ATTEMPTS, connectBusinessOAuth, connectTelephony, type BusinessOAuthConnectPorts } from './connectFlows';

const AUTHORIZATION_URL = 'https://app.hubspot.com/oauth/authorize?client_id=c';
const pending: BusinessOAuthHandoffResponse = { specVersion: '1.0', providerKey: 'hubspot', contextId: CONTEXT_ID, status: 'pending' };
const ready: BusinessOAuthHandoffResponse = { ...pending, status: 'ready', credentialEnvelope: envelope() };

function harness(options: { polls?: (BusinessOAuthHandoffResponse | Error)[]; start?: (token: string) => Promise<void>; renewals?: (string | null)[]; acknowledge?: () => Promise<void> } = {}) {
  const log: string[] = [];
  const polls = options.polls ?? [ready];
  const { access, refresh } = sessionAccess(options.renewals ?? [TOKEN_B]);
  const ports: BusinessOAuthConnectPorts = {
    session: access,
    native: {
      prepare: async (key) => {
        log.push(`prepare ${key}`);
        return { contextId: CONTEXT_ID, devicePublicKey: DEVICE_KEY };
      },
      complete: async (key, sealed, brokerKey) => {
        log.push(`complete ${key} ${sealed.contextId === CONTEXT_ID} ${brokerKey === BROKER_KEY}`);
        return { providerKey: key, connected: true, discoveryPayload: { operations: [] }, credentialPersistence: 'process_memory' };
      },
    },
    broker: {
      start: async (key, token, request) => {
        log.push(`start ${token.slice(0, 1)} ${request.devicePublicKey === DEVICE_KEY}`);
        await options.start?.(token);
        return { specVersion: '1.0', providerKey: key, contextId: CONTEXT_ID, authorizationUrl: AUTHORIZATION_URL, brokerPublicKey: BROKER_KEY };
      },
      handoff: async (_key, _context, token) => {
        log.push(`poll ${token.slice(0, 1)}`);
        const next = polls.length > 1 ? polls.shift() : polls[0];
        if (next instanceof Error) throw next;
        return next ?? pending;
      },
      acknowledge: async (_key, _context, token) => {
        log.push(`acknowledge ${token.slice(0, 1)}`);
        await options.acknowledge?.();
      },
    },
    setupPort: {
      openBusinessOAuthAuthorization: async (url, origins) => {
        log.push(`open ${url === AUTHORIZATION_URL} ${origins.join(',')}`);
      },
    },
    runtime: {
      acceptOAuthConnection: (key, _payload, persistence) => {
        log.push(`accept ${key} ${persistence}`);
        return { providerKey: key, displayName: key, connected: true, widgets: [] };
      },
    },
    pause: async () => undefined,
  };
  const awaiting = vi.fn(() => log.push('awaiting'));
  const run = () => connectBusinessOAuth(ports, 'hubspot', ['https://app.hubspot.com'], awaiting);
  return { run, log, refresh };
}

describe('the business OAuth connect', () => {
  it('prepares, starts, opens, waits, completes with the start key, accepts and acknowledges', async () => {
    const { run, log } = harness({ polls: [pending, ready] });
    await expect(run()).resolves.toMatchObject({ providerKey: 'hubspot', connected: true });
    await Promise.resolve();
    expect(log).toEqual([
      'prepare hubspot',
      'start a true',
      'open true https://app.hubspot.com',
      'awaiting',
      'poll a',
      'poll a',
      'complete hubspot true true',
      'accept hubspot process_memory',
      'acknowledge a',
    ]);
  });

  it('completes on "ready" at the 300th poll, and 300 "pending" end with an authorization timeout', async () => {
    const late = harness({ polls: [...Array.from({ length: BUSINESS_OAUTH_POLL_ATTEMPTS - 1 }, () => pending), ready] });
    await expect(late.run()).resolves.toMatchObject({ connected: true });
    expect(late.log.filter((line) => line.startsWith('poll'))).toHaveLength(300);

    const never = harness({ polls: [pending] });
    await expect(never.run()).rejects.toBeInstanceOf(ProviderAuthorizationTimeoutError);
    expect(never.log.filter((line) => line.startsWith('poll'))).toHaveLength(300);
    expect(never.log).not.toContain('complete hubspot true true');
  });

  it('renews a revoked session once at the start; a renewal that signs out ends the flow with AUTH_INVALID', async () => {
    const revokedOnce = harness({ start: async (token) => (token === TOKEN_A ? Promise.reject(new BusinessOAuthApiError('AUTH_REVOKED')) : undefined) });
    await revokedOnce.run();
    expect(revokedOnce.log.filter((line) => line.startsWith('start') || line.startsWith('poll'))).toEqual(['start a true', 'start b true', 'poll b']);

    const signedOut = harness({ renewals: [null], start: () => Promise.reject(new BusinessOAuthApiError('AUTH_REVOKED')) });
    const failure = await signedOut.run().catch((error: unknown) => error);
    expect(failure).toEqual(new ProviderConnectionApiError('AUTH_INVALID'));
    expect(signedOut.log).not.toContain('awaiting');
  });

  it('renews a token that expires during the poll and goes on with it', async () => {
    const { run, log, refresh } = harness({ polls: [pending, new BusinessOAuthApiError('AUTH_INVALID'), ready] });
    await run();
    expect(log.filter((line) => line.startsWith('poll'))).toEqual(['poll a', 'poll a', 'poll b']);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it('ends at once with a failed poll, and a failing acknowledgement changes nothing', async () => {
    const failing = harness({ polls: [new BusinessOAuthApiError('NOT_FOUND')] });
    await expect(failing.run()).rejects.toMatchObject({ code: 'NOT_FOUND' });
    expect(failing.log.filter((line) => line.startsWith('poll'))).toHaveLength(1);

    const unacknowledged = harness({ acknowledge: () => Promise.reject(new BusinessOAuthApiError('NETWORK_ERROR')) });
    await expect(unacknowledged.run()).resolves.toMatchObject({ connected: true });
  });
});

describe('the telephony connect', () => {
  it('starts at the relay with the session retry, opens the page and waits for the connection', async () => {
    const log: string[] = [];
    const { access } = sessionAccess([TOKEN_B]);
    const answers = ['connecting', 'connected'] as const;
    let index = 0;
    await connectTelephony(
      {
        session: access,
        relay: {
          start: async (key, token) => {
            log.push(`start ${token.slice(0, 1)}`);
            if (token === TOKEN_A) throw new ProviderConnectionApiError('AUTH_INVALID');
            return { specVersion: '1.0', providerKey: key, authorizationUrl: 'https://webexapis.com/v1/authorize' };
          },
          status: async (key, token) => {
            log.push(`status ${token.slice(0, 1)}`);
            return { specVersion: '1.0', providerKey: key, status: answers[index++] ?? 'connected' };
          },
        },
        setupPort: { openOAuthAuthorization: async () => void log.push('open') },
        pause: async () => undefined,
      },
      'webex-calling',
      () => log.push('awaiting'),
    );
    expect(log).toEqual(['start a', 'start b', 'open', 'awaiting', 'status b', 'status b']);
  });
});
