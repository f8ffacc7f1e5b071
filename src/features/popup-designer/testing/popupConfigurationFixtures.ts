import type {
  PopupConfiguration,
  PopupConfigurationSummary,
  PopupEffectiveConfigurationResponse,
  PopupLayoutDefinition,
  PopupWidgetDefinition,
} from '@rir-cti/contracts/popupConfiguration';
import type { IntegrationWidgetDefinition, IntegrationWidgetGroup } from '@rir-cti/popup-sdk/layout';

export const CONFIGURATION_ID = '5a0e6f43-2c1b-4d7e-8f90-a1b2c3d4e5f6';
export const OTHER_CONFIGURATION_ID = '6b1f7a54-3d2c-4e8f-9a01-b2c3d4e5f6a7';
export const ACCESS_TOKEN = 't'.repeat(43);
export const STAMP = '2026-03-01T10:00:00.000Z';

export function widgetDefinition(widgetId: string, order: number, overrides: Partial<PopupWidgetDefinition> = {}): PopupWidgetDefinition {
  return {
    widgetId,
    capabilityId: widgetId.includes('.') ? 'business.popup-widget' : 'call.signal',
    order,
    visible: true,
    presentation: 'contact',
    ...overrides,
  };
}

export function definition(widgets: PopupWidgetDefinition[] = [widgetDefinition('phone-number', 0), widgetDefinition('call-status', 1)], overrides: Partial<PopupLayoutDefinition> = {}): PopupLayoutDefinition {
  return { schemaVersion: '1.0', logicalSize: 'standard', density: 'comfortable', widgets, ...overrides };
}

export function configuration(overrides: Partial<PopupConfiguration> = {}): PopupConfiguration {
  return {
    id: CONFIGURATION_ID,
    scope: 'personal',
    name: 'Meine Popup-Konfiguration',
    revision: 1,
    archivedAt: null,
    definition: definition(),
    createdAt: STAMP,
    updatedAt: STAMP,
    ...overrides,
  };
}

export function configurationSummary(overrides: Partial<PopupConfiguration> = {}): PopupConfigurationSummary {
  const full = configuration(overrides);
  return { id: full.id, scope: full.scope, name: full.name, revision: full.revision, archivedAt: full.archivedAt, createdAt: full.createdAt, updatedAt: full.updatedAt };
}

export function effectiveAnswer(overrides: Partial<PopupEffectiveConfigurationResponse> = {}): PopupEffectiveConfigurationResponse {
  return { specVersion: '1.0', source: 'product_default', preferenceRevision: 0, configuration: null, definition: definition(), ...overrides };
}

export function field(id: string, overrides: Partial<IntegrationWidgetDefinition> = {}): IntegrationWidgetDefinition {
  return { id, label: `Feld ${id}`, description: `Beschreibung ${id}`, presentation: 'text', ...overrides };
}

export function group(integrationId: string, widgets: IntegrationWidgetDefinition[], overrides: Partial<IntegrationWidgetGroup> = {}): IntegrationWidgetGroup {
  return { integrationId, integrationName: integrationId.toUpperCase(), markDataUrl: null, brandColor: null, widgets, ...overrides };
}
