import { createAuthorizationRenewals, type AuthorizationRenewals } from './authorizationRenewals';

describe('authorization renewals', () => {
  const marked = (renewals: AuthorizationRenewals) => ({ failed: renewals.failed('hubspot'), refused: renewals.refused('hubspot') });

  it.each([
    ['a successful renewal or connection clears both marks', 'markSucceeded', { failed: false, refused: false }],
    ['an accepted operation clears only the refusal', 'markAccepted', { failed: true, refused: false }],
    ['an account change clears both marks', 'clear', { failed: false, refused: false }],
  ] as const)('%s', (_case, member, after) => {
    const renewals = createAuthorizationRenewals();
    renewals.markFailed('hubspot');
    renewals.markRefused('hubspot');
    renewals.markRefused('lexware');
    expect(marked(renewals)).toEqual({ failed: true, refused: true });
    if (member === 'clear') renewals.clear();
    else renewals[member]('hubspot');
    expect(marked(renewals)).toEqual(after);
    expect(renewals.refused('lexware')).toBe(member !== 'clear');
  });

  it('tells its listeners of changes only', () => {
    const renewals = createAuthorizationRenewals();
    const listener = vi.fn();
    const remove = renewals.subscribe(listener);
    renewals.markAccepted('lexware');
    renewals.markSucceeded('lexware');
    renewals.clear();
    expect(listener).not.toHaveBeenCalled();
    renewals.markRefused('lexware');
    renewals.markRefused('lexware');
    renewals.markAccepted('lexware');
    expect(listener).toHaveBeenCalledTimes(2);
    remove();
    renewals.markFailed('lexware');
    expect(listener).toHaveBeenCalledTimes(2);
  });
});
