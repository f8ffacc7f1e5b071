import { deferred } from '@rir-cti/contracts/testing/deferred';
import type { BusinessConnectorNativePort } from './nativePort';
import { connectedHydration, remoteAdapter, withoutMember } from './testing/businessConnectorFakes';
import { ACCOUNT_CHANGED, COMPANY, NAME, NOTE, operations, refuse, setup } from './testing/runtimeHarness';
import { WIDGET_RECOVERY_INTERVAL_MILLISECONDS, type BusinessConnectorSnapshot } from './businessConnections';

type Runtime = ReturnType<typeof setup>['runtime'];

describe('snapshots', () => {
  it('start with one disconnected snapshot per adapter in registry order, and every change is a new list', async () => {
    const h = setup();
    expect(h.runtime.getSnapshot()).toEqual([
      { providerKey: 'alpha', displayName: 'Anbieter alpha', connected: false, widgets: [] },
      { providerKey: 'beta', displayName: 'Anbieter beta', connected: false, widgets: [] },
    ]);
    expect(h.published).toEqual([h.runtime.getSnapshot()]);

    await h.runtime.ensureReady();
    h.runtime.acceptOAuthConnection('beta', null);
    expect(new Set(h.published).size).toBe(3);

    const late: (readonly BusinessConnectorSnapshot[])[] = [];
    const remove = h.runtime.subscribe((list) => late.push(list));
    expect(late).toEqual([h.runtime.getSnapshot()]);
    expect(late[0]?.every((snapshot) => snapshot.connected)).toBe(true);
    remove();
    h.runtime.resetForAccountChange();
    expect(late).toHaveLength(1);
    expect(h.published.at(-1)?.every((snapshot) => !snapshot.connected && snapshot.widgets.length === 0)).toBe(true);
  });

  it('calls listeners synchronously in subscription order', () => {
    const h = setup();
    const order: string[] = [];
    h.runtime.subscribe(() => order.push('first'));
    h.runtime.subscribe(() => order.push('second'));
    order.length = 0;
    h.runtime.acceptOAuthConnection('alpha', null);
    expect(order).toEqual(['first', 'second']);
  });
});

describe('refresh', () => {
  // Alpha begins connected with two widgets, renewal and reauthorization due and a process-only credential.
  async function connectedAlpha(hydrate: (providerKey: string) => unknown) {
    const h = setup({ handlers: { hydrate: (key) => connectedHydration(key, { refreshRequired: true, reauthorizationRequired: true }) } });
    h.runtime.acceptOAuthConnection('alpha', { widgets: [NAME, NOTE] }, 'process_memory');
    await h.runtime.refresh();
    h.native.answers.hydrate = hydrate;
    return h;
  }

  it.each([
    ['a native failure', refuse('BUSINESS_CONNECTOR_VAULT_UNAVAILABLE'), true, ['contact.name', 'contact.note'], [true, true, true]],
    ['a discovery the adapter cannot read', (key: string) => connectedHydration(key, { discoveryPayload: { widgets: [{ id: 'Bad Id' }] } }), true, ['contact.name', 'contact.note'], [true, true, true]],
    ['a reply without a discovery payload', (key: string) => connectedHydration(key), true, ['contact.name', 'contact.note'], [false, false, true]],
    ['a discovery payload', (key: string) => connectedHydration(key, { refreshRequired: true, discoveryPayload: { widgets: [COMPANY] } }), true, ['contact.company'], [true, false, true]],
    ['a reply that is not connected', (key: string) => ({ ...connectedHydration(key), connected: false }), false, [], [false, false, false]],
  ] as const)('after %s', async (_case, hydrate, connected, widgetIds, [refresh, reauthorization, processOnly]) => {
    const h = await connectedAlpha(hydrate);
    const list = await h.runtime.refresh();
    expect(list).toBe(h.runtime.getSnapshot());
    expect(h.snapshot('alpha')?.connected).toBe(connected);
    expect(h.widgetIds('alpha')).toEqual(widgetIds);
    expect([h.runtime.requiresAuthorizationRefresh('alpha'), h.runtime.requiresReauthorization('alpha'), h.runtime.requiresSecurePersistence('alpha')]).toEqual([
      refresh,
      reauthorization,
      processOnly,
    ]);
  });

  it('keeps a failed provider as it was, the very snapshot', async () => {
    const h = await connectedAlpha(refuse('BUSINESS_CONNECTOR_VAULT_UNAVAILABLE'));
    const before = h.snapshot('alpha');
    await h.runtime.refresh();
    expect(h.snapshot('alpha')).toBe(before);
  });

  it('gives a connected provider without widgets or discovery payload the recommended widgets', async () => {
    const h = setup();
    await h.runtime.refresh();
    expect(h.widgetIds('alpha')).toEqual(['contact.name']);
  });

  it.each([
    ['a session-only connection', (runtime: Runtime): unknown => runtime.acceptOAuthConnection('alpha', null, 'process_memory'), true, true],
    ['a disconnection', (runtime: Runtime): unknown => runtime.disconnect('alpha'), false, false],
  ] as const)('leaves a provider as %s made it while the replies were on their way', async (_case, change, connected, processOnly) => {
    const gate = deferred();
    // Alpha was connected before; the replies were read before the change and answer the old state.
    const h = setup({ handlers: { hydrate: async (key) => (await gate.promise, { ...connectedHydration(key), connected: key === 'beta' || !connected }) } });
    if (!connected) h.runtime.acceptOAuthConnection('alpha', null);
    const refreshing = h.runtime.refresh();
    await change(h.runtime);
    gate.resolve(undefined);
    await refreshing;
    expect(h.snapshot('alpha')?.connected).toBe(connected);
    expect(h.runtime.requiresSecurePersistence('alpha')).toBe(processOnly);
    // The other provider takes the refresh's reply.
    expect(h.snapshot('beta')?.connected).toBe(true);
  });

  it('that resumes after an account change fails and publishes nothing', async () => {
    const gate = deferred();
    const h = setup({ handlers: { hydrate: async (key) => (await gate.promise, connectedHydration(key, { refreshRequired: true })) } });
    const refreshing = h.runtime.refresh();
    h.runtime.resetForAccountChange();
    const publishedAfterReset = h.published.length;
    gate.resolve(undefined);
    await expect(refreshing).rejects.toMatchObject(ACCOUNT_CHANGED);
    expect(h.published).toHaveLength(publishedAfterReset);
    expect(h.runtime.requiresAuthorizationRefresh('alpha')).toBe(false);
    expect(h.runtime.getSnapshot().every((snapshot) => !snapshot.connected)).toBe(true);
  });
});

describe('ensureReady', () => {
  it('hydrates once per generation for every caller, and answers the current list', async () => {
    const h = setup();
    const [first, second] = await Promise.all([h.runtime.ensureReady(), h.runtime.ensureReady()]);
    expect(first).toBe(second);
    expect(h.native.count('hydrate')).toBe(2);
    await h.runtime.disconnect('beta');
    expect(await h.runtime.ensureReady()).toBe(h.runtime.getSnapshot());
    expect(h.native.count('hydrate')).toBe(2);

    h.runtime.resetForAccountChange();
    await h.runtime.ensureReady();
    expect(h.native.count('hydrate')).toBe(4);
  });

  it('hydrates again on the next call after a failed first hydration', async () => {
    const h = setup();
    let failOnce = true;
    h.runtime.subscribe((list) => {
      if (failOnce && list.some((snapshot) => snapshot.connected)) {
        failOnce = false;
        throw new Error('listener failed');
      }
    });
    await expect(h.runtime.ensureReady()).rejects.toThrow('listener failed');
    expect(await h.runtime.ensureReady()).toBe(h.runtime.getSnapshot());
    expect(h.native.count('hydrate')).toBe(4);
  });

  it("of an old generation fails with the account change and leaves the new generation's hydration alone", async () => {
    const pending: ((value: unknown) => void)[] = [];
    const h = setup({
      handlers: {
        hydrate: (key) =>
          new Promise((resolve) => {
            pending.push(() => resolve(connectedHydration(key)));
          }),
      },
    });
    const old = h.runtime.ensureReady();
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    h.runtime.resetForAccountChange();
    const current = h.runtime.ensureReady();
    await vi.waitFor(() => expect(pending).toHaveLength(4));

    pending.slice(0, 2).forEach((release) => release(undefined));
    await expect(old).rejects.toMatchObject(ACCOUNT_CHANGED);
    const again = h.runtime.ensureReady();
    expect(h.native.count('hydrate')).toBe(4);

    pending.slice(2).forEach((release) => release(undefined));
    expect(await current).toBe(h.runtime.getSnapshot());
    expect(await again).toBe(h.runtime.getSnapshot());
    expect(h.runtime.getSnapshot().every((snapshot) => snapshot.connected)).toBe(true);
    expect(h.native.count('hydrate')).toBe(4);
  });
});

describe('ensureSelectedWidgets', () => {
  async function readyWithRecovery(recovery: (key: string) => unknown) {
    const h = setup();
    await h.runtime.ensureReady();
    h.native.answers.hydrate = recovery;
    return h;
  }

  it('hydrates a provider that lacks a selected widget once for concurrent callers, and takes the discovered fields', async () => {
    const gate = deferred();
    const h = await readyWithRecovery(async (key) => (await gate.promise, connectedHydration(key, { refreshRequired: true, discoveryPayload: { widgets: [NAME, NOTE] } })));
    const selection = [
      { providerKey: 'alpha', widgetIds: ['contact.note'] },
      { providerKey: 'beta', widgetIds: ['contact.name'] },
    ];
    const first = h.runtime.ensureSelectedWidgets(selection);
    const second = h.runtime.ensureSelectedWidgets(selection);
    await vi.waitFor(() => expect(h.native.count('hydrate')).toBe(3));
    gate.resolve(undefined);
    const [list] = await Promise.all([first, second]);
    expect(list).toBe(h.runtime.getSnapshot());
    expect(h.native.calls.filter((call) => call.member === 'hydrate').map((call) => call.args[0])).toEqual(['alpha', 'beta', 'alpha']);
    expect(h.widgetIds('alpha')).toEqual(['contact.name', 'contact.note']);
    expect(h.runtime.requiresAuthorizationRefresh('alpha')).toBe(false);
  });

  it('tries a provider again only after 60,000 ms, and never one that is disconnected', async () => {
    const h = await readyWithRecovery((key) => connectedHydration(key, { discoveryPayload: { widgets: [NAME] } }));
    const selection = [{ providerKey: 'alpha', widgetIds: ['contact.note'] }];
    await h.runtime.ensureSelectedWidgets(selection);
    h.advance(WIDGET_RECOVERY_INTERVAL_MILLISECONDS - 1);
    await h.runtime.ensureSelectedWidgets(selection);
    expect(h.native.count('hydrate')).toBe(3);
    h.advance(1);
    await h.runtime.ensureSelectedWidgets(selection);
    expect(h.native.count('hydrate')).toBe(4);

    await h.runtime.disconnect('beta');
    await h.runtime.ensureSelectedWidgets([{ providerKey: 'beta', widgetIds: ['contact.note'] }]);
    expect(h.native.count('hydrate')).toBe(4);
  });

  it('keeps the snapshot when the attempt fails, finds no discovery, or the snapshot was replaced meanwhile', async () => {
    const selection = [{ providerKey: 'alpha', widgetIds: ['contact.note'] }];
    const failing = await readyWithRecovery(refuse('BUSINESS_CONNECTOR_VAULT_UNAVAILABLE'));
    const before = failing.snapshot('alpha');
    await expect(failing.runtime.ensureSelectedWidgets(selection)).resolves.toBe(failing.runtime.getSnapshot());
    expect(failing.snapshot('alpha')).toBe(before);

    const empty = await readyWithRecovery((key) => connectedHydration(key));
    const unchanged = empty.snapshot('alpha');
    await empty.runtime.ensureSelectedWidgets(selection);
    expect(empty.snapshot('alpha')).toBe(unchanged);

    const gate = deferred();
    const replaced = await readyWithRecovery(async (key) => (await gate.promise, connectedHydration(key, { discoveryPayload: { widgets: [NAME, NOTE] } })));
    const recovering = replaced.runtime.ensureSelectedWidgets(selection);
    await vi.waitFor(() => expect(replaced.native.count('hydrate')).toBe(3));
    replaced.runtime.acceptOAuthConnection('alpha', { widgets: [COMPANY] });
    gate.resolve(undefined);
    await recovering;
    expect(replaced.widgetIds('alpha')).toEqual(['contact.company']);
  });

  it('leaves the renewal flags of a refresh that overlapped the recovery in force', async () => {
    const gate = deferred();
    let recovering = false;
    // The refresh's hydration says renewals are due; alpha's answer comes after the recovery's.
    const h = await readyWithRecovery(async (key) => {
      if (recovering) return connectedHydration(key, { discoveryPayload: { widgets: [NAME, NOTE] } });
      if (key === 'alpha') await gate.promise;
      return connectedHydration(key, { refreshRequired: true, reauthorizationRequired: key === 'alpha' });
    });
    const refreshing = h.runtime.refresh();
    await vi.waitFor(() => expect(h.native.count('hydrate')).toBe(4));
    recovering = true;
    await h.runtime.ensureSelectedWidgets([{ providerKey: 'alpha', widgetIds: ['contact.note'] }]);
    expect(h.widgetIds('alpha')).toEqual(['contact.name', 'contact.note']);
    gate.resolve(undefined);
    await refreshing;
    expect(h.widgetIds('alpha')).toEqual(['contact.name', 'contact.note']);
    expect([h.runtime.requiresAuthorizationRefresh('alpha'), h.runtime.requiresReauthorization('alpha')]).toEqual([true, true]);
    expect(h.runtime.requiresAuthorizationRefresh('beta')).toBe(true);
  });

  it('fails with the account change when it resumes in another generation', async () => {
    const gate = deferred();
    const h = await readyWithRecovery(async (key) => (await gate.promise, connectedHydration(key, { discoveryPayload: { widgets: [NAME, NOTE] } })));
    const recovering = h.runtime.ensureSelectedWidgets([{ providerKey: 'alpha', widgetIds: ['contact.note'] }]);
    await vi.waitFor(() => expect(h.native.count('hydrate')).toBe(3));
    h.runtime.resetForAccountChange();
    const published = h.published.length;
    gate.resolve(undefined);
    await expect(recovering).rejects.toMatchObject(ACCOUNT_CHANGED);
    expect(h.published).toHaveLength(published);
  });
});

describe('connections', () => {
  it('connects with the discovered fields, reading them without a scope, and clears the renewal flags', async () => {
    const h = setup({
      handlers: {
        hydrate: (key) => connectedHydration(key, { refreshRequired: true, reauthorizationRequired: true }),
        execute: operations({ 'alpha/discover-fields': [{ widgets: [NAME, COMPANY] }] }),
      },
    });
    await h.runtime.refresh();
    const snapshot = await h.runtime.connect('alpha', 'secret');
    expect(snapshot).toBe(h.snapshot('alpha'));
    expect(h.widgetIds('alpha')).toEqual(['contact.name', 'contact.company']);
    expect(h.native.executed()).toEqual([{ providerKey: 'alpha', operationId: 'discover-fields', body: undefined, query: undefined, expectedAccountScope: undefined }]);
    expect(h.native.calls.find((call) => call.member === 'connect')?.args).toEqual(['alpha', 'secret']);
    expect([h.runtime.requiresAuthorizationRefresh('alpha'), h.runtime.requiresReauthorization('alpha')]).toEqual([false, false]);
  });

  it('connects with the recommended fields when discovery fails, and not at all on a reply that is not connected', async () => {
    const h = setup({ handlers: { execute: refuse('BUSINESS_CONNECTOR_REQUEST_FAILED') } });
    await h.runtime.connect('alpha', 'secret');
    expect(h.widgetIds('alpha')).toEqual(['contact.name']);
    h.native.answers.connect = (key) => ({ providerKey: key, connected: false });
    await expect(h.runtime.connect('alpha', 'secret')).resolves.toEqual({ providerKey: 'alpha', displayName: 'Anbieter alpha', connected: false, widgets: [] });
  });

  it('accepts an OAuth connection with the recommended fields when the payload is null or unreadable', () => {
    const throwing = remoteAdapter('alpha', {
      discoverWidgets: () => {
        throw new Error('unreadable');
      },
    });
    const h = setup({ connectors: [throwing] });
    expect(h.runtime.acceptOAuthConnection('alpha', { operations: [] }, 'process_memory').widgets).toEqual([NAME]);
    expect(h.runtime.requiresSecurePersistence('alpha')).toBe(true);
    expect(h.runtime.acceptOAuthConnection('alpha', null).widgets).toEqual([NAME]);
    expect(h.runtime.requiresSecurePersistence('alpha')).toBe(false);
  });

  it('persists a process-only credential once, and leaves every other provider alone', async () => {
    const h = setup();
    await h.runtime.persistCredential('alpha');
    expect(h.native.count('persistCredential')).toBe(0);

    h.runtime.acceptOAuthConnection('alpha', null, 'process_memory');
    const before = h.runtime.getSnapshot();
    await h.runtime.persistCredential('alpha');
    expect(h.runtime.requiresSecurePersistence('alpha')).toBe(false);
    expect(h.runtime.getSnapshot()).not.toBe(before);
    expect(h.runtime.getSnapshot()).toEqual(before);
    expect(h.runtime.getSnapshot()[0]).toBe(before[0]);
  });

  it.each([
    ['a reply that is not connected', (port: BusinessConnectorNativePort) => ({ ...port, persistCredential: (key: string) => Promise.resolve({ providerKey: key, connected: false }) }), 'BUSINESS_CONNECTOR_NOT_CONNECTED'],
    ['a port without the member', (port: BusinessConnectorNativePort) => withoutMember(port, 'persistCredential'), 'BUSINESS_CONNECTOR_SECURE_PERSISTENCE_UNAVAILABLE'],
  ])('refuses to persist on %s and keeps the warning', async (_case, port, code) => {
    const h = setup({ port });
    h.runtime.acceptOAuthConnection('alpha', null, 'process_memory');
    const published = h.published.length;
    await expect(h.runtime.persistCredential('alpha')).rejects.toMatchObject({ code });
    expect(h.runtime.requiresSecurePersistence('alpha')).toBe(true);
    expect(h.published).toHaveLength(published);
  });

  it('disconnects a provider and clears its three flags', async () => {
    const h = setup({ handlers: { hydrate: (key) => connectedHydration(key, { refreshRequired: true, reauthorizationRequired: true }) } });
    await h.runtime.refresh();
    h.runtime.acceptOAuthConnection('beta', null, 'process_memory');
    await h.runtime.refresh();
    await h.runtime.disconnect('beta');
    await h.runtime.disconnect('alpha');
    expect(h.runtime.getSnapshot().map((snapshot) => snapshot.connected)).toEqual([false, false]);
    for (const key of ['alpha', 'beta']) {
      expect([h.runtime.requiresAuthorizationRefresh(key), h.runtime.requiresReauthorization(key), h.runtime.requiresSecurePersistence(key)]).toEqual([false, false, false]);
    }
  });
});
