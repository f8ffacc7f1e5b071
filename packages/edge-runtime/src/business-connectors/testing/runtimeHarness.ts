import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import type { CallerLookupProjection } from '@rir-cti/connector-sdk/plans';
import { findBusinessConnector } from '@rir-cti/connectors/registry';
import type { BusinessConnectorSnapshot } from '../businessConnections';
import { createBusinessConnectorRuntime } from '../businessConnectorRuntime';
import type { BusinessConnectorNativePort } from '../nativePort';
import { connectedHydration, recordingPort, remoteAdapter, widget, type ExecuteCall } from './businessConnectorFakes';

// The real business connector runtime over the recording native port: with the fake adapters for the
// runtime's own suites, and with a registered provider's adapter for the suites of each provider.

export const PHONE = '+49301234567';
export const ACCOUNT_CHANGED = { code: 'BUSINESS_CONNECTOR_ACCOUNT_CHANGED' };

export const NAME = widget('contact.name', { presentation: 'person' });
export const NOTE = widget('contact.note', { presentation: 'note' });
export const COMPANY = widget('contact.company', { presentation: 'company' });

export const resolved = (recordReference: string | undefined, widgets: CallerLookupProjection['widgets'] = []): CallerLookupProjection => ({
  status: 'resolved',
  ...(recordReference === undefined ? {} : { recordReference }),
  widgets,
});
export const notFound: CallerLookupProjection = { status: 'not-found', widgets: [] };

type Setup = {
  connectors?: BusinessConnectorAdapter[];
  handlers?: Parameters<typeof recordingPort>[0];
  port?: (port: ReturnType<typeof recordingPort>['port']) => BusinessConnectorNativePort;
};

export function setup({ connectors = [remoteAdapter('alpha'), remoteAdapter('beta')], handlers = {}, port = (value) => value }: Setup = {}) {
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
export function operations(script: Record<string, unknown[]>) {
  const remaining = new Map(Object.entries(script).map(([key, answers]) => [key, [...answers]]));
  return (call: ExecuteCall) => {
    const answers = remaining.get(`${call.providerKey}/${call.operationId}`);
    if (answers === undefined || answers.length === 0) throw new Error(`unexpected ${call.providerKey}/${call.operationId}`);
    const answer = answers.length > 1 ? answers.shift() : answers[0];
    return typeof answer === 'function' ? (answer as () => unknown)() : answer;
  };
}

export const refuse = (code: string) => () => Promise.reject(Object.assign(new Error(code), { code }));

export function registeredAdapter(providerKey: string): BusinessConnectorAdapter {
  const adapter = findBusinessConnector(providerKey);
  if (adapter === null) throw new Error(`no registered adapter ${providerKey}`);
  return adapter;
}

// Each operation answers from the table: a value as it stands, a function with the call, an Error by failing.
export function runtimeWith(adapter: BusinessConnectorAdapter, answers: Record<string, unknown>, discoveryPayload: unknown = null) {
  const native = recordingPort({
    hydrate: (providerKey) => connectedHydration(providerKey, { discoveryPayload: discoveryPayload as never }),
    execute: (call: ExecuteCall) => {
      if (!(call.operationId in answers)) throw Object.assign(new Error('BUSINESS_CONNECTOR_PROVIDER_REJECTED'), { code: 'BUSINESS_CONNECTOR_PROVIDER_REJECTED' });
      const answer = answers[call.operationId];
      if (answer instanceof Error) throw answer;
      return typeof answer === 'function' ? (answer as (call: ExecuteCall) => unknown)(call) : answer;
    },
  });
  const runtime = createBusinessConnectorRuntime({ port: native.port, connectors: [adapter] });
  return { runtime, native };
}
