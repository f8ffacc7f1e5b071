import {
  layoutForTemplate,
  reconcilePopupLayoutCatalog,
  updatePopupDimensions,
  type IntegrationWidgetGroup,
  type PopupLayout,
  type PopupWindowDimensions,
} from '@rir-cti/popup-sdk/layout';
import type { BusinessConnectorSnapshot } from '../../../shared/provider-connections/businessConnectorRuntime';
import type { PopupConfigurationCloudPort } from '../api/popupConfigurationCloudAdapter';
import type { PopupLayoutStorePort } from '../api/popupLayoutStore';
import { PopupPreviewWindowError, type PopupPreviewWindowPort } from '../api/popupPreviewWindow';
import { projectActiveIntegrationWidgetGroups, type ProviderMarks } from './activeWidgetCatalog';
import { freshHistory, layoutHistoryReducer, type LayoutHistory, type LayoutHistoryAction } from './layoutHistory';
import { PersonalTemplates, type PersonalTemplateState } from './personalTemplates';
import { PopupCloudSync, type CloudSyncState, type DesignerSession } from './popupCloudSync';

export const DEVICE_SAVE_DELAY_MILLISECONDS = 180;

export type PreviewState =
  | { readonly status: 'closed' | 'opening' | 'open' | 'closing' }
  | { readonly status: 'error'; readonly error: PopupPreviewWindowError | null };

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

// The pop-up designer's state and its rules, apart from React: the history, the catalog, the
// device store and the preview here; the cloud sync and the personal templates in controllers of
// their own that share this state. One instance per visit of the page; every answer that arrives
// after `dispose` or after it was superseded is dropped.
export class PopupDesignerController {
  private state: PopupDesignerState;
  private readonly listeners = new Set<() => void>();
  private disposed = false;
  private readonly cloud: PopupCloudSync;
  private readonly templates: PersonalTemplates;

  // Catalog: a delivery counts only once the runtime has completed its hydration for the account
  // generation it belongs to, so an early "all disconnected" list never shrinks the layout.
  private removeRuntimeListener: (() => void) | null = null;
  private readyGeneration: number | null = null;
  private readyRequestedFor: number | null = null;

  // Device store: no save before a load has answered; never after a load failed.
  private deviceLoadAnswered = false;
  private deviceLoadFailed = false;
  private deviceTimer: Timer | null = null;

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
    const shared = {
      disposed: () => this.disposed,
      layout: () => this.layout,
      groups: () => this.state.groups,
      setCloud: (cloud: CloudSyncState) => this.set({ cloud }),
    };
    this.cloud = new PopupCloudSync(
      ports.cloud,
      {
        ...shared,
        loadable: () => this.state.hydrated && this.state.catalogLoaded,
        replaceLayout: (layout) => this.resetTo(layout),
        saveDevice: () => void this.saveDeviceNow(),
      },
      {
        cloudLoaded: () => void this.templates.load(),
        baselineSaved: (baseline) => this.templates.baselineSaved(baseline),
        cloudForgotten: () => this.templates.disable(),
        holdsSync: () => this.templates.running,
      },
    );
    this.templates = new PersonalTemplates(ports.cloud, this.cloud, {
      ...shared,
      templates: () => this.state.templates,
      setTemplates: (templates) => this.set({ templates }),
      setTemplateBusy: (templateBusy) => this.set({ templateBusy }),
    });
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
    else this.cloud.evaluateLoad();
  }

  dispose(): void {
    if (this.disposed) return;
    const previewWasShown = this.state.preview.status !== 'closed';
    this.disposed = true;
    this.cloud.dispose();
    this.removeRuntimeListener?.();
    this.removeReadyListener?.();
    this.clearDeviceTimer();
    this.listeners.clear();
    if (previewWasShown) void this.ports.preview.close().catch(() => undefined);
  }

  setSession(session: DesignerSession | null): void {
    this.cloud.setSession(session);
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
    if (userEdit) this.cloud.noteEdit();
    this.set({ history });
    if (history.present !== before) this.layoutChanged();
  }

  private resetTo(layout: PopupLayout): void {
    this.apply({ type: 'reset', layout }, false);
  }

  private layoutChanged(): void {
    this.scheduleDeviceSave();
    this.cloud.layoutChanged();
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
    if (firstCatalog) this.cloud.evaluateLoad();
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
      if (stored !== null) this.cloud.carryDeviceMark(device.syncMark);
    } catch {
      if (this.disposed) return;
      // What could not be read is never written over with the template layout.
      this.deviceLoadFailed = true;
      this.set({ hydrated: true });
      this.scheduleDeviceSave();
      this.cloud.evaluateLoad();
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
    this.cloud.evaluateLoad();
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
    const mark = this.cloud.deviceSyncMark();
    try {
      await this.ports.store.save(this.layout, this.state.groups, mark);
      this.cloud.deviceMarkSaved(mark !== null);
      this.set({ saveFailed: false });
    } catch {
      this.set({ saveFailed: true });
    }
  }

  private clearDeviceTimer(): void {
    if (this.deviceTimer !== null) clearTimeout(this.deviceTimer);
    this.deviceTimer = null;
  }

  // --- cloud and personal templates ----------------------------------------------------------

  retryCloud(): void {
    this.cloud.retry();
  }

  useCloudVersion(): void {
    this.cloud.useCloudVersion(this.state.cloud);
  }

  keepMyVersion(): void {
    this.cloud.keepMyVersion(this.state.cloud);
  }

  loadTemplates(): Promise<void> {
    return this.templates.load();
  }

  createTemplate(name: string): Promise<boolean> {
    return this.templates.create(name);
  }

  selectTemplate(configurationId: string): Promise<boolean> {
    return this.templates.select(configurationId);
  }

  deleteTemplate(configurationId: string, revision: number): Promise<boolean> {
    return this.templates.delete(configurationId, revision);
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
