import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import type { BusinessContactSearchProjection } from '@rir-cti/connector-sdk/contacts';
import type { CallerLookupProjection, OperationRequest } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import { listBusinessConnectors } from '@rir-cti/connectors/registry';
import {
  BusinessConnections,
  type BusinessConnectorSnapshot,
  type BusinessSnapshotListener,
  type CredentialPersistence,
  type CredentialVerdictListener,
  type WidgetSelection,
} from './businessConnections';
import {
  BusinessOperations,
  type BusinessContactCreateOutcome,
  type BusinessContactTarget,
  type ContactSearchSource,
  type CreateContactInput,
  type LocalFileInspectionInput,
  type ResolveCallerInput,
} from './businessOperations';
import type { CallerBookTimers } from './callerBooks';
import type { LocalTabularImportInput, LocalTabularImportResult, LocalTabularInspection } from './localTabular';
import type { BusinessConnectorNativePort } from './nativePort';

// The web UI's owner of the business connections: which providers are connected, which pop-up
// fields each offers, which need a renewed authorization (businessConnections), and the running of
// the adapters' plans (businessOperations). It holds no secret. Every asynchronous operation ends
// with "BUSINESS_CONNECTOR_ACCOUNT_CHANGED", publishing nothing, when the account generation changed
// while it waited.
export type BusinessConnectorRuntime = {
  getSnapshot(): readonly BusinessConnectorSnapshot[];
  // Calls the listener at once with the current list, then with every new list; returns its removal.
  subscribe(listener: BusinessSnapshotListener): () => void;
  // Calls the listener with what every answer of the current account says of a provider's stored
  // credential: "refused" when the provider refused the credential itself (it must be connected again),
  // "accepted" when an operation succeeded or a connection stored an accepted key. Returns its removal.
  // The one signal of a refused credential: whatever a provider's credential vouched for hooks it here.
  subscribeCredentialVerdicts(listener: CredentialVerdictListener): () => void;
  // Synchronous and never fails: called at every sign-in and sign-out before anything is awaited.
  resetForAccountChange(): void;
  getAccountGeneration(): number;
  assertAccountGeneration(expectedAccountGeneration: number): void;
  refresh(): Promise<readonly BusinessConnectorSnapshot[]>;
  // The current list after this generation's first hydration, which all callers share.
  ensureReady(): Promise<readonly BusinessConnectorSnapshot[]>;
  // Recovers the fields a pop-up layout selects but a provider lacks, at most once a minute per provider.
  ensureSelectedWidgets(selections: readonly WidgetSelection[]): Promise<readonly BusinessConnectorSnapshot[]>;
  connect(providerKey: string, secret: string): Promise<BusinessConnectorSnapshot>;
  inspectLocalFile(input: LocalFileInspectionInput): Promise<LocalTabularInspection>;
  importLocalFile(input: LocalTabularImportInput): Promise<{ result: LocalTabularImportResult; snapshot: BusinessConnectorSnapshot }>;
  acceptOAuthConnection(providerKey: string, discoveryPayload: unknown, credentialPersistence?: CredentialPersistence): BusinessConnectorSnapshot;
  requiresSecurePersistence(providerKey: string): boolean;
  requiresAuthorizationRefresh(providerKey: string): boolean;
  requiresReauthorization(providerKey: string): boolean;
  persistCredential(providerKey: string): Promise<void>;
  disconnect(providerKey: string): Promise<void>;
  // The native side decides whether the URL may open; the only member the call pop-up uses.
  openRecord(providerKey: string, url: string): Promise<void>;
  discoverWidgets(providerKey: string): Promise<readonly BusinessWidgetDefinition[]>;
  // A failure (native code, invalid plan, account change) means "unavailable", never "not found".
  resolveCaller(input: ResolveCallerInput): Promise<CallerLookupProjection>;
  // After a session renewal: the contact books kept for caller lookups under another business
  // operation scope (the renewal found another account and purged its data) go.
  dropCallerBooksOfOtherScopes(): Promise<void>;
  contactCreateTargets(): Promise<readonly BusinessContactTarget[]>;
  createContact(input: CreateContactInput): Promise<BusinessContactCreateOutcome>;
  contactSearchSources(): readonly ContactSearchSource[];
  searchContacts(input: { readonly providerKey: string; readonly query: string }): Promise<BusinessContactSearchProjection>;
  executeRequest(providerKey: string, request: OperationRequest, accountGeneration?: number, accountScope?: string): Promise<unknown>;
  captureNativeAccountScope(accountGeneration: number): Promise<string>;
};

export type BusinessConnectorRuntimeOptions = {
  port: BusinessConnectorNativePort;
  // The registry's adapters, in registry order.
  connectors?: readonly BusinessConnectorAdapter[];
  // Epoch milliseconds.
  now?: () => number;
  // For the background reads of the kept contact books.
  timers?: CallerBookTimers;
};

export function createBusinessConnectorRuntime(options: BusinessConnectorRuntimeOptions): BusinessConnectorRuntime {
  const now = options.now ?? Date.now;
  const connections = new BusinessConnections(options.port, options.connectors ?? listBusinessConnectors(), now);
  const operations = new BusinessOperations(connections, options.port, now, options.timers);
  // Members are bound, so a caller may hand one on (`runtime.openRecord`) without its object.
  return Object.freeze({
    getSnapshot: connections.getSnapshot.bind(connections),
    subscribe: connections.subscribe.bind(connections),
    subscribeCredentialVerdicts: connections.subscribeCredentialVerdicts.bind(connections),
    resetForAccountChange: connections.resetForAccountChange.bind(connections),
    getAccountGeneration: connections.getAccountGeneration.bind(connections),
    assertAccountGeneration: connections.assertAccountGeneration.bind(connections),
    refresh: connections.refresh.bind(connections),
    ensureReady: connections.ensureReady.bind(connections),
    ensureSelectedWidgets: connections.ensureSelectedWidgets.bind(connections),
    connect: connections.connect.bind(connections),
    inspectLocalFile: operations.inspectLocalFile.bind(operations),
    importLocalFile: operations.importLocalFile.bind(operations),
    acceptOAuthConnection: connections.acceptOAuthConnection.bind(connections),
    requiresSecurePersistence: connections.requiresSecurePersistence.bind(connections),
    requiresAuthorizationRefresh: connections.requiresAuthorizationRefresh.bind(connections),
    requiresReauthorization: connections.requiresReauthorization.bind(connections),
    persistCredential: connections.persistCredential.bind(connections),
    disconnect: connections.disconnect.bind(connections),
    openRecord: operations.openRecord.bind(operations),
    discoverWidgets: connections.discoverWidgets.bind(connections),
    resolveCaller: operations.resolveCaller.bind(operations),
    dropCallerBooksOfOtherScopes: operations.books.dropOtherScopes.bind(operations.books),
    contactCreateTargets: operations.contactCreateTargets.bind(operations),
    createContact: operations.createContact.bind(operations),
    contactSearchSources: operations.contactSearchSources.bind(operations),
    searchContacts: operations.searchContacts.bind(operations),
    executeRequest: operations.executeRequest.bind(operations),
    captureNativeAccountScope: operations.captureNativeAccountScope.bind(operations),
  });
}
