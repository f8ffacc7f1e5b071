import { defineBusinessConnector, type BusinessConnectorAdapter, type BusinessConnectorAdapterDefinition } from '@rir-cti/connector-sdk/adapter';
import type { BusinessCapability } from '@rir-cti/connector-sdk/manifest';
import type { CallerLookupProjection } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import type { BusinessConnectorHydration, BusinessConnectorNativePort, BusinessConnectorStatus } from '../nativePort';

// The port without one of its optional members.
export function withoutMember(port: BusinessConnectorNativePort, member: 'persistCredential' | 'inspectLocalFile' | 'importLocalFile'): BusinessConnectorNativePort {
  const copy = { ...port };
  delete copy[member];
  return copy;
}

// A native port that records every call and answers from replaceable handlers, and adapters that
// plan fixed operations, for tests of the runtime. A handler may return a promise to hold its answer.

export const SCOPE = '7d9f2c4e-8a1b-4c3d-9e5f-0a1b2c3d4e5f';

export type ExecuteCall = {
  readonly providerKey: string;
  readonly operationId: string;
  readonly body: unknown;
  readonly query: unknown;
  readonly expectedAccountScope: string | undefined;
};

type Handlers = {
  captureAccountScope: () => unknown;
  hydrate: (providerKey: string) => unknown;
  status: (providerKey: string) => unknown;
  connect: (providerKey: string, secret: string) => unknown;
  persistCredential: (providerKey: string) => unknown;
  disconnect: (providerKey: string) => unknown;
  execute: (call: ExecuteCall) => unknown;
  openRecord: (providerKey: string, url: string) => unknown;
  inspectLocalFile: (providerKey: string, fileName: string, contents: string) => unknown;
  importLocalFile: (input: unknown) => unknown;
};

export const connectedHydration = (providerKey: string, change: Partial<BusinessConnectorHydration> = {}): BusinessConnectorHydration => ({
  providerKey,
  connected: true,
  refreshRequired: false,
  reauthorizationRequired: false,
  discoveryPayload: null,
  ...change,
});

const status = (providerKey: string, connected: boolean): BusinessConnectorStatus => ({ providerKey, connected });

export function recordingPort(handlers: Partial<Handlers> = {}) {
  const calls: { member: keyof Handlers; args: unknown[] }[] = [];
  const answers: Handlers = {
    captureAccountScope: () => SCOPE,
    hydrate: (providerKey) => connectedHydration(providerKey),
    status: (providerKey) => status(providerKey, true),
    connect: (providerKey) => status(providerKey, true),
    persistCredential: (providerKey) => status(providerKey, true),
    disconnect: (providerKey) => status(providerKey, false),
    execute: (call) => {
      throw new Error(`no answer for ${call.providerKey}/${call.operationId}`);
    },
    openRecord: () => undefined,
    inspectLocalFile: () => {
      throw new Error('no inspection');
    },
    importLocalFile: () => {
      throw new Error('no import');
    },
    ...handlers,
  };
  const run = async <T>(member: keyof Handlers, args: unknown[], answer: () => unknown): Promise<T> => {
    calls.push({ member, args });
    return (await answer()) as T;
  };
  const port: Required<BusinessConnectorNativePort> = {
    captureAccountScope: () => run('captureAccountScope', [], () => answers.captureAccountScope()),
    hydrate: (providerKey) => run('hydrate', [providerKey], () => answers.hydrate(providerKey)),
    status: (providerKey) => run('status', [providerKey], () => answers.status(providerKey)),
    connect: (providerKey, secret) => run('connect', [providerKey, secret], () => answers.connect(providerKey, secret)),
    persistCredential: (providerKey) => run('persistCredential', [providerKey], () => answers.persistCredential(providerKey)),
    disconnect: (providerKey) => run('disconnect', [providerKey], () => answers.disconnect(providerKey)),
    execute: (providerKey, operationId, body, query, expectedAccountScope) => {
      const call = { providerKey, operationId, body, query, expectedAccountScope };
      return run('execute', [call], () => answers.execute(call));
    },
    openRecord: (providerKey, url) => run('openRecord', [providerKey, url], () => answers.openRecord(providerKey, url)),
    inspectLocalFile: (providerKey, fileName, contents) =>
      run('inspectLocalFile', [providerKey, fileName, contents], () => answers.inspectLocalFile(providerKey, fileName, contents)),
    importLocalFile: (input) => run('importLocalFile', [input], () => answers.importLocalFile(input)),
  };
  return {
    port,
    calls,
    answers,
    count: (member: keyof Handlers) => calls.filter((call) => call.member === member).length,
    executed: () => calls.filter((call) => call.member === 'execute').map((call) => call.args[0] as ExecuteCall),
  };
}

export function widget(id: string, change: Partial<BusinessWidgetDefinition> = {}): BusinessWidgetDefinition {
  return {
    id,
    label: id,
    description: `Feld ${id}`,
    presentation: 'text',
    popularity: 500,
    defaultEnabled: false,
    value: { kind: 'property', propertyName: id },
    ...change,
  };
}

const operation = (id: string, method: 'GET' | 'POST' = 'POST') => ({
  id,
  method,
  path: `/v1/${id}`,
  timeoutMilliseconds: 8_000,
  maximumRequestBytes: 8_192,
  maximumResponseBytes: 262_144,
});

const ALL_CAPABILITIES: BusinessCapability[] = ['caller-lookup', 'contact-search', 'contact-create'];

// A remote adapter whose caller lookup runs "lookup-contact" (required) and whose every mapping
// returns the payload as it came; a discovery payload {widgets} yields those widgets.
export function remoteAdapter(
  providerKey: string,
  change: Partial<BusinessConnectorAdapterDefinition> = {},
  capabilities: BusinessCapability[] = ALL_CAPABILITIES,
): BusinessConnectorAdapter {
  const canCreate = capabilities.includes('contact-create');
  return defineBusinessConnector({
    manifest: {
      providerKey,
      displayName: `Anbieter ${providerKey}`,
      version: '1.0.0',
      category: 'business',
      executionTargets: ['edge-runtime'],
      capabilities,
      ...(canCreate ? { contactCreate: { optionalFields: ['last-name'] } } : {}),
      credential: { strategy: 'edge-oauth2-authorization-code', requiredScopes: ['contacts'], authorizationOrigins: ['https://login.example.test'] },
      httpPermissions: [
        {
          origin: 'https://api.example.test',
          methods: ['GET', 'POST'],
          pathPrefixes: ['/v1/'],
          timeoutMilliseconds: 8_000,
          maximumResponseBytes: 262_144,
          redirects: 'reject',
        },
      ],
      operations: [
        operation('discover-fields', 'GET'),
        operation('lookup-contact'),
        operation('lookup-notes'),
        operation('search-contacts'),
        operation('create-contact'),
      ],
      recordUrlOrigins: ['https://app.example.test'],
    },
    recommendedWidgets: [widget('contact.name', { presentation: 'person' })],
    discoverWidgets(payload) {
      if (typeof payload === 'object' && payload !== null && 'widgets' in payload) return (payload as { widgets: BusinessWidgetDefinition[] }).widgets;
      if (typeof payload === 'object' && payload !== null && 'operations' in payload) {
        return (payload as { operations: { payload: { widgets: BusinessWidgetDefinition[] } }[] }).operations.flatMap((entry) => entry.payload.widgets);
      }
      return [widget('contact.name', { presentation: 'person' })];
    },
    createCallerLookup: ({ phoneNumber }) => [{ operationId: 'lookup-contact', failureMode: 'required', body: { phoneNumber } }],
    mapCallerLookup: ({ responses }) => responses.find((response) => response.operationId === 'lookup-contact')?.payload as CallerLookupProjection,
    createContactSearch: ({ query }) => [{ operationId: 'search-contacts', failureMode: 'required', query: { q: query } }],
    mapContactSearch: ({ responses }) => responses[0]?.payload as never,
    createContact: (input) => ({ operationId: 'create-contact', failureMode: 'required', body: input }),
    mapContactCreate: (payload) => payload as never,
    ...change,
  });
}

// A local tabular adapter like the CSV provider's.
export function localAdapter(providerKey = 'csv', change: Partial<BusinessConnectorAdapterDefinition> = {}): BusinessConnectorAdapter {
  return defineBusinessConnector({
    manifest: {
      providerKey,
      displayName: 'CSV-Datei',
      version: '1.1.0',
      category: 'business',
      executionTargets: ['edge-runtime'],
      capabilities: ['caller-lookup', 'contact-search', 'local-dataset-import'],
      credential: { strategy: 'edge-local-tabular-file', acceptedFileExtensions: ['csv'], maximumFileBytes: 5_242_880, maximumRows: 50_000, maximumColumns: 100 },
      httpPermissions: [],
      operations: [operation('lookup-contact'), operation('search-contacts')],
      recordUrlOrigins: [],
    },
    recommendedWidgets: [],
    discoverWidgets: (payload) =>
      typeof payload === 'object' && payload !== null && 'columns' in payload
        ? (payload as { columns: { id: string; label: string }[] }).columns.map((column) => widget(`contact.${column.id}`, { label: column.label }))
        : [],
    createCallerLookup: ({ phoneNumber }) => [{ operationId: 'lookup-contact', failureMode: 'required', body: { phoneNumber } }],
    mapCallerLookup: () => ({ status: 'not-found', widgets: [] }),
    ...change,
  });
}
