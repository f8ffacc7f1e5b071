import type {
  PopupConfiguration,
  PopupEffectiveSource,
  PopupLayoutDefinition,
} from '@rir-cti/contracts/popupConfiguration';
import type { IntegrationWidgetGroup, PopupLayout } from '@rir-cti/popup-sdk/layout';
import { popupConfigurationApiClient, type PopupConfigurationApiClient } from './popupConfigurationApiClient';
import { fromCloudPopupDefinition, toCloudPopupDefinition } from './popupConfigurationMapping';

export const DEFAULT_PERSONAL_CONFIGURATION_NAME = 'Meine Popup-Konfiguration';

// What this device last knew of the cloud. The configuration fields are null when no configuration
// stands behind the definition (the product default).
export type CloudPopupBaseline = {
  readonly source: PopupEffectiveSource;
  readonly configurationId: string | null;
  readonly configurationName: string | null;
  readonly configurationRevision: number | null;
  readonly preferenceRevision: number;
  readonly definition: PopupLayoutDefinition;
};

export type CloudPopupSnapshot = {
  readonly baseline: CloudPopupBaseline;
  // The baseline's definition as a local layout of this device.
  readonly layout: PopupLayout;
};

export type PersonalPopupTemplate = {
  readonly configurationId: string;
  readonly name: string;
  readonly revision: number;
  readonly selected: boolean;
};

export type PersonalPopupTemplateCatalog = {
  readonly preferenceRevision: number;
  readonly templates: readonly PersonalPopupTemplate[];
};

export type PopupConfigurationCloudPort = {
  load(accessToken: string, groups: readonly IntegrationWidgetGroup[], layout: PopupLayout): Promise<CloudPopupSnapshot>;
  save(accessToken: string, baseline: CloudPopupBaseline, layout: PopupLayout): Promise<CloudPopupBaseline>;
  listPersonalTemplates(accessToken: string): Promise<PersonalPopupTemplateCatalog>;
  createPersonalTemplate(accessToken: string, name: string, baseline: CloudPopupBaseline, layout: PopupLayout): Promise<CloudPopupBaseline>;
  selectPersonalTemplate(
    accessToken: string,
    configurationId: string,
    expectedPreferenceRevision: number,
    groups: readonly IntegrationWidgetGroup[],
    layout: PopupLayout,
  ): Promise<CloudPopupSnapshot>;
  deletePersonalTemplate(accessToken: string, configurationId: string, expectedRevision: number): Promise<void>;
};

type Client = Pick<
  PopupConfigurationApiClient,
  'effective' | 'list' | 'get' | 'createAndSelectPersonal' | 'revisePersonal' | 'selectPersonal' | 'deletePersonal'
>;

function personalBaseline(configuration: PopupConfiguration, preferenceRevision: number): CloudPopupBaseline {
  return {
    source: 'personal',
    configurationId: configuration.id,
    configurationName: configuration.name,
    configurationRevision: configuration.revision,
    preferenceRevision,
    definition: configuration.definition,
  };
}

// The designer's terms over the service client. Holds no state.
export class PopupConfigurationCloudAdapter implements PopupConfigurationCloudPort {
  constructor(private readonly client: Client = popupConfigurationApiClient) {}

  async load(accessToken: string, groups: readonly IntegrationWidgetGroup[], layout: PopupLayout): Promise<CloudPopupSnapshot> {
    const effective = await this.client.effective(accessToken);
    const baseline: CloudPopupBaseline = {
      source: effective.source,
      configurationId: effective.configuration?.id ?? null,
      configurationName: effective.configuration?.name ?? null,
      configurationRevision: effective.configuration?.revision ?? null,
      preferenceRevision: effective.preferenceRevision,
      definition: effective.definition,
    };
    return { baseline, layout: fromCloudPopupDefinition(baseline.definition, groups, layout) };
  }

  async save(accessToken: string, baseline: CloudPopupBaseline, layout: PopupLayout): Promise<CloudPopupBaseline> {
    const definition = toCloudPopupDefinition(layout, baseline.definition);
    if (baseline.source === 'personal' && baseline.configurationId !== null && baseline.configurationRevision !== null) {
      const { configuration } = await this.client.revisePersonal(accessToken, baseline.configurationId, {
        expectedRevision: baseline.configurationRevision,
        name: baseline.configurationName ?? DEFAULT_PERSONAL_CONFIGURATION_NAME,
        definition,
      });
      return {
        source: baseline.source,
        configurationId: baseline.configurationId,
        preferenceRevision: baseline.preferenceRevision,
        configurationName: configuration.name,
        configurationRevision: configuration.revision,
        definition: configuration.definition,
      };
    }
    // An organisation configuration or the product default applies: the first change makes and
    // selects a personal one.
    return this.createAndSelect(accessToken, DEFAULT_PERSONAL_CONFIGURATION_NAME, baseline, definition);
  }

  async listPersonalTemplates(accessToken: string): Promise<PersonalPopupTemplateCatalog> {
    const list = await this.client.list(accessToken);
    return {
      preferenceRevision: list.preferenceRevision,
      templates: list.configurations
        .filter((configuration) => configuration.scope === 'personal' && configuration.archivedAt === null)
        .map((configuration) => ({
          configurationId: configuration.id,
          name: configuration.name,
          revision: configuration.revision,
          selected: configuration.id === list.selectedPersonalConfigurationId,
        })),
    };
  }

  createPersonalTemplate(accessToken: string, name: string, baseline: CloudPopupBaseline, layout: PopupLayout): Promise<CloudPopupBaseline> {
    return this.createAndSelect(accessToken, name, baseline, toCloudPopupDefinition(layout, baseline.definition));
  }

  async selectPersonalTemplate(
    accessToken: string,
    configurationId: string,
    expectedPreferenceRevision: number,
    groups: readonly IntegrationWidgetGroup[],
    layout: PopupLayout,
  ): Promise<CloudPopupSnapshot> {
    const { configuration } = await this.client.get(accessToken, configurationId);
    const preference = await this.client.selectPersonal(accessToken, configurationId, { expectedPreferenceRevision });
    const baseline = personalBaseline(configuration, preference.preferenceRevision);
    return { baseline, layout: fromCloudPopupDefinition(baseline.definition, groups, layout) };
  }

  deletePersonalTemplate(accessToken: string, configurationId: string, expectedRevision: number): Promise<void> {
    return this.client.deletePersonal(accessToken, configurationId, expectedRevision);
  }

  private async createAndSelect(
    accessToken: string,
    name: string,
    baseline: CloudPopupBaseline,
    definition: PopupLayoutDefinition,
  ): Promise<CloudPopupBaseline> {
    const answer = await this.client.createAndSelectPersonal(accessToken, {
      name,
      definition,
      expectedPreferenceRevision: baseline.preferenceRevision,
    });
    return personalBaseline(answer.configuration, answer.preferenceRevision);
  }
}

export const popupConfigurationCloud: PopupConfigurationCloudPort = new PopupConfigurationCloudAdapter();
