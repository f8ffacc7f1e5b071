import { addPopupWidget, layoutForTemplate, type IntegrationWidgetGroup, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import { field, group } from '../testing/popupConfigurationFixtures';
import { applyDrop, dropIntentAt, editorLists, frequentFieldIds, keyboardMove, libraryContent, pastDragThreshold } from './contentEditorModel';

const crm = group('crm', [
  field('name', { presentation: 'person', defaultEnabled: true, popularity: 900 }),
  field('company', { presentation: 'company', defaultEnabled: true, popularity: 800 }),
  field('note', { presentation: 'note', defaultEnabled: true }),
  field('record', { presentation: 'link', defaultEnabled: true }),
  field('segment', { label: 'Segment', presentation: 'status', catalogSection: { id: 'sales', label: 'Vertrieb', order: 2 } }),
  field('owner', { label: 'Betreuer', catalogSection: { id: 'sales', label: 'Vertrieb', order: 2 } }),
  field('iban', { label: 'Bankverbindung', catalogSection: { id: 'billing', label: 'Abrechnung', order: 1 } }),
  field('hidden_code', { label: 'Kundennummer', description: 'Interne Nummer' }),
]);
const layout = layoutForTemplate('standard', [crm]);
const ids = (list: readonly { id: string }[]) => list.map((widget) => widget.id);
const areaIds = (of: PopupLayout) => {
  const lists = editorLists(of);
  return { compact: ids(lists.compact), normal: ids(lists.normal) };
};

describe('content editor lists', () => {
  it('splits the layout into the three areas and the fields the libraries offer', () => {
    const lists = editorLists(layout);
    expect(ids(lists.fixed)).toEqual(['phone-number', 'call-status']);
    expect(ids(lists.compact)).toEqual(['crm.name', 'crm.company']);
    expect(ids(lists.normal)).toEqual(['crm.note', 'crm.record']);
    expect(ids(lists.available)).toEqual(['crm.segment', 'crm.owner', 'crm.iban', 'crm.hidden_code']);
  });

  it('takes the eight most popular fields across connectors as frequent; nine popular fields leave the ninth to its section', () => {
    const many: IntegrationWidgetGroup[] = [
      group('a', Array.from({ length: 5 }, (_, index) => field(`f${index}`, { label: `A ${index}`, popularity: 100 + index }))),
      group('b', [
        ...Array.from({ length: 4 }, (_, index) => field(`f${index}`, { label: `B ${index}`, popularity: index === 3 ? 1 : 500 })),
        field('zero', { label: 'Null', popularity: 0 }),
      ]),
    ];
    const frequent = frequentFieldIds(many);
    expect(frequent.size).toBe(8);
    expect(frequent.has('b.f3')).toBe(false);
    expect(frequent.has('b.zero')).toBe(false);
    const content = libraryContent(many[1] as IntegrationWidgetGroup, layoutForTemplate('standard', many), many, '');
    expect(content).toMatchObject({ kind: 'browse' });
    if (content.kind !== 'browse') return;
    expect(ids(content.frequent)).toEqual(['b.f0', 'b.f1', 'b.f2']);
    expect(content.sections.map((section) => [section.label, ids(section.widgets)])).toEqual([['Weitere Felder', ['b.f3', 'b.zero']]]);
  });

  it('breaks popularity ties by label in German collation', () => {
    const tied = [group('t', [field('z', { label: 'Zahl', popularity: 5 }), field('a', { label: 'Ärger', popularity: 5 }), field('o', { label: 'Ort', popularity: 5 })])];
    const content = libraryContent(tied[0] as IntegrationWidgetGroup, layoutForTemplate('standard', tied), tied, '');
    expect(content.kind === 'browse' ? ids(content.frequent) : []).toEqual(['t.a', 't.o', 't.z']);
  });

  it('groups the other available fields by section, sections by order then label, and says when everything is added', () => {
    const content = libraryContent(crm, layout, [crm], '');
    if (content.kind !== 'browse') throw new Error('browse expected');
    expect(content.frequent).toEqual([]);
    expect(content.sections.map((section) => [section.label, section.order, ids(section.widgets)])).toEqual([
      ['Abrechnung', 1, ['crm.iban']],
      ['Vertrieb', 2, ['crm.owner', 'crm.segment']],
      ['Weitere Felder', 1000, ['crm.hidden_code']],
    ]);
    const everything = ['crm.segment', 'crm.owner', 'crm.iban', 'crm.hidden_code'].reduce(addPopupWidget, layout);
    expect(libraryContent(crm, everything, [crm], '')).toEqual({ kind: 'browse', frequent: [], sections: [] });
  });

  it.each([
    ['hidden_code', ['crm.hidden_code']],
    ['  INTERNE ', ['crm.hidden_code']],
    ['verbindung', ['crm.iban']],
    ['name', []],
    ['nichts', []],
  ])('searches %j in label, description and field id of the offered fields', (query, expected) => {
    const content = libraryContent(crm, layout, [crm], query);
    expect(content.kind === 'search' ? ids(content.results) : null).toEqual(expected);
  });
});

describe('content editor moves', () => {
  it.each([
    [{ x: 0, y: 0 }, { x: 3, y: 3 }, false],
    [{ x: 0, y: 0 }, { x: 3, y: 4 }, true],
    [{ x: 10, y: 10 }, { x: 10, y: 5 }, true],
    [{ x: 10, y: 10 }, { x: 14, y: 10 }, false],
  ])('from %o to %o is past the 5 px threshold: %s', (start, point, past) => {
    expect(pastDragThreshold(start, point)).toBe(past);
  });

  it.each([
    ['outside any zone', { area: null, card: null }, 0, null],
    ['an empty place of a zone', { area: 'normal', card: null }, 0, { area: 'normal', placement: 'after' }],
    ['the dragged card itself', { area: 'compact', card: { widgetId: 'crm.name', top: 100, height: 40 } }, 105, null],
    ['the upper half of another card', { area: 'compact', card: { widgetId: 'crm.company', top: 100, height: 40 } }, 119, { area: 'compact', targetWidgetId: 'crm.company', placement: 'before' }],
    ['the lower half of another card', { area: 'compact', card: { widgetId: 'crm.company', top: 100, height: 40 } }, 120, { area: 'compact', targetWidgetId: 'crm.company', placement: 'after' }],
  ] as const)('a point over %s', (_case, target, y, intent) => {
    expect(dropIntentAt(target, y, 'crm.name')).toEqual(intent);
  });

  it('drops onto an empty compact area before the first normal field, and below the last normal card at its end', () => {
    const emptyCompact = applyDrop(applyDrop(layout, 'crm.name', { area: 'normal', placement: 'after' }), 'crm.company', { area: 'normal', placement: 'after' });
    expect(areaIds(emptyCompact)).toEqual({ compact: [], normal: ['crm.note', 'crm.record', 'crm.name', 'crm.company'] });
    const dropped = applyDrop(emptyCompact, 'crm.record', { area: 'compact', placement: 'after' });
    expect(areaIds(dropped)).toEqual({ compact: ['crm.record'], normal: ['crm.note', 'crm.name', 'crm.company'] });
    const sorted = [...dropped.widgets].sort((a, b) => a.order - b.order).map((widget) => widget.id);
    expect(sorted.indexOf('crm.record')).toBeLessThan(sorted.indexOf('crm.note'));
    // Dropped where it already is: the very same layout, so nothing is recorded.
    expect(applyDrop(layout, 'crm.company', { area: 'compact', targetWidgetId: 'crm.name', placement: 'after' })).toBe(layout);
  });

  it.each([
    ['ArrowLeft', 'crm.note', { compact: ['crm.name', 'crm.company', 'crm.note'], normal: ['crm.record'] }],
    ['ArrowRight', 'crm.name', { compact: ['crm.company'], normal: ['crm.note', 'crm.record', 'crm.name'] }],
    ['ArrowDown', 'crm.name', { compact: ['crm.company', 'crm.name'], normal: ['crm.note', 'crm.record'] }],
    ['ArrowUp', 'crm.record', { compact: ['crm.name', 'crm.company'], normal: ['crm.record', 'crm.note'] }],
  ])('%s on %s', (key, widgetId, expected) => {
    const next = keyboardMove(layout, widgetId, key);
    expect(next && areaIds(next)).toEqual(expected);
  });

  it.each([
    ['ArrowUp', 'crm.name'],
    ['ArrowDown', 'crm.company'],
    ['ArrowDown', 'crm.record'],
    ['ArrowLeft', 'crm.name'],
    ['ArrowRight', 'crm.note'],
    ['Enter', 'crm.name'],
    ['ArrowDown', 'phone-number'],
  ])('%s on %s at the edge changes nothing and is left to the browser', (key, widgetId) => {
    expect(keyboardMove(layout, widgetId, key)).toBeNull();
  });
});
