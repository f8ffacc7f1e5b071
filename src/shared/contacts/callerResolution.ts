import { businessConnectorRuntime } from '../provider-connections/businessConnectorRuntime';

// What caller resolution and contact capture need of the business connector runtime, declared
// here narrowly so that the runtime fits by its shape. Until connectors exist the shared instance
// lacks these members, and the pop-up works as with no connector connected.

export type BusinessWidgetDefinitionView = {
  readonly id: string;
  readonly label: string;
  readonly description: string;
  readonly presentation: string;
  readonly popularity?: number;
  readonly defaultEnabled?: boolean;
  readonly catalogSection?: { readonly id: string; readonly label: string; readonly order: number };
};

export type BusinessConnectorSnapshotView = {
  readonly providerKey: string;
  readonly displayName: string;
  readonly connected: boolean;
  readonly widgets: readonly BusinessWidgetDefinitionView[];
};

export type BusinessActivityView = { readonly kind: string; readonly title: string; readonly occurredAt: string };

export type BusinessWidgetProjectionView = {
  readonly widgetId: string;
  readonly label?: string;
  readonly value: string;
  readonly actionUrl?: string;
  readonly activities?: readonly BusinessActivityView[];
};

export type CallerLookupProjectionView = {
  readonly status: 'resolved' | 'ambiguous' | 'not-found';
  readonly recordReference?: string;
  readonly widgets: readonly BusinessWidgetProjectionView[];
  readonly candidates?: readonly { readonly recordReference: string; readonly widgets: readonly BusinessWidgetProjectionView[] }[];
};

export type BusinessContactTargetView = {
  readonly providerKey: string;
  readonly displayName: string;
  readonly optionalFields: readonly string[];
};

export type WidgetSelection = { providerKey: string; widgetIds: string[] };

export type ResolveCallerInput = {
  providerKey: string;
  phoneNumber: string;
  widgetIds: string[];
  expectedAccountGeneration?: number;
  expectedAccountScope?: string;
};

export type CreateContactInput = {
  providerKey: string;
  phoneNumber: string;
  firstName: string;
  lastName?: string;
  companyName?: string;
  expectedAccountGeneration?: number;
  expectedAccountScope?: string;
};

export type CallerResolutionPort = {
  ensureSelectedWidgets(selections: WidgetSelection[]): Promise<readonly BusinessConnectorSnapshotView[]>;
  resolveCaller(input: ResolveCallerInput): Promise<CallerLookupProjectionView>;
  contactCreateTargets(): Promise<readonly BusinessContactTargetView[]>;
  createContact(input: CreateContactInput): Promise<{ readonly outcome: 'created' | 'existing'; readonly recordReference?: string }>;
};

// The runtime of a build without business connectors: ready, nothing connected, nothing writable.
export const withoutBusinessConnectors: CallerResolutionPort = {
  ensureSelectedWidgets: () => Promise.resolve([]),
  resolveCaller: () => Promise.reject(new Error('BUSINESS_CONNECTOR_UNAVAILABLE')),
  contactCreateTargets: () => Promise.resolve([]),
  createContact: () => Promise.reject(new Error('BUSINESS_CONTACT_CREATE_UNAVAILABLE')),
};

const PORT_MEMBERS = ['ensureSelectedWidgets', 'resolveCaller', 'contactCreateTargets', 'createContact'] as const;

export function callerResolutionOf(runtime: object): CallerResolutionPort {
  const complete = PORT_MEMBERS.every((member) => typeof Reflect.get(runtime, member) === 'function');
  return complete ? (runtime as CallerResolutionPort) : withoutBusinessConnectors;
}

export function sharedCallerResolution(): CallerResolutionPort {
  return callerResolutionOf(businessConnectorRuntime);
}
