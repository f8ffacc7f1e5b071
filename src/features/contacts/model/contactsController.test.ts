// @vitest-environment node
import type { ContactSearchSourceResult } from '../../../shared/contacts/contactSearch';
import { deferred, settled } from '@rir-cti/contracts/testing/deferred';
import type { ContactCallTarget, ContactCalling } from '../api/contactCalling';
import { canCall, ContactsController } from './contactsController';

const WEBEX: ContactCallTarget = { providerKey: 'webex-calling', displayName: 'Webex Calling' };
const OTHER: ContactCallTarget = { providerKey: 'other-phone', displayName: 'Andere Anlage' };
const THIRD: ContactCallTarget = { providerKey: 'third-phone', displayName: 'Dritte Anlage' };
const LOCAL: ContactSearchSourceResult = { sourceId: 'local-book', displayName: 'Lokales Telefonbuch', status: 'ready', projection: { results: [], truncated: false } };

function controllerWith(options: { search?: (query: string) => Promise<ContactSearchSourceResult[]>; targets?: ContactCalling['targets']; dial?: ContactCalling['dial'] } = {}) {
  const search = { search: vi.fn(options.search ?? (() => Promise.resolve([LOCAL]))) };
  const calling = {
    targets: vi.fn<ContactCalling['targets']>(options.targets ?? (() => Promise.resolve([WEBEX]))),
    dial: vi.fn<ContactCalling['dial']>(options.dial ?? (() => Promise.resolve())),
  };
  const controller = new ContactsController(search, calling);
  const detach = controller.attach();
  return { controller, search, calling, detach };
}

describe('contacts controller', () => {
  it.each(['a', '  a ', 'Anna\u0007', 'Anna\u200b'])('refuses the query %j without a search', (query) => {
    const { controller, search } = controllerWith();
    controller.search(query);
    expect(controller.getState().search).toEqual({ status: 'invalid' });
    expect(search.search).not.toHaveBeenCalled();
  });

  it('searches the trimmed query once while it runs, forgetting the last call', async () => {
    const answer = deferred<ContactSearchSourceResult[]>();
    const { controller, search } = controllerWith({ search: () => answer.promise });
    controller.checkTargets('token-1');
    await settled();
    controller.call('+4930123456');
    await settled();
    expect(controller.getState().callState).toBe('sent');
    controller.search('  Anna ');
    controller.search('Berta');
    expect(controller.getState()).toMatchObject({ search: { status: 'searching' }, callState: 'idle' });
    expect(search.search.mock.calls).toEqual([['Anna']]);
    answer.resolve([LOCAL]);
    await settled();
    expect(controller.getState().search).toEqual({ status: 'ready', sources: [LOCAL] });
    controller.search('Berta');
    expect(search.search).toHaveBeenCalledTimes(2);
  });

  it('drops answers that arrive after the page left', async () => {
    const answer = deferred<ContactSearchSourceResult[]>();
    const targets = deferred<ContactCallTarget[]>();
    const { controller, detach } = controllerWith({ search: () => answer.promise, targets: () => targets.promise });
    controller.checkTargets('token-1');
    controller.search('Anna');
    detach();
    answer.reject(new Error('NETWORK_ERROR'));
    targets.resolve([WEBEX]);
    await settled();
    expect(controller.getState()).toMatchObject({ search: { status: 'searching' }, calling: { status: 'loading' } });
  });

  it.each([
    ['still offered', [OTHER, WEBEX], 'other-phone'],
    ['gone, one other left', [WEBEX], 'webex-calling'],
    ['gone, two others left', [WEBEX, THIRD], ''],
  ])('after a new check with the chosen system %s, selects %j', async (_case, next, selected) => {
    let answer = [WEBEX, OTHER];
    const { controller } = controllerWith({ targets: () => Promise.resolve(answer) });
    controller.checkTargets('token-1');
    await settled();
    expect(controller.getState().selectedProvider).toBe('');
    controller.select('other-phone');
    answer = next;
    controller.checkTargets('token-2');
    expect(controller.getState()).toMatchObject({ calling: { status: 'loading' }, checkedFor: 'token-2' });
    await settled();
    expect(controller.getState().selectedProvider).toBe(selected);
  });

  it('keeps only the newest check, and checks the same token again on request', async () => {
    const first = deferred<ContactCallTarget[]>();
    const targets = vi.fn<ContactCalling['targets']>().mockReturnValueOnce(first.promise).mockRejectedValueOnce(new Error('NETWORK_ERROR')).mockResolvedValue([OTHER]);
    const { controller, calling } = controllerWith({ targets });
    controller.checkTargets('token-1');
    controller.checkTargets('token-2');
    first.resolve([WEBEX]);
    await settled();
    expect(controller.getState().calling).toEqual({ status: 'unavailable' });
    controller.recheckTargets();
    await settled();
    expect(controller.getState()).toMatchObject({ calling: { status: 'ready', targets: [OTHER] }, selectedProvider: 'other-phone' });
    expect(calling.targets.mock.calls).toEqual([['token-1'], ['token-2'], ['token-2']]);
  });

  it('dials once per hand-over with the token and chosen system, and says how it ended', async () => {
    const call = deferred<void>();
    const { controller, calling } = controllerWith({ targets: () => Promise.resolve([WEBEX, OTHER]), dial: vi.fn().mockReturnValueOnce(call.promise).mockRejectedValue(new Error('TELEPHONY_UNAVAILABLE')) });
    controller.checkTargets('token-1');
    await settled();
    controller.call('+4930111111');
    expect(calling.dial).not.toHaveBeenCalled();
    controller.select('other-phone');
    expect(canCall(controller.getState())).toBe(true);
    controller.call('+4930111111');
    controller.call('+4930222222');
    expect(controller.getState().callState).toBe('pending');
    expect(canCall(controller.getState())).toBe(false);
    call.resolve();
    await settled();
    expect(controller.getState().callState).toBe('sent');
    controller.call('+4930333333');
    await settled();
    expect(controller.getState().callState).toBe('error');
    expect(calling.dial.mock.calls.map(([input]) => input)).toEqual([
      { accessToken: 'token-1', providerKey: 'other-phone', phoneNumber: '+4930111111' },
      { accessToken: 'token-1', providerKey: 'other-phone', phoneNumber: '+4930333333' },
    ]);
  });

  it('does not dial through a chosen system that a new check no longer offers', async () => {
    let answer = [WEBEX, OTHER];
    const { controller, calling } = controllerWith({ targets: () => Promise.resolve(answer) });
    controller.checkTargets('token-1');
    await settled();
    controller.select('other-phone');
    answer = [];
    controller.checkTargets('token-1');
    await settled();
    controller.select('other-phone');
    controller.call('+4930111111');
    expect(calling.dial).not.toHaveBeenCalled();
  });
});
