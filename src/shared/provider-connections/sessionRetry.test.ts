import { BusinessOAuthApiError, ConnectorConfigurationApiError, ProviderConnectionApiError } from './providerErrors';
import { withSessionRefresh } from './sessionRetry';
import { sessionAccess, TOKEN_A, TOKEN_B } from './testing/providerFixtures';

describe('the session retry', () => {
  it.each([
    ['the broker', new BusinessOAuthApiError('AUTH_REVOKED')],
    ['the relay', new ProviderConnectionApiError('AUTH_INVALID')],
    ['the configuration service', new ConnectorConfigurationApiError('AUTH_INVALID')],
  ])('renews once when %s refuses the token, and returns the token that succeeded', async (_case, refusal) => {
    const { access, refresh } = sessionAccess([TOKEN_B]);
    const operation = vi.fn(async (token: string) => {
      if (token === TOKEN_A) throw refusal;
      return 'done';
    });
    await expect(withSessionRefresh(access, operation)).resolves.toEqual({ result: 'done', accessToken: TOKEN_B });
    expect(operation.mock.calls.map(([token]) => token)).toEqual([TOKEN_A, TOKEN_B]);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['no session', { first: null, renewals: [] }, 'AUTH_INVALID', 0],
    ['a renewal that signs the user out', { first: TOKEN_A, renewals: [null] }, 'AUTH_INVALID', 1],
    ['a renewal that fails', { first: TOKEN_A, renewals: [new Error('identity down')] }, 'NETWORK_ERROR', 1],
  ])('fails with %s as the relay error %s', async (_case, { first, renewals }, code, calls) => {
    const { access } = sessionAccess(renewals, first);
    const operation = vi.fn(() => Promise.reject(new BusinessOAuthApiError('AUTH_INVALID')));
    const failure = await withSessionRefresh(access, operation).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ProviderConnectionApiError);
    expect(failure).toMatchObject({ code });
    expect(operation).toHaveBeenCalledTimes(calls);
  });

  it('passes other failures and a second refusal on unchanged, renewing at most once', async () => {
    const { access, refresh } = sessionAccess([TOKEN_B, 'c'.repeat(43)]);
    const limited = new BusinessOAuthApiError('RATE_LIMITED');
    await expect(withSessionRefresh(access, () => Promise.reject(limited))).rejects.toBe(limited);
    const second = new ProviderConnectionApiError('AUTH_REVOKED');
    await expect(withSessionRefresh(access, () => Promise.reject(second))).rejects.toBe(second);
    expect(refresh).toHaveBeenCalledTimes(1);
  });
});
