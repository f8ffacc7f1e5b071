import { z } from 'zod/mini';
import { deepFreeze, type BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import type { OperationResponse } from '@rir-cti/connector-sdk/plans';
import { BusinessWidgetDefinitionListSchema, type BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import { BusinessConnectorCode, fail } from './errors';
import type { BusinessConnectorNativePort } from './nativePort';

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

// What a provider's answer to an operation said of its stored credential: "refused" when the provider
// refused the credential itself (errors.ts, isCredentialRefusal), so that it must be connected again;
// "accepted" when an operation succeeded with it, or a connection stored a key it accepted.
export type CredentialVerdict = 'refused' | 'accepted';
export type CredentialVerdictListener = (providerKey: string, verdict: CredentialVerdict) => void;

export const WIDGET_RECOVERY_INTERVAL_MILLISECONDS = 60_000;

const DISCOVERY_OPERATION_PREFIX = 'discover-';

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

// The connection state of the business providers for one account generation at a time: the published
// snapshots, the renewal and process-only marks, and every step that changes them (hydration,
// connecting, disconnecting, saving a credential, recovering the pop-up fields).
export class BusinessConnections {
  private accountGeneration = 0;
  private readyPromise: Promise<readonly BusinessConnectorSnapshot[]> | null = null;
  private readonly refreshRequiredProviderKeys = new Set<string>();
  private readonly reauthorizationRequiredProviderKeys = new Set<string>();
  private readonly processOnlyCredentialProviderKeys = new Set<string>();
  // How often each provider's state has changed, so that a refresh begun before a change leaves it alone;
  // the second counts only connection changes, which a widget recovery is not.
  private readonly changes = new Map<string, number>();
  private readonly connectionChanges = new Map<string, number>();
  private readonly catalogRecovery = new Map<string, RecoveryAttempt>();
  private readonly disconnectedSnapshots: readonly BusinessConnectorSnapshot[];
  private snapshots: readonly BusinessConnectorSnapshot[];
  // Wrapped, so that one listener subscribed twice is called twice and removed once per removal.
  private readonly listeners = new Set<{ readonly listener: BusinessSnapshotListener }>();
  private readonly verdictListeners = new Set<{ readonly listener: CredentialVerdictListener }>();
  private readonly port: BusinessConnectorNativePort;
  private readonly connectors: readonly BusinessConnectorAdapter[];
  // Epoch milliseconds.
  private readonly now: () => number;

  constructor(port: BusinessConnectorNativePort, connectors: readonly BusinessConnectorAdapter[], now: () => number) {
    this.port = port;
    this.connectors = [...connectors];
    this.now = now;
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

  subscribeCredentialVerdicts(listener: CredentialVerdictListener): () => void {
    const entry = { listener };
    this.verdictListeners.add(entry);
    return () => {
      this.verdictListeners.delete(entry);
    };
  }

  // Only answers for the current account count: a late answer for the previous one says nothing of this one's.
  noteCredentialVerdict(providerKey: string, verdict: CredentialVerdict, generation: number): void {
    if (generation !== this.accountGeneration) return;
    for (const { listener } of [...this.verdictListeners]) listener(providerKey, verdict);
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
    // The provider accepted the key it now holds; a refused one left the stored credential as it was.
    if (status.connected) this.noteCredentialVerdict(providerKey, 'accepted', generation);
    return snapshot;
  }

  // The native side has stored the dataset already: a payload the adapter cannot read still connects the provider.
  acceptImportedDataset(adapter: BusinessConnectorAdapter, discoveryPayload: unknown): BusinessConnectorSnapshot {
    const providerKey = adapter.manifest.providerKey;
    const snapshot = this.connectedSnapshot(adapter, this.discoverInstalledWidgets(adapter, discoveryPayload));
    this.refreshRequiredProviderKeys.delete(providerKey);
    this.reauthorizationRequiredProviderKeys.delete(providerKey);
    this.replaceSnapshot(snapshot);
    return snapshot;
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

  findConnector(providerKey: string): BusinessConnectorAdapter | null {
    return this.connectors.find((adapter) => adapter.manifest.providerKey === providerKey) ?? null;
  }

  requireConnector(providerKey: string): BusinessConnectorAdapter {
    return this.findConnector(providerKey) ?? fail(BusinessConnectorCode.unavailable);
  }

  snapshotOf(providerKey: string): BusinessConnectorSnapshot | undefined {
    return this.snapshots.find((snapshot) => snapshot.providerKey === providerKey);
  }

  // How often the provider was connected, disconnected or had its credential saved so far.
  connectionChangeCount(providerKey: string): number {
    return this.connectionChanges.get(providerKey) ?? 0;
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
