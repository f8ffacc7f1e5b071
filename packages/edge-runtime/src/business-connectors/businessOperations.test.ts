import { z } from 'zod/mini';
import type { CallerLookupProjection, OperationRequest } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import { deferred } from '@rir-cti/contracts/testing/deferred';
import type { LocalTabularImportInput } from './localTabular';
import type { BusinessConnectorNativePort } from './nativePort';
import { connectedHydration, localAdapter, remoteAdapter, SCOPE, withoutMember } from './testing/businessConnectorFakes';
import { ACCOUNT_CHANGED, COMPANY, NAME, NOTE, notFound, operations, PHONE, refuse, resolved, setup } from './testing/runtimeHarness';

const OTHER_SCOPE = '0c6a8e52-3f1d-4b7a-8c9e-1d2f3a4b5c6d';

describe('openRecord', () => {
  it('opens a record through the native side, whose refusal passes through unchanged', async () => {
    const h = setup();
    await h.runtime.openRecord('alpha', 'https://app.example.test/contacts/1');
    expect(h.native.calls).toEqual([{ member: 'openRecord', args: ['alpha', 'https://app.example.test/contacts/1'] }]);
    h.native.answers.openRecord = refuse('BUSINESS_CONNECTOR_RECORD_URL_FORBIDDEN');
    await expect(h.runtime.openRecord('alpha', 'https://evil.test/')).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_RECORD_URL_FORBIDDEN' });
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

describe('credential verdicts', () => {
  const LOOKUP: OperationRequest = { operationId: 'lookup-contact', failureMode: 'required' };
  const NOTES: OperationRequest = { operationId: 'lookup-notes', failureMode: 'optional' };
  const recording = (h: ReturnType<typeof setup>) => {
    const verdicts: string[] = [];
    const remove = h.runtime.subscribeCredentialVerdicts((providerKey, verdict) => verdicts.push(`${providerKey}:${verdict}`));
    return { verdicts, remove };
  };

  it.each([
    ['the provider answered 401', 'BUSINESS_CONNECTOR_CREDENTIAL_REJECTED', 'refused'],
    ['the grant no longer covers the scopes', 'BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED', 'refused'],
    ['the stored OAuth credential is damaged', 'BUSINESS_OAUTH_CREDENTIAL_INVALID', 'refused'],
    ['the stored key cannot be sent', 'BUSINESS_CONNECTOR_CREDENTIAL_INVALID', 'refused'],
    ['the provider refused the request otherwise', 'BUSINESS_CONNECTOR_PROVIDER_REJECTED', null],
    ['the request could not be sent', 'BUSINESS_CONNECTOR_REQUEST_FAILED', null],
    ['the access token is due for renewal', 'BUSINESS_OAUTH_REFRESH_REQUIRED', null],
  ] as const)('a lookup failing because %s: verdict %s', async (_case, code, verdict) => {
    const h = setup({ handlers: { execute: operations({ 'alpha/lookup-contact': [refuse(code)] }) } });
    const { verdicts } = recording(h);
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] })).rejects.toMatchObject({ code });
    expect(verdicts).toEqual(verdict === null ? [] : [`alpha:${verdict}`]);
  });

  it('counts every request of a plan, the optional ones too, and the next success accepts the credential again', async () => {
    const adapter = remoteAdapter('alpha', { createCallerLookup: () => [LOOKUP, NOTES], mapCallerLookup: () => resolved('rec-1') });
    const h = setup({
      connectors: [adapter],
      handlers: { execute: operations({ 'alpha/lookup-contact': ['Anna'], 'alpha/lookup-notes': [refuse('BUSINESS_CONNECTOR_CREDENTIAL_REJECTED'), 'Notiz'] }) },
    });
    const { verdicts, remove } = recording(h);
    await expect(h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] })).resolves.toEqual(resolved('rec-1'));
    expect([...verdicts].sort()).toEqual(['alpha:accepted', 'alpha:refused']);
    verdicts.length = 0;
    await h.runtime.executeRequest('alpha', NOTES);
    expect(verdicts).toEqual(['alpha:accepted']);
    remove();
    await h.runtime.executeRequest('alpha', NOTES);
    expect(verdicts).toEqual(['alpha:accepted']);
  });

  it('takes a key the provider accepted at connecting as accepted, and says nothing of a refused one', async () => {
    const h = setup();
    const { verdicts } = recording(h);
    h.native.answers.execute = refuse('BUSINESS_CONNECTOR_REQUEST_FAILED');
    await h.runtime.connect('alpha', 'key-0123456789abcdefghij');
    expect(verdicts).toEqual(['alpha:accepted']);
    h.native.answers.connect = refuse('BUSINESS_CONNECTOR_CREDENTIAL_REJECTED');
    await expect(h.runtime.connect('alpha', 'key-refused-0123456789ab')).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_CREDENTIAL_REJECTED' });
    expect(verdicts).toEqual(['alpha:accepted']);
  });

  it("says nothing of an answer that arrives after an account change: it was the previous account's credential", async () => {
    const gate = deferred();
    const h = setup({ handlers: { execute: operations({ 'alpha/lookup-contact': [async () => (await gate.promise, refuse('BUSINESS_CONNECTOR_CREDENTIAL_REJECTED')())] }) } });
    const { verdicts } = recording(h);
    const resolving = h.runtime.resolveCaller({ providerKey: 'alpha', phoneNumber: PHONE, widgetIds: [] });
    await vi.waitFor(() => expect(h.native.executed()).toHaveLength(1));
    h.runtime.resetForAccountChange();
    gate.resolve(undefined);
    await expect(resolving).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_CREDENTIAL_REJECTED' });
    expect(verdicts).toEqual([]);
  });
});
