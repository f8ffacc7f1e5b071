import { z } from 'zod/mini';
import { UuidSchema } from '@rir-cti/contracts/identity';
import { E164PhoneNumberSchema } from '@rir-cti/contracts/relay';
import { deepFreeze, type BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import {
  BusinessContactCreateInputSchema,
  BusinessContactCreateProjectionSchema,
  BusinessContactSearchInputSchema,
  BusinessContactSearchProjectionSchema,
  type BusinessContactCreateInput,
  type BusinessContactCreateOptionalField,
  type BusinessContactSearchProjection,
} from '@rir-cti/connector-sdk/contacts';
import { LOCAL_TABULAR_FILE_STRATEGY } from '@rir-cti/connector-sdk/manifest';
import {
  MAXIMUM_PLAN_REQUESTS,
  OperationRequestSchema,
  type CallerLookupProjection,
  type OperationPlan,
  type OperationRequest,
  type OperationResponse,
} from '@rir-cti/connector-sdk/plans';
import { BusinessWidgetDefinitionListSchema, type BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import { listBusinessConnectors } from '@rir-cti/connectors/registry';
import { BusinessConnectorCode, BusinessConnectorError } from './errors';
import {
  LocalTabularImportInputSchema,
  type LocalTabularImportInput,
  type LocalTabularImportResult,
  type LocalTabularInspection,
} from './localTabular';
import type { BusinessConnectorNativePort } from './nativePort';
import { boundedCallerLookupProjection } from './popupBounds';

export type BusinessConnectorSnapshot = {
  readonly providerKey: string;
  readonly displayName: string;
  // The last validated connection state.
  readonly connected: boolean;
  // The pop-up fields this provider offers now.
  readonly widgets: readonly BusinessWidgetDefinition[];
};

export type BusinessSnapshotListener = (snapshots: readonly BusinessConnectorSnapshot[]) => void;

export type WidgetSelection = { readonly providerKey: string; readonly widgetIds: readonly string[] };

export type CredentialPersistence = 'system_vault' | 'process_memory';

export type AccountFence = {
  // The generation and the business operation scope that the caller captured for its task.
  readonly expectedAccountGeneration?: number;
  readonly expectedAccountScope?: string;
};

export type ResolveCallerInput = AccountFence & {
  readonly providerKey: string;
  readonly phoneNumber: string;
  readonly widgetIds: readonly string[];
};

export type CreateContactInput = AccountFence & {
  readonly providerKey: string;
  readonly phoneNumber: string;
  readonly firstName: string;
  readonly lastName?: string;
  readonly companyName?: string;
};

export type BusinessContactTarget = {
  readonly providerKey: string;
  readonly displayName: string;
  readonly optionalFields: readonly BusinessContactCreateOptionalField[];
};

export type BusinessContactCreateOutcome = {
  readonly outcome: 'created' | 'existing';
  readonly recordReference: string;
};

export type ContactSearchSource = { readonly providerKey: string; readonly displayName: string };

export type LocalFileInspectionInput = { readonly providerKey: string; readonly fileName: string; readonly contents: string };

// The web UI's owner of the business connections: which providers are connected, which pop-up
// fields each offers, which need a renewed authorization, and the running of the adapters' plans.
// It holds no secret. Every asynchronous operation ends with "BUSINESS_CONNECTOR_ACCOUNT_CHANGED",
// publishing nothing, when the account generation changed while it waited.
export type BusinessConnectorRuntime = {
  getSnapshot(): readonly BusinessConnectorSnapshot[];
  // Calls the listener at once with the current list, then with every new list; returns its removal.
  subscribe(listener: BusinessSnapshotListener): () => void;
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
};

export const WIDGET_RECOVERY_INTERVAL_MILLISECONDS = 60_000;

const DISCOVERY_OPERATION_PREFIX = 'discover-';

function fail(code: string): never {
  throw new BusinessConnectorError(code);
}

// 1 to 5 well-formed requests with pairwise different operation ids, checked before anything runs.
export function validateOperationPlan(requests: unknown): OperationPlan {
  if (!Array.isArray(requests) || requests.length < 1 || requests.length > MAXIMUM_PLAN_REQUESTS) {
    fail(BusinessConnectorCode.operationPlanInvalid);
  }
  const ids = new Set<string>();
  for (const request of requests) {
    if (!OperationRequestSchema.safeParse(request).success) fail(BusinessConnectorCode.operationPlanInvalid);
    const { operationId } = request as OperationRequest;
    if (ids.has(operationId)) fail(BusinessConnectorCode.operationPlanInvalid);
    ids.add(operationId);
  }
  return requests as OperationPlan;
}

const canSearch = (adapter: BusinessConnectorAdapter) =>
  adapter.manifest.capabilities.includes('contact-search') && adapter.createContactSearch !== undefined && adapter.mapContactSearch !== undefined;

const canCreate = (adapter: BusinessConnectorAdapter) =>
  adapter.manifest.capabilities.includes('contact-create') && adapter.createContact !== undefined && adapter.mapContactCreate !== undefined;

const hasRelatedLookup = (adapter: BusinessConnectorAdapter) =>
  adapter.createRelatedLookup !== undefined && adapter.mapRelatedLookup !== undefined;

// The follow-up values only add to a found caller: a mapping that fails drops them, never the caller.
function relatedValues(adapter: BusinessConnectorAdapter, input: Parameters<NonNullable<BusinessConnectorAdapter['mapRelatedLookup']>>[0]) {
  try {
    return adapter.mapRelatedLookup?.(input) ?? [];
  } catch {
    return [];
  }
}

type RefreshOutcome =
  | { readonly kind: 'failed' }
  | { readonly kind: 'disconnected' }
  | {
      readonly kind: 'connected';
      readonly refreshRequired: boolean;
      readonly reauthorizationRequired: boolean;
      readonly widgets: readonly BusinessWidgetDefinition[];
    };

type RecoveryAttempt = { readonly attemptedAt: number; readonly pending: Promise<void> };

function toggle(set: Set<string>, key: string, member: boolean): void {
  if (member) set.add(key);
  else set.delete(key);
}

class Runtime {
  private accountGeneration = 0;
  private readyPromise: Promise<readonly BusinessConnectorSnapshot[]> | null = null;
  private readonly refreshRequiredProviderKeys = new Set<string>();
  private readonly reauthorizationRequiredProviderKeys = new Set<string>();
  private readonly processOnlyCredentialProviderKeys = new Set<string>();
  // How often each provider's state has changed, so that a refresh begun before a change leaves it alone;
  // the second counts only connection changes, which a widget recovery is not.
  private readonly changes = new Map<string, number>();
  private readonly connectionChanges = new Map<string, number>();
  // Keys carry the generation, so an account change need not empty it.
  private readonly pendingContactWrites = new Set<string>();
  private readonly catalogRecovery = new Map<string, RecoveryAttempt>();
  private readonly disconnectedSnapshots: readonly BusinessConnectorSnapshot[];
  private snapshots: readonly BusinessConnectorSnapshot[];
  // Wrapped, so that one listener subscribed twice is called twice and removed once per removal.
  private readonly listeners = new Set<{ readonly listener: BusinessSnapshotListener }>();
  private readonly port: BusinessConnectorNativePort;
  private readonly connectors: readonly BusinessConnectorAdapter[];
  private readonly now: () => number;

  constructor(options: BusinessConnectorRuntimeOptions) {
    this.port = options.port;
    this.connectors = [...(options.connectors ?? listBusinessConnectors())];
    this.now = options.now ?? Date.now;
    this.disconnectedSnapshots = Object.freeze(this.connectors.map((adapter) => this.disconnectedSnapshot(adapter)));
    this.snapshots = this.disconnectedSnapshots;
  }

  getSnapshot(): readonly BusinessConnectorSnapshot[] {
    return this.snapshots;
  }

  subscribe(listener: BusinessSnapshotListener): () => void {
    const entry = { listener };
    this.listeners.add(entry);
    listener(this.snapshots);
    return () => {
      this.listeners.delete(entry);
    };
  }

  resetForAccountChange(): void {
    this.accountGeneration += 1;
    this.readyPromise = null;
    this.refreshRequiredProviderKeys.clear();
    this.reauthorizationRequiredProviderKeys.clear();
    this.processOnlyCredentialProviderKeys.clear();
    this.catalogRecovery.clear();
    this.publish(this.disconnectedSnapshots);
  }

  getAccountGeneration(): number {
    return this.accountGeneration;
  }

  assertAccountGeneration(expectedAccountGeneration: number): void {
    if (expectedAccountGeneration !== this.accountGeneration) fail(BusinessConnectorCode.accountChanged);
  }

  async refresh(): Promise<readonly BusinessConnectorSnapshot[]> {
    const generation = this.accountGeneration;
    const noted = new Map(this.snapshots.map((snapshot) => [snapshot.providerKey, snapshot]));
    const noteOf = (adapter: BusinessConnectorAdapter) => noted.get(adapter.manifest.providerKey) ?? this.disconnectedSnapshot(adapter);
    const changesBefore = new Map(this.changes);
    const connectionChangesBefore = new Map(this.connectionChanges);
    const outcomes = await Promise.all(this.connectors.map((adapter) => this.hydrateForRefresh(adapter, noteOf(adapter))));
    this.assertAccountGeneration(generation);

    const next = this.connectors.map((adapter, index): BusinessConnectorSnapshot => {
      const key = adapter.manifest.providerKey;
      // A connection, disconnection or saved credential while the replies were on their way is newer
      // than what they say: a reply read before a connection would drop it, or its session-only mark.
      const outcome = outcomes[index] ?? { kind: 'failed' };
      if (this.changes.get(key) !== changesBefore.get(key)) {
        // Only the fields were recovered meanwhile: what the reply says of the authorization still holds.
        if (outcome.kind === 'connected' && this.connectionChanges.get(key) === connectionChangesBefore.get(key)) {
          toggle(this.refreshRequiredProviderKeys, key, outcome.refreshRequired);
          toggle(this.reauthorizationRequiredProviderKeys, key, outcome.reauthorizationRequired);
        }
        return this.snapshotOf(key) ?? noteOf(adapter);
      }
      // A temporary failure is no disconnection: only a reply saying so disconnects.
      if (outcome.kind === 'failed') return noteOf(adapter);
      if (outcome.kind === 'disconnected') {
        this.refreshRequiredProviderKeys.delete(key);
        this.reauthorizationRequiredProviderKeys.delete(key);
        this.processOnlyCredentialProviderKeys.delete(key);
        return this.disconnectedSnapshot(adapter);
      }
      toggle(this.refreshRequiredProviderKeys, key, outcome.refreshRequired);
      toggle(this.reauthorizationRequiredProviderKeys, key, outcome.reauthorizationRequired);
      return this.connectedSnapshot(adapter, outcome.widgets);
    });
    this.publish(next);
    return this.snapshots;
  }

  async ensureReady(): Promise<readonly BusinessConnectorSnapshot[]> {
    const generation = this.accountGeneration;
    if (this.readyPromise === null) {
      const attempt = this.refresh();
      this.readyPromise = attempt;
      // Registered before any caller waits, so the next caller after a failure hydrates again;
      // a failure of an older generation leaves the new generation's hydration alone.
      attempt.catch(() => {
        if (this.accountGeneration === generation && this.readyPromise === attempt) this.readyPromise = null;
      });
    }
    await this.readyPromise;
    this.assertAccountGeneration(generation);
    return this.snapshots;
  }

  async ensureSelectedWidgets(selections: readonly WidgetSelection[]): Promise<readonly BusinessConnectorSnapshot[]> {
    const generation = this.accountGeneration;
    await this.ensureReady();
    this.assertAccountGeneration(generation);
    await Promise.all(selections.map((selection) => this.recoverSelectedWidgets(selection, generation)));
    this.assertAccountGeneration(generation);
    return this.snapshots;
  }

  async connect(providerKey: string, secret: string): Promise<BusinessConnectorSnapshot> {
    const generation = this.accountGeneration;
    const adapter = this.requireConnector(providerKey);
    const status = await this.port.connect(providerKey, secret);
    this.assertAccountGeneration(generation);
    let widgets: readonly BusinessWidgetDefinition[] = [];
    if (status.connected) {
      try {
        widgets = await this.discoverWidgets(providerKey);
      } catch {
        widgets = adapter.recommendedWidgets;
      }
    }
    this.assertAccountGeneration(generation);
    this.refreshRequiredProviderKeys.delete(providerKey);
    this.reauthorizationRequiredProviderKeys.delete(providerKey);
    const snapshot = status.connected ? this.connectedSnapshot(adapter, widgets) : this.disconnectedSnapshot(adapter);
    this.replaceSnapshot(snapshot);
    return snapshot;
  }

  async inspectLocalFile(input: LocalFileInspectionInput): Promise<LocalTabularInspection> {
    this.requireLocalFileConnector(input.providerKey);
    if (this.port.inspectLocalFile === undefined) fail(BusinessConnectorCode.localTabularRuntimeUnavailable);
    return await this.port.inspectLocalFile(input.providerKey, input.fileName, input.contents);
  }

  async importLocalFile(input: LocalTabularImportInput): Promise<{ result: LocalTabularImportResult; snapshot: BusinessConnectorSnapshot }> {
    const generation = this.accountGeneration;
    const checked = z.parse(LocalTabularImportInputSchema, input);
    const adapter = this.requireLocalFileConnector(checked.providerKey);
    if (this.port.importLocalFile === undefined) fail(BusinessConnectorCode.localTabularRuntimeUnavailable);
    const result = await this.port.importLocalFile(checked);
    this.assertAccountGeneration(generation);
    // The dataset is stored already: a payload the adapter cannot read still connects the provider.
    const snapshot = this.connectedSnapshot(adapter, this.discoverInstalledWidgets(adapter, result.discoveryPayload));
    this.refreshRequiredProviderKeys.delete(checked.providerKey);
    this.reauthorizationRequiredProviderKeys.delete(checked.providerKey);
    this.replaceSnapshot(snapshot);
    return { result, snapshot };
  }

  acceptOAuthConnection(
    providerKey: string,
    discoveryPayload: unknown,
    credentialPersistence: CredentialPersistence = 'system_vault',
  ): BusinessConnectorSnapshot {
    const adapter = this.requireConnector(providerKey);
    const widgets = discoveryPayload === null ? adapter.recommendedWidgets : this.discoverInstalledWidgets(adapter, discoveryPayload);
    const snapshot = this.connectedSnapshot(adapter, widgets);
    this.refreshRequiredProviderKeys.delete(providerKey);
    this.reauthorizationRequiredProviderKeys.delete(providerKey);
    toggle(this.processOnlyCredentialProviderKeys, providerKey, credentialPersistence === 'process_memory');
    this.replaceSnapshot(snapshot);
    return snapshot;
  }

  requiresSecurePersistence(providerKey: string): boolean {
    return this.processOnlyCredentialProviderKeys.has(providerKey);
  }

  requiresAuthorizationRefresh(providerKey: string): boolean {
    return this.refreshRequiredProviderKeys.has(providerKey);
  }

  requiresReauthorization(providerKey: string): boolean {
    return this.reauthorizationRequiredProviderKeys.has(providerKey);
  }

  async persistCredential(providerKey: string): Promise<void> {
    const generation = this.accountGeneration;
    this.requireConnector(providerKey);
    if (!this.processOnlyCredentialProviderKeys.has(providerKey)) return;
    if (this.port.persistCredential === undefined) fail(BusinessConnectorCode.securePersistenceUnavailable);
    const status = await this.port.persistCredential(providerKey);
    this.assertAccountGeneration(generation);
    if (!status.connected) fail(BusinessConnectorCode.notConnected);
    this.processOnlyCredentialProviderKeys.delete(providerKey);
    this.noteChange(providerKey);
    // The same snapshots in a new list, so that the pages drop their warning.
    this.publish(this.snapshots);
  }

  async disconnect(providerKey: string): Promise<void> {
    const generation = this.accountGeneration;
    const adapter = this.requireConnector(providerKey);
    await this.port.disconnect(providerKey);
    this.assertAccountGeneration(generation);
    this.refreshRequiredProviderKeys.delete(providerKey);
    this.reauthorizationRequiredProviderKeys.delete(providerKey);
    this.processOnlyCredentialProviderKeys.delete(providerKey);
    this.replaceSnapshot(this.disconnectedSnapshot(adapter));
  }

  async openRecord(providerKey: string, url: string): Promise<void> {
    this.requireConnector(providerKey);
    await this.port.openRecord(providerKey, url);
  }

  async discoverWidgets(providerKey: string): Promise<readonly BusinessWidgetDefinition[]> {
    const generation = this.accountGeneration;
    const adapter = this.requireConnector(providerKey);
    const operations = adapter.manifest.operations.filter((operation) => operation.id.startsWith(DISCOVERY_OPERATION_PREFIX));
    if (operations.length === 0) return adapter.recommendedWidgets;
    // Without a scope each read fetches the current one.
    const answers = await Promise.allSettled(operations.map((operation) => this.port.execute(providerKey, operation.id)));
    this.assertAccountGeneration(generation);
    const responses: OperationResponse[] = [];
    answers.forEach((answer, index) => {
      const operation = operations[index];
      if (answer.status === 'fulfilled' && operation !== undefined) responses.push({ operationId: operation.id, payload: answer.value });
    });
    if (responses.length === 0) return adapter.recommendedWidgets;
    return this.checkedWidgets(adapter.discoverWidgets({ operations: responses }));
  }

  async resolveCaller(input: ResolveCallerInput): Promise<CallerLookupProjection> {
    const generation = input.expectedAccountGeneration ?? this.accountGeneration;
    this.assertAccountGeneration(generation);
    const phoneNumber = z.parse(E164PhoneNumberSchema, input.phoneNumber);
    const scope = await this.workflowScope(input.expectedAccountScope, generation);
    this.assertAccountGeneration(generation);

    const adapter = this.requireConnector(input.providerKey);
    const wanted = new Set(input.widgetIds);
    const widgets = (this.snapshotOf(input.providerKey)?.widgets ?? []).filter((widget) => wanted.has(widget.id));
    const plan = validateOperationPlan(adapter.createCallerLookup({ phoneNumber, widgets }));
    const responses = await this.runPlan(input.providerKey, plan, generation, scope, false);
    this.assertAccountGeneration(generation);
    let projection = adapter.mapCallerLookup({ phoneNumber, responses, widgets });

    const { recordReference } = projection;
    if (projection.status === 'resolved' && recordReference !== undefined && hasRelatedLookup(adapter)) {
      const currentProjection = projection;
      const relatedPlan = adapter.createRelatedLookup?.({ recordReference, widgets, currentProjection }) ?? [];
      if (relatedPlan.length > 0) {
        const related = await this.runPlan(input.providerKey, validateOperationPlan(relatedPlan), generation, scope, false);
        this.assertAccountGeneration(generation);
        projection = { ...projection, widgets: [...projection.widgets, ...relatedValues(adapter, { recordReference, responses: related, widgets, currentProjection })] };
      }
    }
    return boundedCallerLookupProjection(projection);
  }

  async contactCreateTargets(): Promise<readonly BusinessContactTarget[]> {
    const generation = this.accountGeneration;
    await this.ensureReady();
    this.assertAccountGeneration(generation);
    const targets: BusinessContactTarget[] = [];
    for (const snapshot of this.snapshots) {
      const adapter = this.findConnector(snapshot.providerKey);
      if (
        adapter === null ||
        !snapshot.connected ||
        this.refreshRequiredProviderKeys.has(snapshot.providerKey) ||
        this.reauthorizationRequiredProviderKeys.has(snapshot.providerKey) ||
        !canCreate(adapter)
      ) {
        continue;
      }
      targets.push({
        providerKey: snapshot.providerKey,
        displayName: snapshot.displayName,
        optionalFields: [...(adapter.manifest.contactCreate?.optionalFields ?? [])],
      });
    }
    return targets;
  }

  async createContact(input: CreateContactInput): Promise<BusinessContactCreateOutcome> {
    const generation = input.expectedAccountGeneration ?? this.accountGeneration;
    this.assertAccountGeneration(generation);
    const contact = z.parse(BusinessContactCreateInputSchema, {
      phoneNumber: input.phoneNumber,
      firstName: input.firstName,
      ...(input.lastName === undefined ? {} : { lastName: input.lastName }),
      ...(input.companyName === undefined ? {} : { companyName: input.companyName }),
    });
    // Set before the first wait: the live pop-up and the call history share this runtime, and two
    // paths must not create the same contact twice at once.
    const fence = JSON.stringify([generation, input.providerKey, contact.phoneNumber]);
    if (this.pendingContactWrites.has(fence)) fail(BusinessConnectorCode.contactCreateBusy);
    this.pendingContactWrites.add(fence);
    try {
      return await this.createFencedContact(input.providerKey, contact, generation, input.expectedAccountScope);
    } finally {
      this.pendingContactWrites.delete(fence);
    }
  }

  contactSearchSources(): readonly ContactSearchSource[] {
    const sources: ContactSearchSource[] = [];
    for (const snapshot of this.snapshots) {
      const adapter = this.findConnector(snapshot.providerKey);
      if (snapshot.connected && adapter !== null && canSearch(adapter)) {
        sources.push({ providerKey: snapshot.providerKey, displayName: snapshot.displayName });
      }
    }
    return sources;
  }

  async searchContacts(input: { readonly providerKey: string; readonly query: string }): Promise<BusinessContactSearchProjection> {
    const { query } = z.parse(BusinessContactSearchInputSchema, { query: input.query });
    const generation = this.accountGeneration;
    const scope = await this.captureNativeAccountScope(generation);
    await this.ensureReady();
    this.assertAccountGeneration(generation);

    const isSource = () => this.contactSearchSources().some((source) => source.providerKey === input.providerKey);
    const adapter = this.findConnector(input.providerKey);
    if (!isSource() || adapter === null || adapter.createContactSearch === undefined || adapter.mapContactSearch === undefined) {
      fail(BusinessConnectorCode.contactSearchUnavailable);
    }
    const plan = validateOperationPlan(adapter.createContactSearch({ query }));
    const responses = await this.runPlan(input.providerKey, plan, generation, scope, true);
    this.assertAccountGeneration(generation);
    // The provider may have been disconnected while its plan ran.
    if (!isSource()) fail(BusinessConnectorCode.contactSearchUnavailable);
    return z.parse(BusinessContactSearchProjectionSchema, adapter.mapContactSearch({ query, responses }));
  }

  async executeRequest(
    providerKey: string,
    request: OperationRequest,
    accountGeneration: number = this.accountGeneration,
    accountScope?: string,
  ): Promise<unknown> {
    this.assertAccountGeneration(accountGeneration);
    const payload = await this.port.execute(providerKey, request.operationId, request.body, request.query, accountScope);
    this.assertAccountGeneration(accountGeneration);
    return payload;
  }

  async captureNativeAccountScope(accountGeneration: number): Promise<string> {
    const scope = z.parse(UuidSchema, await this.port.captureAccountScope());
    this.assertAccountGeneration(accountGeneration);
    return scope;
  }

  private async createFencedContact(
    providerKey: string,
    contact: BusinessContactCreateInput,
    generation: number,
    expectedAccountScope: string | undefined,
  ): Promise<BusinessContactCreateOutcome> {
    const scope = await this.workflowScope(expectedAccountScope, generation);
    this.assertAccountGeneration(generation);
    const adapter = this.requireConnector(providerKey);
    if (this.reauthorizationRequiredProviderKeys.has(providerKey)) fail(BusinessConnectorCode.reauthorizationRequired);
    const targets = await this.contactCreateTargets();
    this.assertAccountGeneration(generation);
    if (!targets.some((target) => target.providerKey === providerKey) || adapter.createContact === undefined || adapter.mapContactCreate === undefined) {
      fail(BusinessConnectorCode.contactCreateUnavailable);
    }

    const lookUp = () =>
      this.resolveCaller({
        providerKey,
        phoneNumber: contact.phoneNumber,
        widgetIds: [],
        expectedAccountGeneration: generation,
        expectedAccountScope: scope,
      });
    const existing = await lookUp();
    this.assertAccountGeneration(generation);
    if (existing.status === 'resolved') {
      if (existing.recordReference === undefined) fail(BusinessConnectorCode.contactCreateExistingUnidentified);
      return { outcome: 'existing', recordReference: existing.recordReference };
    }
    if (existing.status === 'ambiguous') fail(BusinessConnectorCode.contactCreateAmbiguous);

    const [request] = validateOperationPlan([adapter.createContact(contact)]);
    let payload: unknown;
    try {
      payload = await this.executeRequest(providerKey, request as OperationRequest, generation, scope);
    } catch (createFailure) {
      this.assertAccountGeneration(generation);
      // The provider may have taken the request while its answer was lost.
      const again = await lookUp().catch(() => null);
      this.assertAccountGeneration(generation);
      if (again?.status === 'resolved' && again.recordReference !== undefined) {
        return { outcome: 'existing', recordReference: again.recordReference };
      }
      throw createFailure;
    }
    this.assertAccountGeneration(generation);
    const created = z.parse(BusinessContactCreateProjectionSchema, adapter.mapContactCreate(payload));
    return { outcome: 'created', recordReference: created.recordReference };
  }

  // A given scope must be a UUID; without one the current scope is captured.
  private async workflowScope(expectedAccountScope: string | undefined, generation: number): Promise<string> {
    if (expectedAccountScope !== undefined) return z.parse(UuidSchema, expectedAccountScope);
    return await this.captureNativeAccountScope(generation);
  }

  // All requests at once; a failing required request fails the task with its error, a failing
  // optional one is left out of the responses, which keep plan order.
  private async runPlan(
    providerKey: string,
    plan: OperationPlan,
    generation: number,
    scope: string,
    everyRequestRequired: boolean,
  ): Promise<OperationResponse[]> {
    const answers = await Promise.all(
      plan.map(async (request): Promise<OperationResponse | null> => {
        try {
          return { operationId: request.operationId, payload: await this.executeRequest(providerKey, request, generation, scope) };
        } catch (failure) {
          if (everyRequestRequired || request.failureMode === 'required') throw failure;
          return null;
        }
      }),
    );
    return answers.filter((answer): answer is OperationResponse => answer !== null);
  }

  private async hydrateForRefresh(adapter: BusinessConnectorAdapter, current: BusinessConnectorSnapshot): Promise<RefreshOutcome> {
    try {
      const reply = await this.port.hydrate(adapter.manifest.providerKey);
      if (!reply.connected) return { kind: 'disconnected' };
      let widgets: readonly BusinessWidgetDefinition[];
      if (reply.discoveryPayload !== null) widgets = this.checkedWidgets(adapter.discoverWidgets(reply.discoveryPayload));
      else widgets = current.widgets.length > 0 ? current.widgets : adapter.recommendedWidgets;
      return {
        kind: 'connected',
        refreshRequired: reply.refreshRequired,
        reauthorizationRequired: reply.reauthorizationRequired,
        widgets,
      };
    } catch {
      return { kind: 'failed' };
    }
  }

  private async recoverSelectedWidgets(selection: WidgetSelection, generation: number): Promise<void> {
    const snapshot = this.snapshotOf(selection.providerKey);
    if (snapshot === undefined || !snapshot.connected) return;
    const offered = new Set(snapshot.widgets.map((widget) => widget.id));
    if (selection.widgetIds.every((id) => offered.has(id))) return;

    const startedAt = this.now();
    const previous = this.catalogRecovery.get(selection.providerKey);
    if (previous !== undefined && startedAt - previous.attemptedAt < WIDGET_RECOVERY_INTERVAL_MILLISECONDS) {
      await previous.pending;
      return;
    }
    const pending = this.recoverWidgets(selection.providerKey, snapshot, generation);
    this.catalogRecovery.set(selection.providerKey, { attemptedAt: startedAt, pending });
    await pending;
  }

  // Swallows its failure unless the account changed; the renewal flags of the reply are not applied here.
  private async recoverWidgets(providerKey: string, snapshot: BusinessConnectorSnapshot, generation: number): Promise<void> {
    try {
      const adapter = this.requireConnector(providerKey);
      const reply = await this.port.hydrate(providerKey);
      this.assertAccountGeneration(generation);
      if (!reply.connected || reply.discoveryPayload === null || this.snapshotOf(providerKey) !== snapshot) return;
      this.replaceSnapshot(Object.freeze({ ...snapshot, widgets: this.checkedWidgets(adapter.discoverWidgets(reply.discoveryPayload)) }), 'widgets');
    } catch {
      this.assertAccountGeneration(generation);
    }
  }

  private discoverInstalledWidgets(adapter: BusinessConnectorAdapter, discoveryPayload: unknown): readonly BusinessWidgetDefinition[] {
    try {
      return this.checkedWidgets(adapter.discoverWidgets(discoveryPayload));
    } catch {
      return adapter.recommendedWidgets;
    }
  }

  // Discovered fields are checked when they are discovered.
  private checkedWidgets(widgets: unknown): readonly BusinessWidgetDefinition[] {
    return deepFreeze(z.parse(BusinessWidgetDefinitionListSchema, widgets));
  }

  private findConnector(providerKey: string): BusinessConnectorAdapter | null {
    return this.connectors.find((adapter) => adapter.manifest.providerKey === providerKey) ?? null;
  }

  private requireConnector(providerKey: string): BusinessConnectorAdapter {
    return this.findConnector(providerKey) ?? fail(BusinessConnectorCode.unavailable);
  }

  private requireLocalFileConnector(providerKey: string): BusinessConnectorAdapter {
    const adapter = this.requireConnector(providerKey);
    if (adapter.manifest.credential.strategy !== LOCAL_TABULAR_FILE_STRATEGY) fail(BusinessConnectorCode.localTabularConnectorRequired);
    return adapter;
  }

  private snapshotOf(providerKey: string): BusinessConnectorSnapshot | undefined {
    return this.snapshots.find((snapshot) => snapshot.providerKey === providerKey);
  }

  private disconnectedSnapshot(adapter: BusinessConnectorAdapter): BusinessConnectorSnapshot {
    return Object.freeze({ providerKey: adapter.manifest.providerKey, displayName: adapter.manifest.displayName, connected: false, widgets: [] });
  }

  private connectedSnapshot(adapter: BusinessConnectorAdapter, widgets: readonly BusinessWidgetDefinition[]): BusinessConnectorSnapshot {
    return Object.freeze({ providerKey: adapter.manifest.providerKey, displayName: adapter.manifest.displayName, connected: true, widgets });
  }

  private noteChange(providerKey: string, change: 'connection' | 'widgets' = 'connection'): void {
    const count = (changes: Map<string, number>) => changes.set(providerKey, (changes.get(providerKey) ?? 0) + 1);
    count(this.changes);
    if (change === 'connection') count(this.connectionChanges);
  }

  private replaceSnapshot(snapshot: BusinessConnectorSnapshot, change: 'connection' | 'widgets' = 'connection'): void {
    this.noteChange(snapshot.providerKey, change);
    this.publish(this.snapshots.map((current) => (current.providerKey === snapshot.providerKey ? snapshot : current)));
  }

  // Every change is a new list object; listeners run synchronously in subscription order.
  private publish(snapshots: readonly BusinessConnectorSnapshot[]): void {
    this.snapshots = Object.freeze([...snapshots]);
    for (const { listener } of [...this.listeners]) listener(this.snapshots);
  }
}

export function createBusinessConnectorRuntime(options: BusinessConnectorRuntimeOptions): BusinessConnectorRuntime {
  const runtime = new Runtime(options);
  // Members are bound, so a caller may hand one on (`runtime.openRecord`) without its object.
  return Object.freeze({
    getSnapshot: runtime.getSnapshot.bind(runtime),
    subscribe: runtime.subscribe.bind(runtime),
    resetForAccountChange: runtime.resetForAccountChange.bind(runtime),
    getAccountGeneration: runtime.getAccountGeneration.bind(runtime),
    assertAccountGeneration: runtime.assertAccountGeneration.bind(runtime),
    refresh: runtime.refresh.bind(runtime),
    ensureReady: runtime.ensureReady.bind(runtime),
    ensureSelectedWidgets: runtime.ensureSelectedWidgets.bind(runtime),
    connect: runtime.connect.bind(runtime),
    inspectLocalFile: runtime.inspectLocalFile.bind(runtime),
    importLocalFile: runtime.importLocalFile.bind(runtime),
    acceptOAuthConnection: runtime.acceptOAuthConnection.bind(runtime),
    requiresSecurePersistence: runtime.requiresSecurePersistence.bind(runtime),
    requiresAuthorizationRefresh: runtime.requiresAuthorizationRefresh.bind(runtime),
    requiresReauthorization: runtime.requiresReauthorization.bind(runtime),
    persistCredential: runtime.persistCredential.bind(runtime),
    disconnect: runtime.disconnect.bind(runtime),
    openRecord: runtime.openRecord.bind(runtime),
    discoverWidgets: runtime.discoverWidgets.bind(runtime),
    resolveCaller: runtime.resolveCaller.bind(runtime),
    contactCreateTargets: runtime.contactCreateTargets.bind(runtime),
    createContact: runtime.createContact.bind(runtime),
    contactSearchSources: runtime.contactSearchSources.bind(runtime),
    searchContacts: runtime.searchContacts.bind(runtime),
    executeRequest: runtime.executeRequest.bind(runtime),
    captureNativeAccountScope: runtime.captureNativeAccountScope.bind(runtime),
  });
}
