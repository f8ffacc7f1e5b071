import { addPopupWidget, layoutForTemplate, movePopupWidget, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import type { PopupConfigurationApiClient } from './popupConfigurationApiClient';
import { PopupConfigurationCloudAdapter, type CloudPopupBaseline } from './popupConfigurationCloudAdapter';
import { cloudPopupDefinitionFingerprint, fromCloudPopupDefinition, PopupDefinitionMappingError, toCloudPopupDefinition } from './popupConfigurationMapping';
import {
  ACCESS_TOKEN,
  CONFIGURATION_ID,
  OTHER_CONFIGURATION_ID,
  configuration,
  configurationSummary,
  definition,
  effectiveAnswer,
  field,
  group,
  widgetDefinition,
} from '../testing/popupConfigurationFixtures';

const crm = group('crm', [
  field('name', { presentation: 'person', defaultEnabled: true }),
  field('note', { presentation: 'note', defaultEnabled: true }),
  field('record', { presentation: 'link', defaultEnabled: true }),
  field('segment', { presentation: 'status' }),
]);

const ids = (layout: PopupLayout) => [...layout.widgets].sort((a, b) => a.order - b.order).map((widget) => `${widget.id}:${widget.area}:${widget.enabled}`);

describe('local layout to cloud definition', () => {
  it('maps areas to presentations and keeps the order', () => {
    const mapped = toCloudPopupDefinition(layoutForTemplate('standard', [crm]));
    expect(mapped.widgets.map(({ widgetId, capabilityId, presentation, visible, order }) => [widgetId, capabilityId, presentation, visible, order])).toEqual([
      ['phone-number', 'call.signal', 'contact', true, 0],
      ['call-status', 'call.signal', 'contact', true, 1],
      ['crm.name', 'business.popup-widget', 'contact', true, 2],
      ['crm.note', 'business.popup-widget', 'context', true, 3],
      ['crm.record', 'business.popup-widget', 'action', true, 4],
      ['crm.segment', 'business.popup-widget', 'contact', false, 5],
    ]);
    expect(mapped).toMatchObject({ schemaVersion: '1.0', logicalSize: 'standard', density: 'comfortable' });
    expect(toCloudPopupDefinition(layoutForTemplate('compact')).logicalSize).toBe('small');
    expect(toCloudPopupDefinition(layoutForTemplate('service')).logicalSize).toBe('large');
  });

  it('carries only the general, the enabled and the previously named fields of a layout over 100 fields', () => {
    const fields = Array.from({ length: 148 }, (_, index) => field(`f${index}`, { defaultEnabled: index % 10 === 0 }));
    const layout = layoutForTemplate('standard', [group('big', fields)]);
    expect(layout.widgets.filter((widget) => widget.enabled)).toHaveLength(2 + 15);
    const moreEnabled = ['big.f1', 'big.f2', 'big.f3', 'big.f4', 'big.f5'].reduce(addPopupWidget, layout);
    expect(moreEnabled.widgets).toHaveLength(150);
    const mapped = toCloudPopupDefinition(moreEnabled);
    expect(mapped.widgets).toHaveLength(22);
    expect(mapped.widgets.every((widget) => widget.visible)).toBe(true);

    const previous = definition([widgetDefinition('phone-number', 0), widgetDefinition('big.f7', 1, { visible: true })]);
    const withPrevious = toCloudPopupDefinition(moreEnabled, previous);
    expect(withPrevious.widgets).toHaveLength(23);
    expect(withPrevious.widgets.find((widget) => widget.widgetId === 'big.f7')).toMatchObject({ visible: false });
  });

  it('fails when more than 100 fields remain to carry, or an id is too long for the cloud', () => {
    const many = layoutForTemplate('standard', [group('big', Array.from({ length: 120 }, (_, index) => field(`f${index}`, { defaultEnabled: true })))]);
    expect(() => toCloudPopupDefinition(many)).toThrow(PopupDefinitionMappingError);
    const long = layoutForTemplate('standard', [group('crm', [field('x'.repeat(100))])]);
    expect(() => toCloudPopupDefinition(long)).toThrow(PopupDefinitionMappingError);
  });

  it('keeps a field of a connector this device lacks at its place, and the keys it does not manage', () => {
    const previous = definition([
      widgetDefinition('phone-number', 0, { labelKey: 'call.number' }),
      widgetDefinition('erp.balance', 1, { fieldKey: 'balance' }),
      widgetDefinition('call-status', 2),
      widgetDefinition('crm.name', 3, { capabilityId: 'crm.person', fieldKey: 'fullname' }),
    ]);
    const layout = layoutForTemplate('standard', [crm]);
    const mapped = toCloudPopupDefinition(layout, previous);
    expect(mapped.widgets.map((widget) => widget.widgetId)).toEqual(['phone-number', 'erp.balance', 'call-status', 'crm.name', 'crm.note', 'crm.record', 'crm.segment']);
    expect(mapped.widgets.map((widget) => widget.order)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(mapped.widgets[0]).toEqual({ widgetId: 'phone-number', capabilityId: 'call.signal', labelKey: 'call.number', order: 0, visible: true, presentation: 'contact' });
    expect(mapped.widgets[1]).toEqual(widgetDefinition('erp.balance', 1, { fieldKey: 'balance' }));
    expect(mapped.widgets[3]).toMatchObject({ capabilityId: 'crm.person', fieldKey: 'fullname', presentation: 'contact' });
  });

  it('writes a disabled field the previous definition named as not visible', () => {
    const previous = definition([widgetDefinition('phone-number', 0), widgetDefinition('crm.segment', 1, { visible: true })]);
    const layout = layoutForTemplate('standard', [crm]);
    expect(toCloudPopupDefinition(layout, previous).widgets.find((widget) => widget.widgetId === 'crm.segment')).toMatchObject({ visible: false });
  });

  it('fingerprints equal definitions alike, so a size change alone is no change', () => {
    const layout = layoutForTemplate('standard', [crm]);
    const wider = { ...layout, widthPx: 600 };
    expect(cloudPopupDefinitionFingerprint(toCloudPopupDefinition(wider))).toBe(cloudPopupDefinitionFingerprint(toCloudPopupDefinition(layout)));
    const moved = movePopupWidget(layout, 'crm.note', 'compact');
    expect(cloudPopupDefinitionFingerprint(toCloudPopupDefinition(moved))).not.toBe(cloudPopupDefinitionFingerprint(toCloudPopupDefinition(layout)));
  });
});

describe('cloud definition to local layout', () => {
  it('takes visibility, order and area from the definition and leaves out what the catalog lacks', () => {
    const cloud = definition([
      widgetDefinition('crm.note', 0, { presentation: 'contact' }),
      widgetDefinition('erp.balance', 1),
      widgetDefinition('phone-number', 2, { presentation: 'context' }),
      widgetDefinition('call-status', 3, { visible: false }),
      widgetDefinition('crm.name', 4, { presentation: 'action', visible: false }),
    ]);
    const layout = fromCloudPopupDefinition(cloud, [crm], layoutForTemplate('standard'));
    // crm.record and crm.segment are not named: catalog defaults, catalog index as order (4 and 5).
    expect(ids(layout)).toEqual([
      'crm.note:compact:true',
      'phone-number:fixed:true',
      'call-status:fixed:false',
      'crm.name:normal:false',
      'crm.record:normal:true',
      'crm.segment:compact:false',
    ]);
    expect(layout.compactAreaEnabled).toBe(true);
  });

  it.each([
    ['large', 'standard', [400, 430], [440, 560]],
    ['standard', 'standard', [500, 600], [500, 600]],
    ['small', 'service', [500, 600], [340, 300]],
  ] as const)('applies %s to a local %s layout of %s as %s', (logicalSize, localTemplate, [width, height], expected) => {
    const local = { ...layoutForTemplate(localTemplate), widthPx: width, heightPx: height };
    const layout = fromCloudPopupDefinition(definition(undefined, { logicalSize, density: 'compact' }), [], local);
    expect([layout.widthPx, layout.heightPx]).toEqual(expected);
    expect(layout.density).toBe('compact');
  });

  it('refuses a definition that breaks its schema', () => {
    expect(() => fromCloudPopupDefinition(definition([]), [], layoutForTemplate('standard'))).toThrow(PopupDefinitionMappingError);
  });
});

describe('cloud adapter', () => {
  function adapterWith(client: Partial<PopupConfigurationApiClient>) {
    return new PopupConfigurationCloudAdapter(client as PopupConfigurationApiClient);
  }

  const productDefault: CloudPopupBaseline = {
    source: 'product_default',
    configurationId: null,
    configurationName: null,
    configurationRevision: null,
    preferenceRevision: 3,
    definition: definition(),
  };

  it('loads the effective configuration as a baseline and a layout of this device', async () => {
    const adapter = adapterWith({ effective: () => Promise.resolve(effectiveAnswer({ source: 'organization', preferenceRevision: 2, configuration: configuration({ scope: 'organization', name: 'Firma', revision: 5 }) })) });
    const snapshot = await adapter.load(ACCESS_TOKEN, [crm], layoutForTemplate('standard'));
    expect(snapshot.baseline).toEqual({ source: 'organization', configurationId: CONFIGURATION_ID, configurationName: 'Firma', configurationRevision: 5, preferenceRevision: 2, definition: definition() });
    expect(snapshot.layout.widgets).toHaveLength(6);
  });

  it('creates and selects "Meine Popup-Konfiguration" on the first save over a default, and revises it afterwards', async () => {
    const createAndSelectPersonal = vi.fn(() => Promise.resolve({ specVersion: '1.0' as const, preferenceRevision: 4, configuration: configuration({ revision: 1 }) }));
    const revisePersonal = vi.fn(() => Promise.resolve({ specVersion: '1.0' as const, configuration: configuration({ revision: 2, name: 'Meine Popup-Konfiguration' }) }));
    const adapter = adapterWith({ createAndSelectPersonal, revisePersonal });
    const layout = layoutForTemplate('standard', [crm]);
    const created = await adapter.save(ACCESS_TOKEN, productDefault, layout);
    expect(createAndSelectPersonal).toHaveBeenCalledWith(ACCESS_TOKEN, { name: 'Meine Popup-Konfiguration', definition: toCloudPopupDefinition(layout, productDefault.definition), expectedPreferenceRevision: 3 });
    expect(created).toEqual({ source: 'personal', configurationId: CONFIGURATION_ID, configurationName: 'Meine Popup-Konfiguration', configurationRevision: 1, preferenceRevision: 4, definition: definition() });

    const revised = await adapter.save(ACCESS_TOKEN, { ...created, configurationName: null }, layout);
    expect(revisePersonal).toHaveBeenCalledWith(ACCESS_TOKEN, CONFIGURATION_ID, expect.objectContaining({ expectedRevision: 1, name: 'Meine Popup-Konfiguration' }));
    expect(revised).toMatchObject({ source: 'personal', configurationId: CONFIGURATION_ID, configurationRevision: 2, preferenceRevision: 4 });
  });

  it('lists the personal, unarchived configurations in the service order, marking the selected one', async () => {
    const summary = (id: string, overrides: object) => configurationSummary({ id, ...overrides });
    const adapter = adapterWith({
      list: () =>
        Promise.resolve({
          specVersion: '1.0' as const,
          permissions: [],
          preferenceRevision: 7,
          organizationPreferenceRevision: 1,
          selectedPersonalConfigurationId: OTHER_CONFIGURATION_ID,
          organizationDefaultConfigurationId: null,
          configurations: [
            summary(CONFIGURATION_ID, { name: 'B', revision: 2 }),
            summary('7c2a8b65-4e3d-4f9a-8b12-c3d4e5f6a7b8', { scope: 'organization', name: 'Firma' }),
            summary('8d3b9c76-5f4e-4a0b-9c23-d4e5f6a7b8c9', { name: 'Alt', archivedAt: '2026-01-01T00:00:00Z' }),
            summary(OTHER_CONFIGURATION_ID, { name: 'A', revision: 9 }),
          ],
        }),
    });
    expect(await adapter.listPersonalTemplates(ACCESS_TOKEN)).toEqual({
      preferenceRevision: 7,
      templates: [
        { configurationId: CONFIGURATION_ID, name: 'B', revision: 2, selected: false },
        { configurationId: OTHER_CONFIGURATION_ID, name: 'A', revision: 9, selected: true },
      ],
    });
  });

  it('selects a template by reading it first and taking the new preference revision', async () => {
    const calls: string[] = [];
    const adapter = adapterWith({
      get: (_token, id) => {
        calls.push(`get ${id}`);
        return Promise.resolve({ specVersion: '1.0' as const, configuration: configuration({ id, name: 'Service', revision: 3, definition: definition(undefined, { logicalSize: 'large' }) }) });
      },
      selectPersonal: (_token, id, command) => {
        calls.push(`select ${id} ${command.expectedPreferenceRevision}`);
        return Promise.resolve({ specVersion: '1.0' as const, preferenceRevision: 6, configurationId: id });
      },
    });
    const snapshot = await adapter.selectPersonalTemplate(ACCESS_TOKEN, OTHER_CONFIGURATION_ID, 5, [crm], layoutForTemplate('standard'));
    expect(calls).toEqual([`get ${OTHER_CONFIGURATION_ID}`, `select ${OTHER_CONFIGURATION_ID} 5`]);
    expect(snapshot.baseline).toMatchObject({ source: 'personal', configurationId: OTHER_CONFIGURATION_ID, configurationName: 'Service', configurationRevision: 3, preferenceRevision: 6 });
    expect(snapshot.layout).toMatchObject({ templateId: 'service', widthPx: 440, heightPx: 560 });
  });
});
