import {
  addPopupWidget,
  defaultPopupLayout,
  layoutForTemplate,
  movePopupWidget,
  parsePopupLayout,
  reconcilePopupLayoutCatalog,
  removePopupWidget,
  reorderPopupWidget,
  setPopupWidgetEnabled,
  togglePopupWidget,
  updatePopupDimensions,
  type IntegrationWidgetGroup,
  type PopupLayout,
  type PopupWidget,
} from './layout';

const hubspot = (widgets: IntegrationWidgetGroup['widgets']): IntegrationWidgetGroup => ({
  integrationId: 'hubspot',
  integrationName: 'HubSpot',
  markDataUrl: null,
  brandColor: '#ff7a59',
  widgets,
});

const CATALOG = hubspot([
  { id: 'name', label: 'Name', description: 'Name des Kontakts', presentation: 'person', defaultEnabled: true },
  { id: 'company', label: 'Firma', description: 'Firma des Kontakts', presentation: 'company', defaultEnabled: true },
  { id: 'notes', label: 'Notiz', description: 'Letzte Notiz', presentation: 'note', defaultEnabled: true },
  { id: 'record', label: 'Datensatz', description: 'In HubSpot öffnen', presentation: 'link', defaultEnabled: false },
]);

const ids = (layout: PopupLayout) => [...layout.widgets].sort((a, b) => a.order - b.order).map((widget) => `${widget.id}:${widget.area}:${widget.enabled ? 'on' : 'off'}`);

const storedWidget = (id: string, extra: Partial<PopupWidget> = {}): Record<string, unknown> => ({
  id,
  label: 'Feld',
  description: 'Ein Feld',
  presentation: 'text',
  source: { kind: 'integration', integrationId: 'hubspot', integrationName: 'HubSpot', brandColor: null },
  area: 'normal',
  enabled: true,
  order: 2,
  ...extra,
});

const storedLayout = (widgets: Record<string, unknown>[]) => ({
  templateId: 'standard',
  widthPx: 400,
  heightPx: 430,
  density: 'comfortable',
  widgets: [...defaultPopupLayout.widgets, ...widgets],
});

describe('the layout schema', () => {
  it.each([
    ['a widget id with two dots in a row', [storedWidget('hubspot..name')], false],
    ['a widget id ending in a separator', [storedWidget('hubspot.name-')], false],
    ['a general source with an extra key', [storedWidget('note', { source: { kind: 'general', extra: 1 } as never })], false],
    ['a label of 81 UTF-16 units', [storedWidget('hubspot.a', { label: 'x'.repeat(81) })], false],
    ['a label of 41 umlauts (82 bytes, 41 units)', [storedWidget('hubspot.a', { label: 'ä'.repeat(41) })], true],
    ['a label of 41 emoji (82 UTF-16 units)', [storedWidget('hubspot.a', { label: '😀'.repeat(41) })], false],
    ['an upper-case brand colour', [storedWidget('hubspot.a', { source: { kind: 'integration', integrationId: 'hubspot', integrationName: 'HubSpot', brandColor: '#FF7A59' } })], false],
    ['a missing brand colour', [storedWidget('hubspot.a', { source: { kind: 'integration', integrationId: 'hubspot', integrationName: 'HubSpot' } })], true],
    ['two widgets with one id and one order', [storedWidget('hubspot.a'), storedWidget('hubspot.a')], true],
    ['201 widgets', Array.from({ length: 201 }, (_, index) => storedWidget(`hubspot.f${index}`, { order: index + 2 })), true],
  ])('%s parses: %s', (_name, widgets, accepted) => {
    expect(parsePopupLayout(storedLayout(widgets)) !== null).toBe(accepted);
  });

  it('fills in the missing compact flag and areas', () => {
    const stored = storedLayout([storedWidget('hubspot.a')]) as { widgets: Record<string, unknown>[] };
    delete stored.widgets[2]?.area;
    const parsed = parsePopupLayout(stored);
    expect(parsed?.compactAreaEnabled).toBe(false);
    expect(parsed?.widgets[2]?.area).toBe('normal');
  });

  it.each([
    [{ widthPx: 299 }, false],
    [{ widthPx: 720 }, true],
    [{ heightPx: 841 }, false],
    [{ heightPx: 240 }, true],
    [{ widthPx: 300.5 }, false],
  ])('dimensions %o parse: %s', (dimensions, accepted) => {
    expect(parsePopupLayout({ ...storedLayout([]), ...dimensions }) !== null).toBe(accepted);
  });
});

describe('templates and the catalog layout', () => {
  it('builds the compact template without connectors', () => {
    const layout = layoutForTemplate('compact');
    expect(layout).toMatchObject({ templateId: 'compact', widthPx: 340, heightPx: 300, density: 'compact', compactAreaEnabled: false });
    expect(ids(layout)).toEqual(['phone-number:fixed:on', 'call-status:fixed:on']);
  });

  it('is standard, 400 × 430 and comfortable by default', () => {
    expect(defaultPopupLayout).toMatchObject({ templateId: 'standard', widthPx: 400, heightPx: 430, density: 'comfortable' });
  });

  it('turns connector fields into widgets with their default areas and flags', () => {
    const layout = layoutForTemplate('standard', [
      hubspot([
        { id: 'company', label: 'Firma', description: 'Firma', presentation: 'company', defaultEnabled: true },
        { id: 'misc', label: 'Sonstiges', description: 'Ohne Darstellung' },
      ]),
    ]);
    expect(layout.widgets[2]).toMatchObject({ id: 'hubspot.company', area: 'compact', enabled: true, order: 2 });
    expect(layout.widgets[3]).toMatchObject({ id: 'hubspot.misc', presentation: 'generic', area: 'normal', enabled: false, order: 3 });
    expect(layout.widgets[2]?.source).toEqual({ kind: 'integration', integrationId: 'hubspot', integrationName: 'HubSpot', brandColor: '#ff7a59' });
    expect(layout.compactAreaEnabled).toBe(true);
  });
});

describe('changing a layout', () => {
  const base = layoutForTemplate('standard', [CATALOG]);

  it.each([
    ['toggling an unknown id', (layout: PopupLayout) => togglePopupWidget(layout, 'nope')],
    ['removing a fixed field', (layout: PopupLayout) => removePopupWidget(layout, 'phone-number')],
    ['removing an unknown id', (layout: PopupLayout) => removePopupWidget(layout, 'nope')],
    ['moving a fixed field', (layout: PopupLayout) => movePopupWidget(layout, 'call-status', 'normal')],
    ['moving a disabled field', (layout: PopupLayout) => movePopupWidget(layout, 'hubspot.record', 'compact')],
    ['moving a field to where it is', (layout: PopupLayout) => movePopupWidget(layout, 'hubspot.company', 'compact', 'hubspot.name')],
    ['reordering onto itself', (layout: PopupLayout) => reorderPopupWidget(layout, 'hubspot.name', 'hubspot.name')],
    ['reordering onto a fixed field', (layout: PopupLayout) => reorderPopupWidget(layout, 'hubspot.name', 'phone-number')],
    ['reordering onto an unknown field', (layout: PopupLayout) => reorderPopupWidget(layout, 'hubspot.name', 'nope')],
    ['keeping the dimensions', (layout: PopupLayout) => updatePopupDimensions(layout, { widthPx: 400 })],
  ])('%s returns the very layout given', (_name, change) => {
    expect(change(base)).toBe(base);
  });

  it('always makes a new layout when setting the enabled flag, also for an unknown id', () => {
    expect(setPopupWidgetEnabled(base, 'nope', true)).not.toBe(base);
  });

  it('hides the number in the header when the phone field is switched off', () => {
    const layout = setPopupWidgetEnabled(base, 'phone-number', false);
    expect(layout.widgets.find((widget) => widget.id === 'phone-number')?.enabled).toBe(false);
  });

  it('puts a field moved into an empty compact area just before the first normal field', () => {
    const onlyNormal = removePopupWidget(removePopupWidget(base, 'hubspot.name'), 'hubspot.company');
    const moved = movePopupWidget(addPopupWidget(onlyNormal, 'hubspot.record'), 'hubspot.record', 'compact');
    expect(ids(moved).filter((entry) => entry.endsWith(':on'))).toEqual([
      'phone-number:fixed:on',
      'call-status:fixed:on',
      'hubspot.record:compact:on',
      'hubspot.notes:normal:on',
    ]);
    expect(moved.compactAreaEnabled).toBe(true);
  });

  it('puts a field moved into an empty normal area right after the last fixed field', () => {
    const onlyCompact = removePopupWidget(base, 'hubspot.notes');
    const moved = movePopupWidget(onlyCompact, 'hubspot.company', 'normal');
    expect(ids(moved).slice(0, 3)).toEqual(['phone-number:fixed:on', 'call-status:fixed:on', 'hubspot.company:normal:on']);
  });

  it('reorders next to a target and renumbers from 0', () => {
    const moved = reorderPopupWidget(base, 'hubspot.company', 'hubspot.name', 'before');
    expect(ids(moved).slice(2, 4)).toEqual(['hubspot.company:compact:on', 'hubspot.name:compact:on']);
    expect([...moved.widgets].map((widget) => widget.order).sort((a, b) => a - b)).toEqual([0, 1, 2, 3, 4, 5]);
  });

  it('keeps area and order of a removed field', () => {
    const removed = removePopupWidget(base, 'hubspot.company');
    expect(removed.widgets.find((widget) => widget.id === 'hubspot.company')).toMatchObject({ enabled: false, area: 'compact', order: 3 });
  });

  it.each([
    [{ widthPx: 1000 }, 720, 430],
    [{ widthPx: 299.5 }, 300, 430],
    [{ widthPx: Number.NaN }, 300, 430],
    [{ heightPx: 100 }, 400, 240],
    [{ heightPx: 500.5 }, 400, 501],
  ])('clamps the dimensions %o to %i × %i', (dimensions, width, height) => {
    expect(updatePopupDimensions(base, dimensions)).toMatchObject({ widthPx: width, heightPx: height });
  });
});

describe('reconciling with the connected catalog', () => {
  it('drops every connector field without groups and renumbers the rest', () => {
    const stored = layoutForTemplate('standard', [CATALOG]);
    const reconciled = reconcilePopupLayoutCatalog(stored, []);
    expect(ids(reconciled)).toEqual(['phone-number:fixed:on', 'call-status:fixed:on']);
  });

  it('puts general fields stored in the compact area back into the header', () => {
    const stored = parsePopupLayout({
      ...storedLayout([]),
      widgets: defaultPopupLayout.widgets.map((widget) => ({ ...widget, area: 'compact' })),
    });
    const reconciled = reconcilePopupLayoutCatalog(stored as PopupLayout, []);
    expect(reconciled.widgets.map((widget) => widget.area)).toEqual(['fixed', 'fixed']);
  });

  it('keeps a disabled field at its stored order and sorts a new field in by its catalog index', () => {
    const stored = parsePopupLayout(
      storedLayout([
        storedWidget('hubspot.notes', { presentation: 'note', enabled: false, order: 9 }),
        storedWidget('hubspot.name', { presentation: 'person', area: 'compact', order: 1 }),
        storedWidget('hubspot.gone', { order: 3 }),
      ]),
    ) as PopupLayout;
    const reconciled = reconcilePopupLayoutCatalog(stored, [CATALOG]);
    expect(ids(reconciled)).toEqual([
      'phone-number:fixed:on',
      // Equal orders keep catalog order.
      'call-status:fixed:on',
      'hubspot.name:compact:on',
      'hubspot.company:compact:on',
      'hubspot.record:normal:off',
      'hubspot.notes:normal:off',
    ]);
    expect(reconciled.widgets.find((widget) => widget.id === 'hubspot.name')?.label).toBe('Name');
  });

  it('returns the very layout when the catalog changes nothing', () => {
    const stored = layoutForTemplate('standard', [CATALOG]);
    expect(reconcilePopupLayoutCatalog(stored, [CATALOG])).toBe(stored);
  });

  it('fails when the catalog cannot make a valid layout', () => {
    const broken = hubspot([{ id: 'Bad Id', label: 'Name', description: 'Name' }]);
    expect(() => reconcilePopupLayoutCatalog(defaultPopupLayout, [broken])).toThrow('POPUP_LAYOUT_RECONCILIATION_FAILED');
  });
});
