import type { OperationResponse } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';

// Helpers for the adapter suites: answers by operation id and the widgets of an adapter by id. The
// suites that run an adapter through the business connector runtime live in the edge runtime's
// package, which depends on this one.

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
