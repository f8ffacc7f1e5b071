import { z } from 'zod/mini';
import type {
  BusinessContactCreateInput,
  BusinessContactCreateProjection,
  BusinessContactSearchProjection,
} from './contacts';
import { BusinessConnectorManifestSchema, type BusinessConnectorManifest, type BusinessConnectorManifestInput } from './manifest';
import type { CallerLookupProjection, OperationPlan, OperationRequest, OperationResponse } from './plans';
import { BusinessWidgetDefinitionListSchema, type BusinessWidgetDefinition, type BusinessWidgetProjection } from './widgets';

// One business provider of the web UI: it knows the provider's data, plans catalog operations and
// maps their answers, but sends nothing, holds no credential and keeps no state between calls.
// The optional members come in pairs; a pair with one member missing counts as absent.
export type BusinessConnectorAdapter = {
  readonly manifest: BusinessConnectorManifest;
  // Offered when no discovery result is at hand; may be empty.
  readonly recommendedWidgets: readonly BusinessWidgetDefinition[];
  // Answers `recommendedWidgets` for a payload not of its kind; may throw.
  discoverWidgets(discoveryPayload: unknown): readonly BusinessWidgetDefinition[];
  createContactSearch?(input: { readonly query: string }): OperationPlan;
  mapContactSearch?(input: { readonly query: string; readonly responses: readonly OperationResponse[] }): BusinessContactSearchProjection;
  // Throws for a number outside the adapter's accepted form.
  createCallerLookup(input: { readonly phoneNumber: string; readonly widgets: readonly BusinessWidgetDefinition[] }): OperationPlan;
  mapCallerLookup(input: {
    readonly phoneNumber: string;
    readonly responses: readonly OperationResponse[];
    readonly widgets: readonly BusinessWidgetDefinition[];
  }): CallerLookupProjection;
  createContact?(input: BusinessContactCreateInput): OperationRequest;
  mapContactCreate?(payload: unknown): BusinessContactCreateProjection;
  // An empty plan means no follow-up.
  createRelatedLookup?(input: {
    readonly recordReference: string;
    readonly widgets: readonly BusinessWidgetDefinition[];
    readonly currentProjection: CallerLookupProjection;
  }): OperationPlan;
  mapRelatedLookup?(input: {
    readonly recordReference: string;
    readonly responses: readonly OperationResponse[];
    readonly widgets: readonly BusinessWidgetDefinition[];
    readonly currentProjection: CallerLookupProjection;
  }): readonly BusinessWidgetProjection[];
};

// An adapter as its module writes it: the manifest before its defaults are filled in.
export type BusinessConnectorAdapterDefinition = Omit<BusinessConnectorAdapter, 'manifest'> & {
  readonly manifest: BusinessConnectorManifestInput;
};

// Checks the manifest and the recommended widgets when the adapter's module loads, so that a broken
// adapter is never registered half-way, and hands back the adapter with the checked values.
export function defineBusinessConnector(definition: BusinessConnectorAdapterDefinition): BusinessConnectorAdapter {
  const manifest = z.parse(BusinessConnectorManifestSchema, definition.manifest);
  const recommendedWidgets = z.parse(BusinessWidgetDefinitionListSchema, definition.recommendedWidgets);
  return Object.freeze({ ...definition, manifest: deepFreeze(manifest), recommendedWidgets: deepFreeze(recommendedWidgets) });
}

export function deepFreeze<T>(value: T): T {
  if (typeof value === 'object' && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const member of Object.values(value)) deepFreeze(member);
  }
  return value;
}
