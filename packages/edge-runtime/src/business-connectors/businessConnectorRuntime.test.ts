import { z } from 'zod/mini';
import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import type { CallerLookupProjection, OperationRequest } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import { createBusinessConnectorRuntime, WIDGET_RECOVERY_INTERVAL_MILLISECONDS, type BusinessConnectorSnapshot } from './businessConnectorRuntime';
import type { LocalTabularImportInput } from './localTabular';
import type { BusinessConnectorNativePort } from './nativePort';
import {
  connectedHydration,
  deferred,
  localAdapter,
  recordingPort,
  remoteAdapter,
  SCOPE,
  widget,
  withoutMember,
  type ExecuteCall,
} from './testing/businessConnectorFakes';

const PHONE = '+49301234567';
const OTHER_SCOPE = '0c6a8e52-3f1d-4b7a-8c9e-1d2f3a4b5c6d';
const ACCOUNT_CHANGED = { code: 'BUSINESS_CONNECTOR_ACCOUNT_CHANGED' };

const NAME = widget('contact.name', { presentation: 'person' });
const NOTE = widget('contact.note', { presentation: 'note' });
const COMPANY = widget('contact.company', { presentation: 'company' });

const resolved = (recordReference: string | undefined, widgets: CallerLookupProjection['widgets'] = []): CallerLookupProjection => ({
  status: 'resolved',
  ...(recordReference === undefined ? {} : { recordReference }),
  widgets,
});
const notFound: CallerLookupProjection = { status: 'not-found', widgets: [] };

type Runtime = ReturnType<typeof createBusinessConnectorRuntime>;

type Setup = {
  connectors?: BusinessConnectorAdapter[];
  handlers?: Parameters<typeof recordingPort>[0];
  port?: (port: ReturnType<typeof recordingPort>['port']) => BusinessConnectorNativePort;
};

function setup({ connectors = [remoteAdapter('alpha'), remoteAdapter('beta')], handlers = {}, port = (value) => value }: Setup = {}) {
  const native = recordingPort(handlers);
  let clock = 5_000_000;
  const runtime = createBusinessConnectorRuntime({ port: port(native.port), connectors, now: () => clock });
  const published: (readonly BusinessConnectorSnapshot[])[] = [];
  runtime.subscribe((list) => published.push(list));
  return {
    runtime,
    native,
    published,
    advance: (milliseconds: number) => {
      clock += milliseconds;
    },
    snapshot: (providerKey: string) => runtime.getSnapshot().find((snapshot) => snapshot.providerKey === providerKey),
    widgetIds: (providerKey: string) => runtime.getSnapshot().find((snapshot) => snapshot.providerKey === providerKey)?.widgets.map((entry) => entry.id),
  };
}

// Answers each operation of "provider/operation" in turn from the given list; a function answer runs.
function operations(script: Record<string, unknown[]>) {
  const remaining = new Map(Object.entries(script).map(([key, answers]) => [key, [...answers]]));
  return (call: ExecuteCall) => {
    const answers = remaining.get(`${call.providerKey}/${call.operationId}`);
    if (answers === undefined || answers.length === 0) throw new Error(`unexpected ${call.providerKey}/${call.operationId}`);
    const answer = answers.length > 1 ? answers.shift() : answers[0];
    return typeof answer === 'function' ? (answer as () => unknown)() : answer;
  };
}

const refuse = (code: string) => () => Promise.reject(Object.assign(new Error(code), { code }));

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

  it('opens a record through the native side, whose refusal passes through unchanged', async () => {
    const h = setup();
    await h.runtime.openRecord('alpha', 'https://app.example.test/contacts/1');
    expect(h.native.calls).toEqual([{ member: 'openRecord', args: ['alpha', 'https://app.example.test/contacts/1'] }]);
    h.native.answers.openRecord = refuse('BUSINESS_CONNECTOR_RECORD_URL_FORBIDDEN');
    await expect(h.runtime.openRecord('alpha', 'https://evil.test/')).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_RECORD_URL_FORBIDDEN' });
  });

  it.each([
    ['connect', (runtime: ReturnType<typeof setup>['runtime']) => runtime.connect('webex-calling', 'k')],
    ['persistCredential', (runtime: ReturnType<typeof setup>['runtime']) => runtime.persistCredential('webex-calling')],
    ['disconnect', (runtime: ReturnType<typeof setup>['runtime']) => runtime.disconnect('webex-calling')],
    ['openRecord', (runtime: ReturnType<typeof setup>['runtime']) => runtime.openRecord('webex-calling', 'https://webexapis.com/')],
    ['discoverWidgets', (runtime: ReturnType<typeof setup>['runtime']) => runtime.discoverWidgets('webex-calling')],
    ['acceptOAuthConnection', (runtime: ReturnType<typeof setup>['runtime']) => Promise.resolve().then(() => runtime.acceptOAuthConnection('webex-calling', null))],
    ['resolveCaller', (runtime: ReturnType<typeof setup>['runtime']) => runtime.resolveCaller({ providerKey: 'webex-calling', phoneNumber: PHONE, widgetIds: [], expectedAccountScope: SCOPE })],
  ])('%s refuses a provider without an adapter before any native call', async (_member, call) => {
    const h = setup();
    await expect(call(h.runtime)).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_UNAVAILABLE' });
    expect(h.native.calls).toEqual([]);
  });
});

describe('local files', () => {
  const input = { providerKey: 'csv', fileName: ' kontakte.csv ', contents: 'Name;Telefon\nAnna;030 1234567', phoneColumnIndexes: [1], defaultCountryCode: ' +49 ' };
  const result = {
    providerKey: 'csv',
    connected: true as const,
    discoveryPayload: { columns: [{ id: 'column.c0', label: 'Name', presentation: 'person' }], fileName: 'kontakte.csv', importedAt: '2026-03-29T10:00:00.000Z', rowCount: 1 },
    summary: { fileName: 'kontakte.csv', sourceRowCount: 1, importedRowCount: 1, invalidPhoneRows: 0, duplicatePhoneNumbers: 0, importedAt: '2026-03-29T10:00:00.000Z' },
  };

  it('imports the checked input and connects the provider with the columns as fields', async () => {
    const h = setup({ connectors: [localAdapter(), remoteAdapter('alpha')], handlers: { importLocalFile: () => result } });
    const imported = await h.runtime.importLocalFile(input);
    expect(h.native.calls).toEqual([{ member: 'importLocalFile', args: [{ ...input, fileName: 'kontakte.csv', defaultCountryCode: '+49' }] }]);
    expect(imported).toEqual({ result, snapshot: h.snapshot('csv') });
    expect(h.widgetIds('csv')).toEqual(['contact.column.c0']);
  });

  it.each([
    ['input outside the import rules', { ...input, phoneColumnIndexes: [1, 1] }, undefined, z.core.$ZodError],
    ['a provider that is not a local tabular one', { ...input, providerKey: 'alpha' }, undefined, { code: 'LOCAL_TABULAR_CONNECTOR_REQUIRED' }],
    ['a provider without an adapter', { ...input, providerKey: 'sheet' }, undefined, { code: 'BUSINESS_CONNECTOR_UNAVAILABLE' }],
    ['a port without the import', input, (port: BusinessConnectorNativePort) => withoutMember(port, 'importLocalFile'), { code: 'LOCAL_TABULAR_RUNTIME_UNAVAILABLE' }],
  ] as const)('refuses %s before any native call', async (_case, value, port, failure) => {
    const h = setup({ connectors: [localAdapter(), remoteAdapter('alpha')], ...(port === undefined ? {} : { port }) });
    const importing = h.runtime.importLocalFile(value as LocalTabularImportInput);
    if (typeof failure === 'function') await expect(importing).rejects.toBeInstanceOf(failure);
    else await expect(importing).rejects.toMatchObject(failure);
    expect(h.native.calls).toEqual([]);
  });

  it('inspects through the native side for a local tabular provider only', async () => {
    const inspection = { specVersion: '1.0', fileName: 'a.csv', detectedDelimiter: 'Komma', rowCount: 1, columns: [], previewRows: [] };
    const h = setup({ connectors: [localAdapter(), remoteAdapter('alpha')], handlers: { inspectLocalFile: () => inspection } });
    await expect(h.runtime.inspectLocalFile({ providerKey: 'csv', fileName: 'a.csv', contents: 'x' })).resolves.toBe(inspection);
    await expect(h.runtime.inspectLocalFile({ providerKey: 'alpha', fileName: 'a.csv', contents: 'x' })).rejects.toMatchObject({ code: 'LOCAL_TABULAR_CONNECTOR_REQUIRED' });
    expect(h.native.count('inspectLocalFile')).toBe(1);
  });
});

describe('resolveCaller', () => {
  const plan = (requests: OperationRequest[]) => remoteAdapter('alpha', { createCallerLookup: () => requests });
  const LOOKUP: OperationRequest = { operationId: 'lookup-contact', failureMode: 'required' };
  const NOTES: OperationRequest = { operationId: 'lookup-notes', failureMode: 'optional' };

  it('plans for the requested fields the snapshot offers, in its order, and runs every request at once with one scope', async () => {
    const seen: BusinessWidgetDefinition[][] = [];
    const gate = deferred();
    const adapter = remoteAdapter('alpha', {
      createCallerLookup: ({ widgets }) => {
        seen.push([...widgets]);
        return [LOOKUP, NOTES];
      },
      mapCallerLookup: ({ responses }) => resolved('rec-1', responses.map((response) => ({ widgetId: response.operationId, value: String(response.payload) }))),
    });
    const h = setup({ connectors: [adapter], handlers: { execute: operations({ 'alpha/lookup-contact': [async () => (await gate.promise, 'Anna')], 'alpha/lookup-notes': ['Notiz'] }) } });
    h.runtime.acceptOAuthConnection('alpha', { widgets: [NAME, NOTE, COMPANY] });
    const resolving = h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: ['contact.company', 'contact.unknown', 'contact.name'] });
    await vi.waitFor(() => expect(h.native.executed()).toHaveLength(2));
    gate.resolve(undefined);
    await expect(resolving).resolves.toEqual(
      resolved('rec-1', [
        { widgetId: 'lookup-contact', value: 'Anna' },
        { widgetId: 'lookup-notes', value: 'Notiz' },
      ]),
    );
    expect(seen).toEqual([[NAME, COMPANY]]);
    expect(h.native.count('captureAccountScope')).toBe(1);
    expect(h.native.executed().map((call) => call.expectedAccountScope)).toEqual([SCOPE, SCOPE]);
  });

  it('uses the scope it is given instead of capturing one', async () => {
    const h = setup({ handlers: { execute: operations({ 'alpha/lookup-contact': [notFound] }) } });
    await h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [], expectedAccountScope: OTHER_SCOPE });
    expect(h.native.count('captureAccountScope')).toBe(0);
    expect(h.native.executed()[0]?.expectedAccountScope).toBe(OTHER_SCOPE);
  });

  it.each([
    ['a failing optional request is left out', refuse('BUSINESS_CONNECTOR_REQUEST_FAILED'), 'Anna', null],
    ['a failing required request fails the lookup with its code', 'Notiz', refuse('BUSINESS_CONNECTOR_RATE_LIMITED'), 'BUSINESS_CONNECTOR_RATE_LIMITED'],
  ] as const)('%s', async (_case, notes, lookup, code) => {
    const adapter = remoteAdapter('alpha', {
      createCallerLookup: () => [LOOKUP, NOTES],
      mapCallerLookup: ({ responses }) => resolved('rec-1', responses.map((response) => ({ widgetId: response.operationId, value: String(response.payload) }))),
    });
    const h = setup({ connectors: [adapter], handlers: { execute: operations({ 'alpha/lookup-contact': [lookup], 'alpha/lookup-notes': [notes] }) } });
    const resolving = h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] });
    if (code === null) await expect(resolving).resolves.toEqual(resolved('rec-1', [{ widgetId: 'lookup-contact', value: 'Anna' }]));
    else await expect(resolving).rejects.toMatchObject({ code });
  });

  it.each([
    ['an empty plan', []],
    ['six requests', ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => ({ operationId: `lookup-${id}`, failureMode: 'optional' as const }))],
    ['one operation twice', [LOOKUP, { ...LOOKUP, failureMode: 'optional' as const }]],
    ['a request with an unknown failure mode', [{ operationId: 'lookup-contact', failureMode: 'sometimes' } as unknown as OperationRequest]],
  ])('refuses %s before any native call', async (_case, requests) => {
    const h = setup({ connectors: [plan(requests)] });
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [], expectedAccountScope: SCOPE })).rejects.toMatchObject({
      code: 'BUSINESS_CONNECTOR_OPERATION_PLAN_INVALID',
    });
    expect(h.native.calls).toEqual([]);
  });

  it.each([
    ['a scope that is not a UUID', { expectedAccountScope: 'scope' }],
    ['a number that is not international', { phoneNumber: '030 1234567' }],
  ])('refuses %s with the validator before any native call', async (_case, change) => {
    const h = setup();
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [], ...change })).rejects.toBeInstanceOf(z.core.$ZodError);
    expect(h.native.calls).toEqual([]);
  });

  it('across an account change ends with the account change and publishes nothing', async () => {
    const gate = deferred();
    const h = setup({ handlers: { execute: operations({ 'alpha/lookup-contact': [async () => (await gate.promise, resolved('rec-1'))] }) } });
    const resolving = h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] });
    await vi.waitFor(() => expect(h.native.executed()).toHaveLength(1));
    h.runtime.resetForAccountChange();
    const published = h.published.length;
    gate.resolve(undefined);
    await expect(resolving).rejects.toMatchObject(ACCOUNT_CHANGED);
    expect(h.published).toHaveLength(published);
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [], expectedAccountGeneration: 0 })).rejects.toMatchObject(ACCOUNT_CHANGED);
  });

  it('appends the widgets of the related lookup of a resolved caller, with the same scope', async () => {
    const related = vi.fn(() => [{ operationId: 'lookup-notes', failureMode: 'optional' as const }]);
    const adapter = remoteAdapter('alpha', {
      createRelatedLookup: related,
      mapRelatedLookup: ({ responses, recordReference }) => responses.map((response) => ({ widgetId: 'contact.note', value: `${recordReference}: ${String(response.payload)}` })),
    });
    const h = setup({
      connectors: [adapter],
      handlers: { execute: operations({ 'alpha/lookup-contact': [resolved('rec-7', [{ widgetId: 'contact.name', value: 'Anna' }]), notFound], 'alpha/lookup-notes': ['Rückruf'] }) },
    });
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] })).resolves.toEqual(
      resolved('rec-7', [
        { widgetId: 'contact.name', value: 'Anna' },
        { widgetId: 'contact.note', value: 'rec-7: Rückruf' },
      ]),
    );
    expect(h.native.executed().map((call) => [call.operationId, call.expectedAccountScope])).toEqual([
      ['lookup-contact', SCOPE],
      ['lookup-notes', SCOPE],
    ]);
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] })).resolves.toEqual(notFound);
    expect(related).toHaveBeenCalledOnce();
  });

  it('keeps the found caller and drops only the follow-up values when their mapping throws', async () => {
    const adapter = remoteAdapter('alpha', {
      createRelatedLookup: () => [{ operationId: 'lookup-notes', failureMode: 'optional' as const }],
      mapRelatedLookup: () => {
        throw new Error('unreadable notes');
      },
    });
    const h = setup({
      connectors: [adapter],
      handlers: { execute: operations({ 'alpha/lookup-contact': [resolved('rec-7', [{ widgetId: 'contact.name', value: 'Anna' }])], 'alpha/lookup-notes': ['Rückruf'] }) },
    });
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] })).resolves.toEqual(
      resolved('rec-7', [{ widgetId: 'contact.name', value: 'Anna' }]),
    );
  });

  it('runs no follow-up for an empty related plan', async () => {
    const adapter = remoteAdapter('alpha', { createRelatedLookup: () => [], mapRelatedLookup: () => [{ widgetId: 'x', value: 'never' }] });
    const h = setup({ connectors: [adapter], handlers: { execute: operations({ 'alpha/lookup-contact': [resolved('rec-7')] }) } });
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] })).resolves.toEqual(resolved('rec-7'));
    expect(h.native.executed()).toHaveLength(1);
  });

  it("cuts every value to the pop-up's bounds without splitting a character", async () => {
    const emojiAt = (length: number) => `${'x'.repeat(length - 1)}😀${'y'.repeat(10)}`;
    const activity = (index: number) => ({ kind: 'note' as const, title: `  ${emojiAt(180)}  `, occurredAt: `2026-03-2${index}T10:00:00+01:00` });
    const oversized = {
      widgetId: 'contact.note',
      label: emojiAt(80),
      value: 'n'.repeat(10_000),
      actionUrl: 'https://app.example.test/contacts/1',
      activities: [activity(1), activity(2), activity(3), activity(4)],
    };
    const projection: CallerLookupProjection = {
      status: 'ambiguous',
      widgets: [oversized],
      candidates: [
        { recordReference: 'a', widgets: [{ widgetId: 'contact.note', value: emojiAt(2_000) }] },
        { recordReference: 'b', widgets: [{ widgetId: 'contact.name', value: 'Kurz' }] },
      ],
    };
    const h = setup({ handlers: { execute: operations({ 'alpha/lookup-contact': [projection] }) } });
    const result = await h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] });
    const [widgetValue] = result.widgets;
    expect(widgetValue?.value).toHaveLength(2_000);
    expect(widgetValue?.label).toBe('x'.repeat(79));
    expect(widgetValue?.actionUrl).toBe(oversized.actionUrl);
    expect(widgetValue?.activities?.map((entry) => [entry.title, entry.occurredAt])).toEqual([1, 2, 3].map((index) => ['x'.repeat(179), `2026-03-2${index}T10:00:00+01:00`]));
    expect(result.candidates?.map((candidate) => candidate.widgets[0]?.value)).toEqual(['x'.repeat(1_999), 'Kurz']);
  });
});

describe('createContact', () => {
  const input = (providerKey: string, change: Record<string, unknown> = {}) => ({ providerKey, phoneNumber: PHONE, firstName: ' Anna ', lastName: 'Schmidt', ...change });

  it('refuses a second creation of the same contact while the first runs; another provider or a new generation runs', async () => {
    const gate = deferred();
    const h = setup({
      handlers: {
        execute: operations({
          'alpha/lookup-contact': [async () => (await gate.promise, notFound)],
          'alpha/create-contact': [{ recordReference: 'rec-a' }],
          'beta/lookup-contact': [notFound],
          'beta/create-contact': [{ recordReference: 'rec-b' }],
        }),
      },
    });
    const first = h.runtime.createContact(input('alpha'));
    await expect(h.runtime.createContact(input('alpha'))).rejects.toMatchObject({ code: 'BUSINESS_CONTACT_CREATE_BUSY' });
    await expect(h.runtime.createContact(input('beta'))).resolves.toEqual({ outcome: 'created', recordReference: 'rec-b' });
    await vi.waitFor(() => expect(h.native.executed().filter((call) => call.providerKey === 'alpha')).toHaveLength(1));

    h.runtime.resetForAccountChange();
    const afterChange = h.runtime.createContact(input('alpha'));
    await vi.waitFor(() => expect(h.native.executed().filter((call) => call.providerKey === 'alpha')).toHaveLength(2));
    gate.resolve(undefined);
    await expect(first).rejects.toMatchObject(ACCOUNT_CHANGED);
    await expect(afterChange).resolves.toEqual({ outcome: 'created', recordReference: 'rec-a' });
    expect(h.native.executed().filter((call) => call.operationId === 'create-contact').map((call) => call.body)).toEqual([
      { phoneNumber: PHONE, firstName: 'Anna', lastName: 'Schmidt' },
      { phoneNumber: PHONE, firstName: 'Anna', lastName: 'Schmidt' },
    ]);
  });

  it.each([
    ['a found contact is existing', resolved('rec-1'), { outcome: 'existing', recordReference: 'rec-1' }],
    ['a found contact without reference is refused', resolved(undefined), { code: 'BUSINESS_CONTACT_CREATE_EXISTING_UNIDENTIFIED' }],
    ['several found contacts are refused', { status: 'ambiguous', widgets: [] }, { code: 'BUSINESS_CONTACT_CREATE_AMBIGUOUS' }],
  ])('looks the number up first: %s', async (_case, lookup, outcome) => {
    const h = setup({ handlers: { execute: operations({ 'alpha/lookup-contact': [lookup] }) } });
    const creating = h.runtime.createContact(input('alpha'));
    if ('outcome' in outcome) await expect(creating).resolves.toEqual(outcome);
    else await expect(creating).rejects.toMatchObject(outcome);
    expect(h.native.executed().map((call) => call.operationId)).toEqual(['lookup-contact']);
  });

  it.each([
    ['finds the contact, it ends existing', [notFound, resolved('rec-9')], { outcome: 'existing', recordReference: 'rec-9' }],
    ['finds nothing, the create failure stands', [notFound, notFound], { code: 'BUSINESS_CONNECTOR_REQUEST_FAILED' }],
    ['fails itself, the create failure stands', [notFound, refuse('BUSINESS_CONNECTOR_RATE_LIMITED')], { code: 'BUSINESS_CONNECTOR_REQUEST_FAILED' }],
  ])('when the create fails and the second look-up %s', async (_case, lookups, outcome) => {
    const h = setup({ handlers: { execute: operations({ 'alpha/lookup-contact': lookups, 'alpha/create-contact': [refuse('BUSINESS_CONNECTOR_REQUEST_FAILED')] }) } });
    const creating = h.runtime.createContact(input('alpha'));
    if ('outcome' in outcome) await expect(creating).resolves.toEqual(outcome);
    else await expect(creating).rejects.toMatchObject(outcome);
    expect(h.native.executed().map((call) => call.operationId)).toEqual(['lookup-contact', 'create-contact', 'lookup-contact']);
    expect(new Set(h.native.executed().map((call) => call.expectedAccountScope))).toEqual(new Set([SCOPE]));
  });

  it.each([
    ['needs a new authorization', (key: string) => connectedHydration(key, { reauthorizationRequired: key === 'alpha' }), 'BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED'],
    ['needs a renewed token', (key: string) => connectedHydration(key, { refreshRequired: key === 'alpha' }), 'BUSINESS_CONTACT_CREATE_UNAVAILABLE'],
    ['is not connected', (key: string) => ({ ...connectedHydration(key), connected: key !== 'alpha' }), 'BUSINESS_CONTACT_CREATE_UNAVAILABLE'],
  ])('refuses a provider that %s, and frees the contact for the next attempt', async (_case, hydrate, code) => {
    const h = setup({ handlers: { hydrate } });
    await h.runtime.refresh();
    await expect(h.runtime.createContact(input('alpha'))).rejects.toMatchObject({ code });
    await expect(h.runtime.createContact(input('alpha'))).rejects.toMatchObject({ code });
    expect(h.native.executed()).toEqual([]);
  });

  it('refuses a provider whose adapter cannot create', async () => {
    const h = setup({ connectors: [remoteAdapter('alpha', {}, ['caller-lookup', 'contact-search'])] });
    await expect(h.runtime.createContact(input('alpha'))).rejects.toMatchObject({ code: 'BUSINESS_CONTACT_CREATE_UNAVAILABLE' });
  });

  it.each([
    ['a national number', { phoneNumber: '030 1234567' }],
    ['a blank first name', { firstName: '   ' }],
    ['a last name of 161 characters', { lastName: 'x'.repeat(161) }],
    ['a scope that is not a UUID', { expectedAccountScope: 'scope' }],
  ])('refuses %s with the validator before any native call', async (_case, change) => {
    const h = setup();
    await expect(h.runtime.createContact(input('alpha', change))).rejects.toBeInstanceOf(z.core.$ZodError);
    expect(h.native.calls).toEqual([]);
  });

  it('offers the connected providers that can create, in snapshot order, with their optional fields', async () => {
    const h = setup({
      connectors: [remoteAdapter('alpha'), remoteAdapter('beta', {}, ['caller-lookup']), remoteAdapter('gamma')],
      handlers: { hydrate: (key) => connectedHydration(key, { refreshRequired: key === 'gamma' }) },
    });
    await expect(h.runtime.contactCreateTargets()).resolves.toEqual([{ providerKey: 'alpha', displayName: 'Anbieter alpha', optionalFields: ['last-name'] }]);
  });
});

describe('searchContacts', () => {
  const projection = { results: [{ recordReference: 'rec-1', displayName: 'Anna Schmidt', phoneNumbers: [PHONE] }], truncated: false };

  it('runs the plan with the trimmed query and the captured scope, and checks the projection', async () => {
    const h = setup({ handlers: { execute: operations({ 'alpha/search-contacts': [projection] }) } });
    await expect(h.runtime.searchContacts({ providerKey: 'alpha', query: '  Anna ' })).resolves.toEqual(projection);
    expect(h.native.executed()).toEqual([{ providerKey: 'alpha', operationId: 'search-contacts', body: undefined, query: { q: 'Anna' }, expectedAccountScope: SCOPE }]);

    h.native.answers.execute = () => ({ results: [{ ...projection.results[0], phoneNumbers: ['0301234567'] }], truncated: false });
    await expect(h.runtime.searchContacts({ providerKey: 'alpha', query: 'Anna' })).rejects.toBeInstanceOf(z.core.$ZodError);
  });

  it('fails when its provider was disconnected while the plan ran', async () => {
    const gate = deferred();
    const h = setup({ handlers: { execute: operations({ 'alpha/search-contacts': [async () => (await gate.promise, projection)] }) } });
    const searching = h.runtime.searchContacts({ providerKey: 'alpha', query: 'Anna' });
    await vi.waitFor(() => expect(h.native.executed()).toHaveLength(1));
    await h.runtime.disconnect('alpha');
    gate.resolve(undefined);
    await expect(searching).rejects.toMatchObject({ code: 'CONTACT_SEARCH_UNAVAILABLE' });
  });

  it('fails on any failing request, optional or not', async () => {
    const adapter = remoteAdapter('alpha', {
      createContactSearch: () => [
        { operationId: 'search-contacts', failureMode: 'required' },
        { operationId: 'lookup-notes', failureMode: 'optional' },
      ],
    });
    const h = setup({ connectors: [adapter], handlers: { execute: operations({ 'alpha/search-contacts': [projection], 'alpha/lookup-notes': [refuse('BUSINESS_CONNECTOR_REQUEST_FAILED')] }) } });
    await expect(h.runtime.searchContacts({ providerKey: 'alpha', query: 'Anna' })).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_REQUEST_FAILED' });
  });

  it('offers the connected providers that can search, and refuses any other', async () => {
    const h = setup({
      connectors: [remoteAdapter('alpha'), remoteAdapter('beta', {}, ['caller-lookup']), remoteAdapter('gamma')],
      handlers: { hydrate: (key) => ({ ...connectedHydration(key), connected: key !== 'gamma' }) },
    });
    expect(h.runtime.contactSearchSources()).toEqual([]);
    await h.runtime.ensureReady();
    expect(h.runtime.contactSearchSources()).toEqual([{ providerKey: 'alpha', displayName: 'Anbieter alpha' }]);
    for (const providerKey of ['beta', 'gamma', 'webex-calling']) {
      await expect(h.runtime.searchContacts({ providerKey, query: 'Anna' })).rejects.toMatchObject({ code: 'CONTACT_SEARCH_UNAVAILABLE' });
    }
    expect(h.native.executed()).toEqual([]);
  });

  it.each(['a', 'An\u0000na', 'x'.repeat(121)])('refuses the query %j with the validator before any native call', async (query) => {
    const h = setup();
    await expect(h.runtime.searchContacts({ providerKey: 'alpha', query })).rejects.toBeInstanceOf(z.core.$ZodError);
    expect(h.native.calls).toEqual([]);
  });
});
