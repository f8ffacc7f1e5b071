import { registeredAdapter, runtimeWith } from '../testing/runtimeHarness';

const csvConnector = registeredAdapter('csv');

const CALLER = '+49301234567';
const discovery = {
  columns: [
    { id: 'column.c0', label: 'Name', presentation: 'person' },
    { id: 'column.c3', label: 'Notiz', presentation: 'note' },
  ],
  fileName: 'kontakte.csv',
  importedAt: '2026-03-29T10:00:00.000Z',
  rowCount: 3,
};

describe('CSV through the business connector runtime', () => {
  it('resolves a caller from the dataset with a long cell cut to the pop-up bound, and searches it', async () => {
    const note = 'ä'.repeat(4_096);
    const { runtime, native } = runtimeWith(
      csvConnector,
      {
        'lookup-contact': (call: { body: { phoneNumber: string } }) =>
          call.body.phoneNumber === CALLER ? { status: 'resolved', rowReference: 'row-2', values: { 'column.c0': 'Jürgen Größe', 'column.c3': note } } : { status: 'ambiguous' },
        'search-contacts': { results: [{ recordReference: 'row-2', displayName: 'Jürgen Größe', phoneNumbers: [CALLER] }], truncated: false },
      },
      discovery,
    );
    await runtime.ensureReady();
    expect(runtime.getSnapshot().find((snapshot) => snapshot.providerKey === 'csv')?.widgets.map((widget) => widget.id)).toEqual(['contact.name', 'contact.column.c0', 'contact.column.c3']);
    await expect(runtime.resolveCaller({ providerKey: 'csv', phoneNumber: CALLER, widgetIds: ['contact.column.c0', 'contact.column.c3'] })).resolves.toEqual({
      status: 'resolved',
      recordReference: 'row-2',
      widgets: [
        { widgetId: 'contact.column.c0', value: 'Jürgen Größe' },
        { widgetId: 'contact.column.c3', value: 'ä'.repeat(2_000) },
      ],
    });
    await expect(runtime.resolveCaller({ providerKey: 'csv', phoneNumber: '+49301111111', widgetIds: ['contact.column.c0'] })).resolves.toEqual({ status: 'ambiguous', widgets: [] });
    await expect(runtime.searchContacts({ providerKey: 'csv', query: 'Größe' })).resolves.toEqual({
      results: [{ recordReference: 'row-2', displayName: 'Jürgen Größe', phoneNumbers: [CALLER] }],
      truncated: false,
    });
    expect(native.executed().map((call) => [call.operationId, call.body])).toEqual([
      ['lookup-contact', { phoneNumber: CALLER }],
      ['lookup-contact', { phoneNumber: '+49301111111' }],
      ['search-contacts', { query: 'Größe' }],
    ]);
  });

  it('fails a number it cannot look up before any command is sent', async () => {
    const { runtime, native } = runtimeWith(csvConnector, {}, discovery);
    await runtime.ensureReady();
    await expect(runtime.resolveCaller({ providerKey: 'csv', phoneNumber: '+4930123', widgetIds: [] })).rejects.toMatchObject({
      name: 'CsvCallerLookupError',
      message: 'csv.phone_number_invalid',
    });
    expect(native.executed()).toEqual([]);
  });
});
