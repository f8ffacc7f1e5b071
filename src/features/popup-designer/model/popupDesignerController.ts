import {
  layoutForTemplate,
  reconcilePopupLayoutCatalog,
  updatePopupDimensions,
  type IntegrationWidgetGroup,
  type PopupLayout,
  type PopupWindowDimensions,
} from '@rir-cti/popup-sdk/layout';
import type { BusinessConnectorSnapshot } from '../../../shared/provider-connections/businessConnectorRuntime';
import type {
  CloudPopupBaseline,
  CloudPopupSnapshot,
  PersonalPopupTemplateCatalog,
  PopupConfigurationCloudPort,
} from '../api/popupConfigurationCloudAdapter';
import { PopupConfigurationApiError } from '../api/popupConfigurationApiClient';
import { cloudPopupDefinitionFingerprint, toCloudPopupDefinition } from '../api/popupConfigurationMapping';
import type { PopupLayoutStorePort } from '../api/popupLayoutStore';
import { PopupPreviewWindowError, type PopupPreviewWindowPort } from '../api/popupPreviewWindow';
import { projectActiveIntegrationWidgetGroups, type ProviderMarks } from './activeWidgetCatalog';
import { freshHistory, layoutHistoryReducer, type LayoutHistory, type LayoutHistoryAction } from './layoutHistory';

export const DEVICE_SAVE_DELAY_MILLISECONDS = 180;
export const CLOUD_SYNC_DELAY_MILLISECONDS = 450;
export const MAXIMUM_TEMPLATE_NAME_LENGTH = 120;

export type PreviewState =
  | { readonly status: 'closed' | 'opening' | 'open' | 'closing' }
  | { readonly status: 'error'; readonly error: PopupPreviewWindowError | null };

export type CloudSyncState =
  | { readonly status: 'disabled' | 'synced' | 'saving' | 'offline' }
  | { readonly status: 'conflict'; readonly local: PopupLayout; readonly remote: CloudPopupSnapshot };

export type PersonalTemplateState =
  | { readonly status: 'disabled' | 'loading' | 'error' }
  | { readonly status: 'ready'; readonly catalog: PersonalPopupTemplateCatalog };

export type PopupDesignerState = {
  readonly history: LayoutHistory;
  readonly groups: readonly IntegrationWidgetGroup[];
  readonly catalogLoaded: boolean;
  readonly hydrated: boolean;
  readonly previewAvailable: boolean;
  readonly preview: PreviewState;
  readonly saveFailed: boolean;
  readonly cloud: CloudSyncState;
  readonly templates: PersonalTemplateState;
  readonly templateBusy: boolean;
};

export type DesignerSessionGrant = { readonly userId: string; readonly accessToken: string };

// The signed-in user as the designer sees it; null outside a session.
export type DesignerSession = DesignerSessionGrant & {
  // Renews the session; null when nobody is signed in any more.
  refresh(): Promise<DesignerSessionGrant | null>;
};

export type DesignerRuntime = {
  subscribe(listener: (snapshots: readonly BusinessConnectorSnapshot[]) => void): () => void;
  ensureReady(): Promise<readonly BusinessConnectorSnapshot[]>;
  getAccountGeneration(): number;
};

export type PopupDesignerPorts = {
  store: PopupLayoutStorePort;
  cloud: PopupConfigurationCloudPort;
  preview: PopupPreviewWindowPort;
  runtime: DesignerRuntime;
  providerMarks(): readonly ProviderMarks[];
};

type Timer = ReturnType<typeof setTimeout>;

const isConflict = (error: unknown) => error instanceof PopupConfigurationApiError && error.code === 'CONFLICT';
const isAuthInvalid = (error: unknown) => error instanceof PopupConfigurationApiError && error.code === 'AUTH_INVALID';

// A short digest of a cloud definition: enough to tell on a later visit whether the cloud moved on.
function definitionDigest(baseline: CloudPopupBaseline): string {
  const text = cloudPopupDefinitionFingerprint(baseline.definition);
  let low = 0x811c9dc5;
  let high = 0x9747b28c;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    low = Math.imul(low ^ unit, 0x01000193);
    high = Math.imul(high ^ unit, 0x5bd1e995) ^ (high >>> 15);
  }
  return `${(high >>> 0).toString(16).padStart(8, '0')}${(low >>> 0).toString(16).padStart(8, '0')}`;
}

// The device layout's mark of edits the cloud has not taken: whose they are and the cloud state
// they were made on (null when the cloud had not answered).
type DeviceSyncMark = { readonly version: 1; readonly userId: string; readonly cloud: string | null };

function readSyncMark(text: string | null): DeviceSyncMark | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null) return null;
    const { version, userId, cloud } = value as Record<string, unknown>;
    if (version !== 1 || typeof userId !== 'string' || (cloud !== null && typeof cloud !== 'string')) return null;
    return { version, userId, cloud };
  } catch {
    return null;
  }
}

function fingerprintOf(layout: PopupLayout, baseline: CloudPopupBaseline | null): string | null {
  try {
    return cloudPopupDefinitionFingerprint(toCloudPopupDefinition(layout, baseline?.definition ?? null));
  } catch {
    return null;
  }
}

// The pop-up designer's state and its rules, apart from React: the history, the device store, the
// cloud sync and the personal templates, the preview. One instance per visit of the page; every
// answer that arrives after `dispose` or after it was superseded is dropped.
export class PopupDesignerController {
  private state: PopupDesignerState;
  private readonly listeners = new Set<() => void>();
  private disposed = false;
  private session: DesignerSession | null = null;

  // Catalog: a delivery counts only once the runtime has completed its hydration for the account
  // generation it belongs to, so an early "all disconnected" list never shrinks the layout.
  private removeRuntimeListener: (() => void) | null = null;
  private readyGeneration: number | null = null;
  private readyRequestedFor: number | null = null;

  // Device store: no save before a load has answered; never after a load failed.
  private deviceLoadAnswered = false;
  private deviceLoadFailed = false;
  private deviceTimer: Timer | null = null;
  // The mark the device layout came with, kept on every save until a cloud load decides on it.
  private carriedMark: { readonly text: string; readonly mark: DeviceSyncMark } | null = null;
  private deviceMarkWritten = false;

  // Cloud.
  private retryCounter = 0;
  private loadedKey: string | null = null;
  private cloudEpoch = 0;
  private cloudReady = false;
  private baseline: CloudPopupBaseline | null = null;
  private lastSyncedFingerprint: string | null = null;
  private waiting: PopupLayout | null = null;
  private flushing = false;
  private conflictBlocked = false;
  private syncTimer: Timer | null = null;
  private editedSinceCloudState = false;
  private templateOperationRunning = false;

  // Preview.
  private removeReadyListener: (() => void) | null = null;

  constructor(private readonly ports: PopupDesignerPorts) {
    const storeAvailable = ports.store.isAvailable();
    this.state = {
      history: freshHistory(layoutForTemplate('standard', [])),
      groups: [],
      catalogLoaded: false,
      hydrated: !storeAvailable,
      previewAvailable: ports.preview.isAvailable(),
      preview: { status: 'closed' },
      saveFailed: false,
      cloud: { status: 'disabled' },
      templates: { status: 'disabled' },
      templateBusy: false,
    };
  }

  // --- store for React ----------------------------------------------------------------------------

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getState = (): PopupDesignerState => this.state;

  private set(change: Partial<PopupDesignerState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  private get layout(): PopupLayout {
    return this.state.history.present;
  }

  // --- life -------------------------------------------------------------------------------------

  start(): void {
    this.removeRuntimeListener = this.ports.runtime.subscribe((snapshots) => this.delivered(snapshots));
    this.requestReady();
    if (this.ports.preview.isAvailable()) {
      this.removeReadyListener = this.ports.preview.subscribeToReady(() => {
        void this.ports.preview.publish(this.layout).catch(() => this.previewPublishFailed());
      });
    }
    if (this.ports.store.isAvailable()) void this.loadDevice();
    else this.evaluateCloudLoad();
  }

  dispose(): void {
    if (this.disposed) return;
    const previewWasShown = this.state.preview.status !== 'closed';
    this.disposed = true;
    this.cloudEpoch += 1;
    this.removeRuntimeListener?.();
    this.removeReadyListener?.();
    this.clearDeviceTimer();
    this.clearSyncTimer();
    this.listeners.clear();
    if (previewWasShown) void this.ports.preview.close().catch(() => undefined);
  }

  setSession(session: DesignerSession | null): void {
    this.session = session;
    this.evaluateCloudLoad();
  }

  // --- editing ----------------------------------------------------------------------------------

  change(layout: PopupLayout): void {
    this.apply({ type: 'change', layout }, true);
  }

  undo(): void {
    this.apply({ type: 'undo' }, true);
  }

  redo(): void {
    this.apply({ type: 'redo' }, true);
  }

  // The standard template with the connectors known now; a reset, so it cannot be undone.
  resetToTemplate(): void {
    this.apply({ type: 'reset', layout: layoutForTemplate('standard', this.state.groups) }, true);
  }

  // An empty input counts as 0, which the dimensions raise to the minimum.
  setDimension(dimension: 'widthPx' | 'heightPx', input: string): void {
    const value = input.trim() === '' ? 0 : Number(input);
    const next = updatePopupDimensions(this.layout, dimension === 'widthPx' ? { widthPx: value } : { heightPx: value });
    if (next !== this.layout) this.change(next);
  }

  private apply(action: LayoutHistoryAction, userEdit: boolean): void {
    if (this.disposed) return;
    const before = this.layout;
    const history = layoutHistoryReducer(this.state.history, action);
    if (history === this.state.history) return;
    if (userEdit) this.editedSinceCloudState = true;
    this.set({ history });
    if (history.present !== before) this.layoutChanged();
  }

  private resetTo(layout: PopupLayout): void {
    this.apply({ type: 'reset', layout }, false);
  }

  private layoutChanged(): void {
    this.scheduleDeviceSave();
    this.syncToCloud();
    if (this.state.preview.status === 'open') void this.ports.preview.publish(this.layout).catch(() => this.previewPublishFailed());
  }

  // --- integration catalog ----------------------------------------------------------------------

  private delivered(snapshots: readonly BusinessConnectorSnapshot[]): void {
    if (this.disposed) return;
    const generation = this.ports.runtime.getAccountGeneration();
    if (this.readyGeneration === generation) this.catalogChanged(snapshots);
    else this.requestReady();
  }

  private requestReady(): void {
    const generation = this.ports.runtime.getAccountGeneration();
    if (this.readyRequestedFor === generation) return;
    this.readyRequestedFor = generation;
    this.ports.runtime.ensureReady().then(
      (snapshots) => {
        if (this.disposed || this.ports.runtime.getAccountGeneration() !== generation) return;
        this.readyGeneration = generation;
        this.catalogChanged(snapshots);
      },
      // A later delivery asks again.
      () => {
        if (this.readyRequestedFor === generation) this.readyRequestedFor = null;
      },
    );
  }

  private catalogChanged(snapshots: readonly BusinessConnectorSnapshot[]): void {
    const groups = projectActiveIntegrationWidgetGroups(snapshots, this.providerMarks());
    const firstCatalog = !this.state.catalogLoaded;
    const changed = firstCatalog || JSON.stringify(groups) !== JSON.stringify(this.state.groups);
    this.set({ groups, catalogLoaded: true });
    if (changed && this.state.hydrated) this.reconcile();
    if (firstCatalog) this.evaluateCloudLoad();
  }

  private providerMarks(): readonly ProviderMarks[] {
    try {
      return this.ports.providerMarks();
    } catch {
      return [];
    }
  }

  private reconcile(): void {
    let next: PopupLayout;
    try {
      next = reconcilePopupLayoutCatalog(this.layout, this.state.groups);
    } catch {
      return;
    }
    if (JSON.stringify(next) !== JSON.stringify(this.layout)) this.resetTo(next);
  }

  // --- device store -----------------------------------------------------------------------------

  private async loadDevice(): Promise<void> {
    let stored: PopupLayout | null;
    try {
      const device = await this.ports.store.load();
      stored = device.layout;
      const mark = stored === null ? null : readSyncMark(device.syncMark);
      if (mark !== null && device.syncMark !== null) this.carriedMark = { text: device.syncMark, mark };
    } catch {
      if (this.disposed) return;
      // What could not be read is never written over with the template layout.
      this.deviceLoadFailed = true;
      this.set({ hydrated: true });
      this.scheduleDeviceSave();
      this.evaluateCloudLoad();
      return;
    }
    if (this.disposed) return;
    this.deviceLoadAnswered = true;
    if (stored) {
      let layout = stored;
      if (this.state.catalogLoaded) {
        try {
          layout = reconcilePopupLayoutCatalog(stored, this.state.groups);
        } catch {
          layout = stored;
        }
      }
      this.resetTo(layout);
    }
    this.set({ hydrated: true });
    // A catalog that came before the device's answer counts for the template layout too.
    if (!stored && this.state.catalogLoaded) this.reconcile();
    this.scheduleDeviceSave();
    this.evaluateCloudLoad();
  }

  private scheduleDeviceSave(): void {
    if (!this.state.hydrated || !this.ports.store.isAvailable()) return;
    this.clearDeviceTimer();
    this.deviceTimer = setTimeout(() => {
      this.deviceTimer = null;
      void this.saveDeviceNow();
    }, DEVICE_SAVE_DELAY_MILLISECONDS);
  }

  private async saveDeviceNow(): Promise<void> {
    this.clearDeviceTimer();
    if (this.disposed || !this.ports.store.isAvailable()) return;
    if (!this.deviceLoadAnswered) {
      if (this.deviceLoadFailed) this.set({ saveFailed: true });
      return;
    }
    const mark = this.deviceSyncMark();
    try {
      await this.ports.store.save(this.layout, this.state.groups, mark);
      this.deviceMarkWritten = mark !== null;
      this.set({ saveFailed: false });
    } catch {
      this.set({ saveFailed: true });
    }
  }

  // Edits the cloud has not taken stay marked on the device, so a later visit synchronises them up
  // instead of replacing them with the cloud's layout.
  private deviceSyncMark(): string | null {
    if (this.carriedMark !== null) return this.carriedMark.text;
    const session = this.session;
    if (session === null || !this.hasUnsyncedEdits()) return null;
    const mark: DeviceSyncMark = { version: 1, userId: session.userId, cloud: this.baseline === null ? null : definitionDigest(this.baseline) };
    return JSON.stringify(mark);
  }

  private clearDeviceTimer(): void {
    if (this.deviceTimer !== null) clearTimeout(this.deviceTimer);
    this.deviceTimer = null;
  }

  // --- cloud: session wrapper -------------------------------------------------------------------

  // Without a session the call fails at once; an expired token is renewed once and the call repeated.
  private async withSession<T>(operation: (accessToken: string) => Promise<T>): Promise<T> {
    const session = this.session;
    if (!session) throw new PopupConfigurationApiError('AUTH_INVALID');
    try {
      return await operation(session.accessToken);
    } catch (error) {
      if (!isAuthInvalid(error)) throw error;
      const renewed = await session.refresh().catch(() => null);
      if (!renewed) throw error;
      // Later calls use the new token at once, before the page hands the new session over.
      if (this.session === session && renewed.userId === session.userId) this.session = { ...session, accessToken: renewed.accessToken };
      return operation(renewed.accessToken);
    }
  }

  // --- cloud: loading ---------------------------------------------------------------------------

  // A load runs once per signed-in user and retry; a renewed token for the same user is no reason.
  private evaluateCloudLoad(): void {
    if (this.disposed) return;
    const ready = this.state.hydrated && this.state.catalogLoaded && this.session !== null;
    const key = ready && this.session ? `${this.session.userId}#${this.retryCounter}` : null;
    if (key === this.loadedKey) return;
    const sameUser = key !== null && this.loadedKey !== null && this.loadedKey.split('#')[0] === key.split('#')[0];
    this.loadedKey = key;
    this.cloudEpoch += 1;
    if (key === null) {
      this.forgetCloud();
      return;
    }
    if (!sameUser) this.forgetCloud();
    const epoch = this.cloudEpoch;
    const previousBaseline = sameUser ? this.baseline : null;
    const userId = this.session?.userId;
    this.withSession((token) => this.ports.cloud.load(token, this.state.groups, this.layout)).then(
      (snapshot) => {
        if (epoch !== this.cloudEpoch) return;
        // A mark of this user from an earlier visit: its edits count as made here, on the cloud state it names.
        const carried = this.carriedMark?.mark ?? null;
        this.carriedMark = null;
        const own = carried !== null && carried.userId === userId;
        if (own) this.editedSinceCloudState = true;
        this.loaded(snapshot, previousBaseline, own ? carried.cloud : null);
      },
      () => {
        if (epoch !== this.cloudEpoch) return;
        this.cloudReady = false;
        this.set({ cloud: { status: 'offline' } });
      },
    );
  }

  private forgetCloud(): void {
    this.baseline = null;
    this.lastSyncedFingerprint = null;
    this.waiting = null;
    this.conflictBlocked = false;
    this.cloudReady = false;
    this.clearSyncTimer();
    this.set({ templates: { status: 'disabled' } });
  }

  // Edits made here that the cloud has not taken yet.
  private hasUnsyncedEdits(): boolean {
    if (!this.editedSinceCloudState) return false;
    const local = fingerprintOf(this.layout, this.baseline);
    return local === null || local !== this.lastSyncedFingerprint;
  }

  // The effective configuration replaces the local layout, unless edits here are not synced yet:
  // then they are saved on top of an unchanged cloud state, or the user chooses.
  private loaded(snapshot: CloudPopupSnapshot, previousBaseline: CloudPopupBaseline | null, previousDigest: string | null): void {
    if (!this.hasUnsyncedEdits()) {
      this.applyCloudSnapshot(snapshot);
      void this.loadTemplates();
      return;
    }
    const remote = cloudPopupDefinitionFingerprint(snapshot.baseline.definition);
    const unchanged =
      (previousBaseline !== null && cloudPopupDefinitionFingerprint(previousBaseline.definition) === remote) ||
      (previousBaseline === null && previousDigest !== null && definitionDigest(snapshot.baseline) === previousDigest);
    const local = this.layout;
    this.baseline = snapshot.baseline;
    this.cloudReady = true;
    this.conflictBlocked = false;
    this.lastSyncedFingerprint = fingerprintOf(snapshot.layout, snapshot.baseline);
    if (unchanged || fingerprintOf(local, snapshot.baseline) === this.lastSyncedFingerprint) {
      this.set({ cloud: { status: 'synced' } });
      if (fingerprintOf(local, snapshot.baseline) !== this.lastSyncedFingerprint) this.queue(local);
    } else {
      this.block(local, snapshot);
    }
    void this.loadTemplates();
  }

  // "Cloud-Version verwenden", a selected template and a reload after a deletion all end here.
  private applyCloudSnapshot(snapshot: CloudPopupSnapshot): void {
    this.baseline = snapshot.baseline;
    this.lastSyncedFingerprint = fingerprintOf(snapshot.layout, snapshot.baseline);
    this.conflictBlocked = false;
    this.waiting = null;
    this.cloudReady = true;
    this.editedSinceCloudState = false;
    this.clearSyncTimer();
    this.resetTo(snapshot.layout);
    void this.saveDeviceNow();
    this.set({ cloud: { status: 'synced' } });
  }

  private block(local: PopupLayout, remote: CloudPopupSnapshot): void {
    this.conflictBlocked = true;
    this.waiting = null;
    this.clearSyncTimer();
    this.set({ cloud: { status: 'conflict', local, remote } });
  }

  retryCloud(): void {
    this.retryCounter += 1;
    this.evaluateCloudLoad();
  }

  // --- cloud: synchronising ---------------------------------------------------------------------

  private syncToCloud(): void {
    if (!this.cloudReady || this.baseline === null || this.conflictBlocked) return;
    const fingerprint = fingerprintOf(this.layout, this.baseline);
    if (fingerprint === null) {
      // More than the cloud can carry: editing goes on, the sync pauses.
      this.clearSyncTimer();
      this.set({ cloud: { status: 'offline' } });
      return;
    }
    if (fingerprint === this.lastSyncedFingerprint) {
      this.clearSyncTimer();
      return;
    }
    this.clearSyncTimer();
    this.syncTimer = setTimeout(() => {
      this.syncTimer = null;
      this.queue(this.layout);
    }, CLOUD_SYNC_DELAY_MILLISECONDS);
  }

  private clearSyncTimer(): void {
    if (this.syncTimer !== null) clearTimeout(this.syncTimer);
    this.syncTimer = null;
  }

  private queue(layout: PopupLayout): void {
    // A template operation saves the current layout itself.
    if (this.disposed || this.templateOperationRunning) return;
    this.waiting = layout;
    void this.flush();
  }

  private async flush(): Promise<void> {
    if (this.flushing || this.conflictBlocked) return;
    this.flushing = true;
    const epoch = this.cloudEpoch;
    try {
      while (this.waiting !== null && !this.conflictBlocked && epoch === this.cloudEpoch) {
        const layout = this.waiting;
        this.waiting = null;
        const baseline = this.baseline;
        if (baseline === null) break;
        this.set({ cloud: { status: 'saving' } });
        try {
          const saved = await this.withSession((token) => this.ports.cloud.save(token, baseline, layout));
          if (epoch !== this.cloudEpoch) break;
          this.baseline = saved;
          this.updateTemplateCatalog(saved);
          this.lastSyncedFingerprint = fingerprintOf(layout, saved);
          this.set({ cloud: { status: 'synced' } });
          // The device's mark is done with once the cloud holds what it marked.
          if (this.deviceMarkWritten && this.deviceSyncMark() === null) void this.saveDeviceNow();
        } catch (error) {
          if (epoch !== this.cloudEpoch) break;
          if (isConflict(error)) await this.conflictFor(layout, epoch);
          else this.set({ cloud: { status: 'offline' } });
          break;
        }
      }
    } finally {
      this.flushing = false;
    }
    // A layout queued meanwhile (or left by a superseded flush) goes next, under the current state.
    if (this.waiting !== null && !this.conflictBlocked) void this.flush();
  }

  private async conflictFor(layout: PopupLayout, epoch: number): Promise<void> {
    try {
      const remote = await this.withSession((token) => this.ports.cloud.load(token, this.state.groups, layout));
      if (epoch === this.cloudEpoch) this.block(layout, remote);
    } catch {
      if (epoch === this.cloudEpoch) this.set({ cloud: { status: 'offline' } });
    }
  }

  useCloudVersion(): void {
    const cloud = this.state.cloud;
    if (cloud.status !== 'conflict') return;
    this.applyCloudSnapshot(cloud.remote);
  }

  // The save carries the remote revisions, so it lands on top of the other device's change.
  keepMyVersion(): void {
    const cloud = this.state.cloud;
    if (cloud.status !== 'conflict') return;
    this.baseline = cloud.remote.baseline;
    this.conflictBlocked = false;
    this.set({ cloud: { status: 'saving' } });
    this.queue(cloud.local);
  }

  // --- personal templates -----------------------------------------------------------------------

  async loadTemplates(): Promise<void> {
    const epoch = this.cloudEpoch;
    this.set({ templates: { status: 'loading' } });
    try {
      const catalog = await this.withSession((token) => this.ports.cloud.listPersonalTemplates(token));
      if (epoch === this.cloudEpoch) this.set({ templates: { status: 'ready', catalog } });
    } catch {
      if (epoch === this.cloudEpoch) this.set({ templates: { status: 'error' } });
    }
  }

  private updateTemplateCatalog(baseline: CloudPopupBaseline): void {
    const templates = this.state.templates;
    if (templates.status !== 'ready' || baseline.source !== 'personal') return;
    const { configurationId, configurationName, configurationRevision } = baseline;
    if (configurationId === null || configurationName === null || configurationRevision === null) return;
    const entry = { configurationId, name: configurationName, revision: configurationRevision, selected: true };
    const others = templates.catalog.templates.map((template) => ({ ...template, selected: false }));
    const index = others.findIndex((template) => template.configurationId === configurationId);
    const list = index >= 0 ? others.map((template, at) => (at === index ? entry : template)) : [...others, entry];
    this.set({ templates: { status: 'ready', catalog: { preferenceRevision: baseline.preferenceRevision, templates: list } } });
  }

  private async templateOperation(operation: (epoch: number) => Promise<void>): Promise<boolean> {
    if (this.templateOperationRunning || this.disposed) return false;
    this.templateOperationRunning = true;
    this.set({ templateBusy: true });
    const epoch = this.cloudEpoch;
    try {
      this.waiting = null;
      this.clearSyncTimer();
      await operation(epoch);
      return true;
    } catch {
      if (epoch === this.cloudEpoch) this.set({ templates: { status: 'error' } });
      return false;
    } finally {
      this.templateOperationRunning = false;
      this.set({ templateBusy: false });
    }
  }

  private current(epoch: number): void {
    if (epoch !== this.cloudEpoch) throw new Error('superseded');
  }

  // The layout on screen goes into the template that applies now before another one is taken.
  private async saveCurrentFirst(epoch: number): Promise<CloudPopupBaseline> {
    const baseline = this.baseline;
    if (baseline === null) throw new PopupConfigurationApiError('NETWORK_ERROR');
    const layout = this.layout;
    if (fingerprintOf(layout, baseline) === this.lastSyncedFingerprint) return baseline;
    const saved = await this.withSession((token) => this.ports.cloud.save(token, baseline, layout));
    this.current(epoch);
    this.baseline = saved;
    this.lastSyncedFingerprint = fingerprintOf(layout, saved);
    this.updateTemplateCatalog(saved);
    return saved;
  }

  createTemplate(name: string): Promise<boolean> {
    const trimmed = name.trim();
    if (trimmed === '' || trimmed.length > MAXIMUM_TEMPLATE_NAME_LENGTH) return Promise.resolve(false);
    return this.templateOperation(async (epoch) => {
      const baseline = await this.saveCurrentFirst(epoch);
      const layout = this.layout;
      const created = await this.withSession((token) => this.ports.cloud.createPersonalTemplate(token, trimmed, baseline, layout));
      this.current(epoch);
      this.baseline = created;
      this.lastSyncedFingerprint = fingerprintOf(layout, created);
      this.updateTemplateCatalog(created);
      this.set({ cloud: { status: 'synced' } });
    });
  }

  selectTemplate(configurationId: string): Promise<boolean> {
    return this.templateOperation(async (epoch) => {
      const baseline = await this.saveCurrentFirst(epoch);
      const snapshot = await this.withSession((token) =>
        this.ports.cloud.selectPersonalTemplate(token, configurationId, baseline.preferenceRevision, this.state.groups, this.layout),
      );
      this.current(epoch);
      this.applyCloudSnapshot(snapshot);
      await this.loadTemplates();
    });
  }

  deleteTemplate(configurationId: string, revision: number): Promise<boolean> {
    return this.templateOperation(async (epoch) => {
      await this.withSession((token) => this.ports.cloud.deletePersonalTemplate(token, configurationId, revision));
      const snapshot = await this.withSession((token) => this.ports.cloud.load(token, this.state.groups, this.layout));
      this.current(epoch);
      this.applyCloudSnapshot(snapshot);
      await this.loadTemplates();
    });
  }

  // --- preview ----------------------------------------------------------------------------------

  async togglePreview(): Promise<void> {
    const status = this.state.preview.status;
    if (status === 'opening' || status === 'closing' || !this.ports.preview.isAvailable()) return;
    if (status === 'open') {
      this.set({ preview: { status: 'closing' } });
      try {
        await this.ports.preview.close();
        this.set({ preview: { status: 'closed' } });
      } catch {
        this.set({ preview: { status: 'error', error: null } });
      }
      return;
    }
    this.set({ preview: { status: 'opening' } });
    try {
      await this.ports.preview.open(this.layout, {
        onClosed: () => this.set({ preview: { status: 'closed' } }),
        onSizeChanged: (size) => this.previewResized(size),
        onWindowStateFailed: () => this.set({ preview: { status: 'error', error: null } }),
      });
      if (this.state.preview.status === 'opening') this.set({ preview: { status: 'open' } });
    } catch (error) {
      this.set({ preview: { status: 'error', error: error instanceof PopupPreviewWindowError ? error : null } });
    }
  }

  private previewPublishFailed(): void {
    if (this.state.preview.status === 'open') this.set({ preview: { status: 'error', error: null } });
  }

  private async previewResized(size: PopupWindowDimensions): Promise<void> {
    const next = updatePopupDimensions(this.layout, size);
    if (next.widthPx === this.layout.widthPx && next.heightPx === this.layout.heightPx) return;
    this.change(next);
    await this.saveDeviceNow();
  }
}
