import { z } from 'zod/mini';
import { REQUIRED_RESPONSE_MISSING } from '@rir-cti/connector-sdk/contactSearch';
import { responses } from '../../testing/adapterHarness';
import { CsvCallerLookupError, csvConnector } from './adapter';
import { CsvDiscoveryPayloadSchema, CsvLookupResponseSchema } from './contracts';
import { csvRecommendedWidgets, discoverCsvWidgets } from './widgets';

const column = (index: number, label = `Spalte ${index + 1}`, presentation = 'text') => ({ id: `column.c${index}`, label, presentation });
const payload = (change: Record<string, unknown> = {}) => ({
  fileName: 'kontakte.csv',
  rowCount: 2,
  importedAt: '2026-03-29T10:00:00.000Z',
  columns: [column(0, 'Name', 'person'), column(1, 'Firma', 'company'), column(3, 'Notiz', 'note')],
  ...change,
});
// An astral character counts two UTF-16 units but one code point.
const astral = (units: number) => '😀'.repeat(units / 2);

describe('CSV contract schemas', () => {
  it.each([
    ['the payload as the native side writes it', payload(), true],
    ['no columns and no rows', payload({ columns: [], rowCount: 0 }), true],
    ['50,000 rows', payload({ rowCount: 50_000 }), true],
    ['50,001 rows', payload({ rowCount: 50_001 }), false],
    ['99 columns', payload({ columns: Array.from({ length: 99 }, (_, index) => column(index)) }), true],
    ['100 columns', payload({ columns: Array.from({ length: 100 }, (_, index) => column(index)) }), false],
    ['a label of 80 UTF-16 units', payload({ columns: [column(0, astral(80))] }), true],
    ['a label of 82 UTF-16 units but 41 code points', payload({ columns: [column(0, astral(82))] }), false],
    ['a blank label', payload({ columns: [column(0, '   ')] }), false],
    ['a file name of 180 units', payload({ fileName: `${'a'.repeat(176)}.csv` }), true],
    ['a file name of 182 units but 94 code points', payload({ fileName: `${astral(178)}.csv` }), false],
    ['seconds without a fraction', payload({ importedAt: '2026-03-29T10:00:00Z' }), true],
    ['nine fractional digits', payload({ importedAt: '2026-03-29T10:00:00.123456789Z' }), true],
    ['an offset', payload({ importedAt: '2026-03-29T12:00:00.000+02:00' }), false],
    ['a column id that is not column.c and digits', payload({ columns: [{ ...column(0), id: 'column.name' }] }), false],
    ['a column id of 25 characters', payload({ columns: [{ ...column(0), id: `column.c${'1'.repeat(17)}` }] }), false],
    ['a presentation the pop-up does not know', payload({ columns: [column(0, 'Name', 'avatar')] }), false],
    ['an unknown key', payload({ sourceRowCount: 2 }), false],
  ])('a discovery payload with %s passes: %s', (_case, value, passes) => {
    expect(z.safeParse(CsvDiscoveryPayloadSchema, value).success).toBe(passes);
  });

  it.each([
    [{ status: 'not-found' }, true],
    [{ status: 'ambiguous' }, true],
    [{ status: 'ambiguous', rowReference: 'row-2' }, false],
    [{ status: 'resolved', rowReference: 'row-7', values: { 'column.c0': astral(4_096) } }, true],
    [{ status: 'resolved', rowReference: 'row-7', values: { 'column.c0': astral(4_098) } }, false],
    [{ status: 'resolved', rowReference: 'row-7', values: { name: 'Anna' } }, false],
    [{ status: 'resolved', rowReference: 'zeile-7', values: {} }, false],
    [{ status: 'resolved', rowReference: 'row-7' }, false],
  ])('a lookup answer %j passes: %s', (value, passes) => {
    expect(z.safeParse(CsvLookupResponseSchema, value).success).toBe(passes);
  });
});

describe('CSV field discovery', () => {
  const section = { id: 'csv-columns', label: 'CSV-Spalten', order: 10 };

  it('offers the name field, then one field per column in column order, only the company columns on', () => {
    expect(discoverCsvWidgets(payload())).toEqual([
      {
        id: 'contact.name',
        label: 'Name',
        description: 'Name aus den Personenspalten der CSV-Datei',
        presentation: 'person',
        popularity: 1_000,
        defaultEnabled: true,
        catalogSection: section,
        value: { kind: 'property', propertyName: 'column.c0', objectType: 'contact' },
      },
      {
        id: 'contact.column.c0',
        label: 'Name',
        description: 'Importierte CSV-Spalte: Name',
        presentation: 'person',
        popularity: 1_000,
        defaultEnabled: false,
        catalogSection: section,
        value: { kind: 'property', propertyName: 'column.c0', objectType: 'contact' },
      },
      expect.objectContaining({ id: 'contact.column.c1', label: 'Firma', presentation: 'company', popularity: 999, defaultEnabled: true }),
      expect.objectContaining({ id: 'contact.column.c3', description: 'Importierte CSV-Spalte: Notiz', popularity: 998, defaultEnabled: false, value: expect.objectContaining({ propertyName: 'column.c3' }) }),
    ]);
  });

  it.each([
    ['no person column', [column(0, 'Firma', 'company'), column(1, 'Telefon', 'phone')], undefined],
    ['two person columns', [column(0, 'Vorname', 'person'), column(1, 'Firma', 'company'), column(2, 'Nachname', 'person')], ['column.c0', 'column.c2']],
    ['ten person columns', Array.from({ length: 10 }, (_, index) => column(index, `Name ${index}`, 'person')), Array.from({ length: 8 }, (_, index) => `column.c${index}`)],
  ])('joins the person columns into the name field with %s', (_case, columns, joined) => {
    const name = discoverCsvWidgets(payload({ columns })).find((widget) => widget.id === 'contact.name');
    if (joined === undefined) expect(name).toBeUndefined();
    else expect(name?.value).toEqual({ kind: 'combined-properties', propertyNames: joined, separator: ' ', objectType: 'contact' });
  });

  it('never lets the popularity fall below zero', () => {
    const widgets = discoverCsvWidgets(payload({ columns: Array.from({ length: 99 }, (_, index) => column(index)) }));
    expect(widgets.at(-1)?.popularity).toBe(902);
    expect(widgets).toHaveLength(99);
    expect(widgets.every((widget) => widget.popularity >= 0)).toBe(true);
  });

  it.each([null, 'kontakte.csv', { operations: [] }, payload({ rowCount: 50_001 })])('answers the frozen empty list for the payload %j', (value) => {
    expect(discoverCsvWidgets(value)).toBe(csvRecommendedWidgets);
  });
});

describe('CSV caller lookup', () => {
  it.each([
    ['+4930123', false],
    ['+49301234', true],
    ['+493012345', true],
    [`+49${'1'.repeat(13)}`, true],
    [`+49${'1'.repeat(14)}`, false],
    ['+049301234', false],
    ['030 1234567', false],
  ])('plans %s: %s', (phoneNumber, planned) => {
    const plan = () => csvConnector.createCallerLookup({ phoneNumber, widgets: [] });
    if (planned) expect(plan()).toEqual([{ operationId: 'lookup-contact', failureMode: 'required', body: { phoneNumber } }]);
    else expect(plan).toThrow(expect.objectContaining({ name: 'CsvCallerLookupError', message: 'csv.phone_number_invalid' }));
  });

  it('throws its own error type', () => {
    expect(() => csvConnector.createCallerLookup({ phoneNumber: '+4930123', widgets: [] })).toThrow(CsvCallerLookupError);
  });

  const widgets = [
    ...discoverCsvWidgets(payload()),
    {
      id: 'contact.link',
      label: 'Link',
      description: 'Kein Spaltenfeld',
      presentation: 'link',
      popularity: 0,
      defaultEnabled: false,
      value: { kind: 'record-link' },
    } as const,
  ];
  const map = (answer: unknown) => csvConnector.mapCallerLookup({ phoneNumber: '+49301234567', responses: responses({ 'lookup-contact': answer }), widgets });

  it('maps a resolved row to its property fields, trimmed, leaving out blank cells and other kinds', () => {
    expect(map({ status: 'resolved', rowReference: 'row-7', values: { 'column.c0': ' Jürgen Größe ', 'column.c1': '   ', 'column.c2': 'unused' } })).toEqual({
      status: 'resolved',
      recordReference: 'row-7',
      widgets: [
        { widgetId: 'contact.name', value: 'Jürgen Größe' },
        { widgetId: 'contact.column.c0', value: 'Jürgen Größe' },
      ],
    });
  });

  it.each([
    ['both names', { 'column.c0': ' Jürgen ', 'column.c2': 'Größe' }, 'Jürgen Größe'],
    ['only the last name', { 'column.c0': '  ', 'column.c2': 'Größe' }, 'Größe'],
    ['neither name', { 'column.c1': 'Bäckerei Müller' }, undefined],
  ])('joins the name field from the person columns with %s', (_case, values, name) => {
    const columns = [column(0, 'Vorname', 'person'), column(1, 'Firma', 'company'), column(2, 'Nachname', 'person')];
    const projection = csvConnector.mapCallerLookup({
      phoneNumber: '+49301234567',
      responses: responses({ 'lookup-contact': { status: 'resolved', rowReference: 'row-2', values } }),
      widgets: discoverCsvWidgets(payload({ columns })),
    });
    expect(projection.widgets.find((widget) => widget.widgetId === 'contact.name')?.value).toBe(name);
  });

  it.each(['ambiguous', 'not-found'])('maps %s to no fields', (status) => {
    expect(map({ status })).toEqual({ status, widgets: [] });
  });

  it('refuses an answer outside its schema and a missing answer', () => {
    expect(() => map({ status: 'resolved', rowReference: 'row-7', values: { 'column.c0': 7 } })).toThrow(z.core.$ZodError);
    expect(() => csvConnector.mapCallerLookup({ phoneNumber: '+49301234567', responses: [], widgets })).toThrow(REQUIRED_RESPONSE_MISSING);
  });
});

describe('CSV contact search', () => {
  it('sends the trimmed query and passes the native projection on after checking it', () => {
    expect(csvConnector.createContactSearch?.({ query: '  Bäckerei ' })).toEqual([{ operationId: 'search-contacts', failureMode: 'required', body: { query: 'Bäckerei' } }]);
    const projection = { results: [{ recordReference: 'row-2', displayName: 'Jürgen Größe Bäckerei Müller', phoneNumbers: ['+49301234567'] }], truncated: false };
    expect(csvConnector.mapContactSearch?.({ query: 'Bäckerei', responses: responses({ 'search-contacts': projection }) })).toEqual(projection);
  });

  it('refuses a query outside the search rules, an answer outside the projection and a missing answer', () => {
    expect(() => csvConnector.createContactSearch?.({ query: 'a' })).toThrow(z.core.$ZodError);
    expect(() => csvConnector.mapContactSearch?.({ query: 'a', responses: responses({ 'search-contacts': { results: [], truncated: false } }) })).toThrow(z.core.$ZodError);
    expect(() => csvConnector.mapContactSearch?.({ query: 'Anna', responses: responses({ 'search-contacts': { results: [{ recordReference: 'row-2' }], truncated: false } }) })).toThrow(z.core.$ZodError);
    expect(() => csvConnector.mapContactSearch?.({ query: 'Anna', responses: [] })).toThrow(REQUIRED_RESPONSE_MISSING);
  });
});
