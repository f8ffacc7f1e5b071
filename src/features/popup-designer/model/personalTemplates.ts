import type { IntegrationWidgetGroup, PopupLayout } from '@rir-cti/popup-sdk/layout';
import type { CloudPopupBaseline, PersonalPopupTemplateCatalog, PopupConfigurationCloudPort } from '../api/popupConfigurationCloudAdapter';
import { PopupConfigurationApiError } from '../api/popupConfigurationApiClient';
import type { CloudSyncState, PopupCloudSync } from './popupCloudSync';

export const MAXIMUM_TEMPLATE_NAME_LENGTH = 120;

export type PersonalTemplateState =
  | { readonly status: 'disabled' | 'loading' | 'error' }
  | { readonly status: 'ready'; readonly catalog: PersonalPopupTemplateCatalog };

// What the templates read and change of the designer that holds them.
export type PersonalTemplatesHost = {
  disposed(): boolean;
  layout(): PopupLayout;
  groups(): readonly IntegrationWidgetGroup[];
  templates(): PersonalTemplateState;
  setTemplates(templates: PersonalTemplateState): void;
  setTemplateBusy(busy: boolean): void;
  setCloud(cloud: CloudSyncState): void;
};

// The user's personal pop-up templates in the cloud: listed after every cloud load, created,
// selected and deleted one operation at a time, each on top of the layout saved first.
export class PersonalTemplates {
  private operationRunning = false;

  constructor(
    private readonly cloud: PopupConfigurationCloudPort,
    private readonly sync: PopupCloudSync,
    private readonly host: PersonalTemplatesHost,
  ) {}

  // While an operation runs it saves the current layout itself.
  get running(): boolean {
    return this.operationRunning;
  }

  disable(): void {
    this.host.setTemplates({ status: 'disabled' });
  }

  async load(): Promise<void> {
    const epoch = this.sync.epoch;
    this.host.setTemplates({ status: 'loading' });
    try {
      const catalog = await this.sync.withSession((token) => this.cloud.listPersonalTemplates(token));
      if (epoch === this.sync.epoch) this.host.setTemplates({ status: 'ready', catalog });
    } catch {
      if (epoch === this.sync.epoch) this.host.setTemplates({ status: 'error' });
    }
  }

  // A save into a personal template selects it in the list shown.
  baselineSaved(baseline: CloudPopupBaseline): void {
    const templates = this.host.templates();
    if (templates.status !== 'ready' || baseline.source !== 'personal') return;
    const { configurationId, configurationName, configurationRevision } = baseline;
    if (configurationId === null || configurationName === null || configurationRevision === null) return;
    const entry = { configurationId, name: configurationName, revision: configurationRevision, selected: true };
    const others = templates.catalog.templates.map((template) => ({ ...template, selected: false }));
    const index = others.findIndex((template) => template.configurationId === configurationId);
    const list = index >= 0 ? others.map((template, at) => (at === index ? entry : template)) : [...others, entry];
    this.host.setTemplates({ status: 'ready', catalog: { preferenceRevision: baseline.preferenceRevision, templates: list } });
  }

  create(name: string): Promise<boolean> {
    const trimmed = name.trim();
    if (trimmed === '' || trimmed.length > MAXIMUM_TEMPLATE_NAME_LENGTH) return Promise.resolve(false);
    return this.operation(async (epoch) => {
      const baseline = await this.saveCurrentFirst(epoch);
      const layout = this.host.layout();
      const created = await this.sync.withSession((token) => this.cloud.createPersonalTemplate(token, trimmed, baseline, layout));
      this.current(epoch);
      this.sync.recordSaved(layout, created);
      this.host.setCloud({ status: 'synced' });
    });
  }

  select(configurationId: string): Promise<boolean> {
    return this.operation(async (epoch) => {
      const baseline = await this.saveCurrentFirst(epoch);
      const snapshot = await this.sync.withSession((token) =>
        this.cloud.selectPersonalTemplate(token, configurationId, baseline.preferenceRevision, this.host.groups(), this.host.layout()),
      );
      this.current(epoch);
      this.sync.applySnapshot(snapshot);
      await this.load();
    });
  }

  delete(configurationId: string, revision: number): Promise<boolean> {
    return this.operation(async (epoch) => {
      await this.sync.withSession((token) => this.cloud.deletePersonalTemplate(token, configurationId, revision));
      const snapshot = await this.sync.withSession((token) => this.cloud.load(token, this.host.groups(), this.host.layout()));
      this.current(epoch);
      this.sync.applySnapshot(snapshot);
      await this.load();
    });
  }

  private async operation(run: (epoch: number) => Promise<void>): Promise<boolean> {
    if (this.operationRunning || this.host.disposed()) return false;
    this.operationRunning = true;
    this.host.setTemplateBusy(true);
    const epoch = this.sync.epoch;
    try {
      this.sync.dropWaiting();
      await run(epoch);
      return true;
    } catch {
      if (epoch === this.sync.epoch) this.host.setTemplates({ status: 'error' });
      return false;
    } finally {
      this.operationRunning = false;
      this.host.setTemplateBusy(false);
    }
  }

  private current(epoch: number): void {
    if (epoch !== this.sync.epoch) throw new Error('superseded');
  }

  // The layout on screen goes into the template that applies now before another one is taken.
  private async saveCurrentFirst(epoch: number): Promise<CloudPopupBaseline> {
    const baseline = this.sync.baseline;
    if (baseline === null) throw new PopupConfigurationApiError('NETWORK_ERROR');
    const layout = this.host.layout();
    if (this.sync.isSyncedLayout(layout, baseline)) return baseline;
    const saved = await this.sync.withSession((token) => this.cloud.save(token, baseline, layout));
    this.current(epoch);
    this.sync.recordSaved(layout, saved);
    return saved;
  }
}
