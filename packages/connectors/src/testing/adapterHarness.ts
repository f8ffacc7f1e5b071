import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import type { OperationResponse } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import { createBusinessConnectorRuntime } from '@rir-cti/edge-runtime/business-connectors/businessConnectorRuntime';
import { connectedHydration, recordingPort, type ExecuteCall } from '@rir-cti/edge-runtime/business-connectors/testing/businessConnectorFakes';

// Helpers for the adapter suites: answers by operation id, the widgets of an adapter by id, and the
// real business connector runtime over the recording native port.

export const responses = (answers: Record<string, unknown>): OperationResponse[] =>
  Object.entries(answers).map(([operationId, payload]) => ({ operationId, payload }));

export function widgetsById(widgets: readonly BusinessWidgetDefinition[], ids: readonly string[]): BusinessWidgetDefinition[] {
  return ids.map((id) => {
    const found = widgets.find((widget) => widget.id === id);
    if (found === undefined) throw new Error(`no widget ${id}`);
    return found;
  });
}

// Keys sorted at every level, as the native side writes a request body.
export function sortedJson(value: unknown): string {
  const sort = (entry: unknown): unknown => {
    if (Array.isArray(entry)) return entry.map(sort);
    if (entry !== null && typeof entry === 'object') {
      return Object.fromEntries(Object.keys(entry).sort().map((key) => [key, sort((entry as Record<string, unknown>)[key])]));
    }
    return entry;
  };
  return JSON.stringify(sort(value));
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
