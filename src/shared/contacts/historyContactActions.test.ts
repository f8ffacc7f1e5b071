import { z } from 'zod/mini';
import { installFakeShell, type CommandAnswer, type FakeShell } from '../shell/testing/fakeShell';
import type { CallerLookupProjection } from '../provider-connections/businessConnectorRuntime';
import { checkedContactTargets, createContactDestinationCommands, type BusinessContactTarget, type ContactDestination } from './contactDestination';
import { createHistoryContactActions, createHistoryContactNativePort, type HistoryContactSaveInput } from './historyContactActions';
import { createLocalContactsBridge } from './localContacts';
import { fakeConnectorRuntime, SCOPE, snapshot, type FakeSnapshot } from './testing/fakeConnectorRuntime';

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

const JOURNAL_ID = '00000000-0000-4000-8000-000000000001';
const SECOND_ID = '00000000-0000-4000-8000-000000000002';
const NUMBER = '+4930123456';

const record = (journalId = JOURNAL_ID, remoteNumber = NUMBER) => ({
  journalId,
  providerKey: 'webex-calling',
  direction: 'inbound',
  status: 'ended',
  remoteNumber,
  startedAtEpochMs: 1_765_000_000_000,
  endedAtEpochMs: 1_765_000_030_000,
  durationSeconds: 30,
});

const LOCAL: ContactDestination = { kind: 'local', displayName: 'Lokales Telefonbuch' };
const HUBSPOT_TARGET: BusinessContactTarget = { providerKey: 'hubspot', displayName: 'HubSpot', optionalFields: ['last-name', 'company-name'] };
const HUBSPOT: ContactDestination = { kind: 'business', ...HUBSPOT_TARGET };
const LOCAL_MATCH = { source: { kind: 'local', displayName: 'Lokales Telefonbuch' }, displayName: 'Anna Beispiel' };

const preference = (mode: 'automatic' | 'local' | 'business', providerKey?: string) =>
  providerKey === undefined ? { specVersion: '1.0', mode } : { specVersion: '1.0', mode, providerKey };

const found = (widgets: { widgetId: string; value: string }[] = []): CallerLookupProjection => ({ status: 'resolved', recordReference: 'r-1', widgets });
const answer = (status: 'not-found' | 'ambiguous'): CallerLookupProjection => ({ status, widgets: [] });

type Setup = {
  answers?: Record<string, CommandAnswer>;
  snapshots?: FakeSnapshot[];
  resolve?: (providerKey: string) => Promise<CallerLookupProjection>;
  targets?: BusinessContactTarget[];
  ensureReady?: () => Promise<never>;
};

function setup({ answers = {}, snapshots = [], resolve, targets = [], ensureReady }: Setup = {}) {
  shell = installFakeShell({
    answers: {
      get_business_operation_scope: () => SCOPE,
      read_call_journal_entry: (args) => record(args.journalId as string),
      lookup_local_contact: () => null,
      get_contact_destination_preference: () => preference('automatic'),
      save_history_local_contact: () => ({ outcome: 'created' }),
      ...answers,
    },
  });
  const writable = { targets };
  const fake = fakeConnectorRuntime({
    ensureReady: ensureReady ?? (() => Promise.resolve(snapshots.map(snapshot))),
    ...(resolve === undefined ? {} : { resolveCaller: (input) => resolve(input.providerKey) }),
  });
  const destination = createContactDestinationCommands();
  const actions = createHistoryContactActions({
    native: createHistoryContactNativePort(),
    runtime: fake.runtime,
    localContacts: createLocalContactsBridge(),
    destination: { getPreference: () => destination.get(), targets: async () => checkedContactTargets(writable.targets) },
  });
  const commands = (command: string) => shell?.invocations.filter((call) => call.command === command).map((call) => call.args) ?? [];
  return { actions, ...fake, writable, commands };
}

const TWO_SYSTEMS: FakeSnapshot[] = [
  { providerKey: 'hubspot', displayName: 'HubSpot', widgets: [{ id: 'contact.name', presentation: 'person' }] },
  { providerKey: 'lexware', displayName: 'Lexware', widgets: [{ id: 'contact.name', presentation: 'person' }] },
];

describe('preparing a history contact', () => {
  it.each([
    ['unknown', () => Promise.resolve(answer('not-found')), []],
    ['ambiguous', () => Promise.resolve(answer('ambiguous')), []],
    ['failing', () => Promise.reject(new Error('BUSINESS_CONNECTOR_EXECUTION_FAILED')), []],
    [
      'found too',
      () => Promise.resolve(found([{ widgetId: 'contact.name', value: 'A. Beispiel' }])),
      [{ source: { kind: 'business', providerKey: 'hubspot', displayName: 'HubSpot' }, displayName: 'A. Beispiel' }],
    ],
  ])('finds a number of the local book, first, with the business system %s', async (_name, resolve, business) => {
    const { actions } = setup({
      snapshots: [TWO_SYSTEMS[0] as FakeSnapshot],
      resolve,
      answers: { lookup_local_contact: () => ({ phoneNumber: NUMBER, displayName: 'Anna Beispiel' }) },
    });
    await expect(actions.prepareHistoryContact(JOURNAL_ID)).resolves.toEqual({ status: 'existing', matches: [LOCAL_MATCH, ...business] });
  });

  it.each([
    ['every lookup finds nothing', {}, ['not-found', 'not-found'], { status: 'ready', destination: LOCAL, phoneNumber: NUMBER }],
    ['one business system answers ambiguous', {}, ['not-found', 'ambiguous'], { status: 'unavailable' }],
    ['one business system fails', {}, ['not-found', 'fails'], { status: 'unavailable' }],
    [
      'the local book fails',
      { lookup_local_contact: () => Promise.reject('LOCAL_CONTACT_INTEGRITY_FAILED') },
      ['not-found', 'not-found'],
      { status: 'unavailable' },
    ],
    [
      'the chosen business system cannot take contacts',
      { get_contact_destination_preference: () => preference('business', 'lexware') },
      ['not-found', 'not-found'],
      { status: 'unavailable' },
    ],
  ] as const)('without a match, when %s', async (_name, answers, business, expected) => {
    const byProvider = { hubspot: business[0], lexware: business[1] };
    const { actions } = setup({
      snapshots: TWO_SYSTEMS,
      answers,
      resolve: (providerKey) => {
        const outcome = byProvider[providerKey as 'hubspot' | 'lexware'];
        return outcome === 'fails' ? Promise.reject(new Error('NETWORK')) : Promise.resolve(answer(outcome));
      },
    });
    await expect(actions.prepareHistoryContact(JOURNAL_ID)).resolves.toEqual(expected);
  });

  it('is unavailable when the connectors cannot be made ready, without looking anything up', async () => {
    const { actions, runtime, commands } = setup({ ensureReady: () => Promise.reject(new Error('HYDRATION')) });
    await expect(actions.prepareHistoryContact(JOURNAL_ID)).resolves.toEqual({ status: 'unavailable' });
    expect(commands('lookup_local_contact')).toEqual([]);
    expect(runtime.resolveCaller).not.toHaveBeenCalled();
  });

  it('names a business match by its identity fields in field order, each once, and asks only connected systems', async () => {
    const { actions, runtime } = setup({
      snapshots: [
        {
          providerKey: 'hubspot',
          displayName: 'HubSpot',
          widgets: [
            { id: 'contact.first', presentation: 'person' },
            { id: 'contact.email', presentation: 'email' },
            { id: 'contact.last', presentation: 'person' },
            { id: 'contact.alias', presentation: 'person' },
          ],
        },
        { providerKey: 'lexware', connected: false, widgets: [{ id: 'contact.name', presentation: 'person' }] },
      ],
      resolve: () =>
        Promise.resolve(
          found([
            { widgetId: 'contact.last', value: ' Beispiel ' },
            { widgetId: 'contact.email', value: 'anna@example.com' },
            { widgetId: 'contact.first', value: 'Anna' },
            { widgetId: 'contact.alias', value: 'Anna' },
            { widgetId: 'contact.alias', value: '   ' },
          ]),
        ),
    });
    await expect(actions.prepareHistoryContact(JOURNAL_ID)).resolves.toEqual({
      status: 'existing',
      matches: [{ source: { kind: 'business', providerKey: 'hubspot', displayName: 'HubSpot' }, displayName: 'Anna Beispiel' }],
    });
    expect(runtime.resolveCaller.mock.calls).toEqual([
      [
        {
          expectedAccountGeneration: 0,
          expectedAccountScope: SCOPE,
          providerKey: 'hubspot',
          phoneNumber: NUMBER,
          widgetIds: ['contact.first', 'contact.last', 'contact.alias'],
        },
      ],
    ]);
  });

  it('hands the start of a history page to the business lookups, so that the page reads each contact book once', async () => {
    const { actions, runtime } = setup({ snapshots: TWO_SYSTEMS, resolve: () => Promise.resolve(answer('not-found')) });
    await actions.prepareHistoryContact(JOURNAL_ID, { bookReadSince: 1_765_000_000_000 });
    expect(runtime.resolveCaller.mock.calls.map(([input]) => [input.providerKey, input.bookReadSince])).toEqual([
      ['hubspot', 1_765_000_000_000],
      ['lexware', 1_765_000_000_000],
    ]);
  });

  it.each([
    ['no identity value', [], undefined],
    ['a combined name before its parts (a CSV list)', ['Jürgen Größe', 'Jürgen', 'Größe', 'Bäckerei'], 'Jürgen Größe Bäckerei'],
    ['a part that is only a piece of a word', ['Annabel Beispiel', 'Anna'], 'Annabel Beispiel Anna'],
    ['names of 6,001 units, cut to 4,096', ['a'.repeat(3_000), 'b'.repeat(3_000)], `${'a'.repeat(3_000)} ${'b'.repeat(1_095)}`],
  ])('gives a business match with %s', async (_name, values, displayName) => {
    const { actions } = setup({
      snapshots: [{ providerKey: 'hubspot', widgets: values.map((_value, index) => ({ id: `name.${index}`, presentation: 'person' })) }],
      resolve: () => Promise.resolve(found(values.map((value, index) => ({ widgetId: `name.${index}`, value })))),
    });
    const preparation = await actions.prepareHistoryContact(JOURNAL_ID);
    expect(preparation).toEqual({
      status: 'existing',
      matches: [{ source: { kind: 'business', providerKey: 'hubspot', displayName: 'hubspot' }, ...(displayName === undefined ? {} : { displayName }) }],
    });
  });

  it('looks the number up everywhere at once, with the captured scope', async () => {
    let releaseLocal: (value: null) => void = () => undefined;
    const { actions, runtime, commands } = setup({
      snapshots: TWO_SYSTEMS,
      answers: { lookup_local_contact: () => new Promise((resolve) => (releaseLocal = resolve)) },
    });
    const preparing = actions.prepareHistoryContact(JOURNAL_ID);
    await vi.waitFor(() => expect(runtime.resolveCaller).toHaveBeenCalledTimes(2));
    releaseLocal(null);
    await expect(preparing).resolves.toMatchObject({ status: 'ready' });
    expect(commands('read_call_journal_entry')).toEqual([{ journalId: JOURNAL_ID, expectedAccountScope: SCOPE }]);
    expect(commands('lookup_local_contact')).toEqual([{ phoneNumber: NUMBER, expectedAccountScope: SCOPE }]);
  });

  it.each([
    ['the record of another id', () => record(SECOND_ID)],
    ['a record with an unknown key', () => ({ ...record(), callId: 'c-1' })],
    ['a refused read', () => Promise.reject('CALL_JOURNAL_ENTRY_NOT_FOUND')],
  ])('gives record_unavailable for %s', async (_name, read) => {
    const { actions } = setup({ answers: { read_call_journal_entry: read } });
    await expect(actions.prepareHistoryContact(JOURNAL_ID)).rejects.toMatchObject({ name: 'ContactActionError', code: 'record_unavailable' });
  });

  it('gives record_unavailable for a journal id that is no UUID, without reading', async () => {
    const { actions, commands } = setup();
    await expect(actions.prepareHistoryContact('journal-1')).rejects.toMatchObject({ code: 'record_unavailable' });
    expect(commands('read_call_journal_entry')).toEqual([]);
  });

  it('rejects when the account changes while the business systems answer', async () => {
    const fake = setup({
      snapshots: TWO_SYSTEMS,
      resolve: async () => {
        fake.changeAccount();
        return answer('not-found');
      },
    });
    await expect(fake.actions.prepareHistoryContact(JOURNAL_ID)).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_ACCOUNT_CHANGED' });
  });
});

describe('preparing the records of a page at once', () => {
  const ids = [JOURNAL_ID, SECOND_ID, '00000000-0000-4000-8000-000000000003'];
  const numbered = (args: Record<string, unknown>) => record(args.journalId as string, `+49301234${ids.indexOf(args.journalId as string)}`);

  it('reads the scope and the destination once while prepares overlap, and afresh for one after them', async () => {
    const { actions, commands } = setup({ answers: { read_call_journal_entry: numbered } });
    const prepared = await Promise.all(ids.map((id) => actions.prepareHistoryContact(id)));
    expect(prepared.map((preparation) => preparation.status === 'ready' && preparation.phoneNumber)).toEqual(['+493012340', '+493012341', '+493012342']);
    expect(commands('get_business_operation_scope')).toHaveLength(1);
    expect(commands('get_contact_destination_preference')).toHaveLength(1);

    await expect(actions.prepareHistoryContact(JOURNAL_ID)).resolves.toMatchObject({ status: 'ready' });
    expect(commands('get_business_operation_scope')).toHaveLength(2);
    expect(commands('get_contact_destination_preference')).toHaveLength(2);
  });

  it('reads the scope again for a prepare that starts after an account change', async () => {
    let releaseLocal: (value: null) => void = () => undefined;
    const fake = setup({ answers: { lookup_local_contact: () => new Promise((resolve) => (releaseLocal = resolve)) } });
    const first = fake.actions.prepareHistoryContact(JOURNAL_ID);
    await vi.waitFor(() => expect(fake.commands('lookup_local_contact')).toHaveLength(1));
    fake.changeAccount();
    const second = fake.actions.prepareHistoryContact(SECOND_ID);
    await vi.waitFor(() => expect(fake.commands('get_business_operation_scope')).toHaveLength(2));
    releaseLocal(null);
    await expect(first).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_ACCOUNT_CHANGED' });
    await vi.waitFor(() => expect(fake.commands('lookup_local_contact')).toHaveLength(2));
    releaseLocal(null);
    await expect(second).resolves.toMatchObject({ status: 'ready' });
  });

  it.each([
    ['scope', 'get_business_operation_scope', () => SCOPE],
    ['destination preference', 'get_contact_destination_preference', () => preference('automatic')],
  ])('does not hand a failed %s read to the prepares that start after it', async (_name, command, answer) => {
    let failing = true;
    const { actions, commands } = setup({ answers: { [command]: () => (failing ? Promise.reject('READ_FAILED') : answer()) } });
    await expect(actions.prepareHistoryContact(JOURNAL_ID)).rejects.toMatchObject({ code: 'READ_FAILED' });
    failing = false;
    await expect(actions.prepareHistoryContact(JOURNAL_ID)).resolves.toMatchObject({ status: 'ready' });
    expect(commands(command)).toHaveLength(2);
  });
});

const saveInput = (change: Partial<HistoryContactSaveInput> = {}, contact: Partial<HistoryContactSaveInput['contact']> = {}): HistoryContactSaveInput => ({
  journalId: JOURNAL_ID,
  expectedDestination: LOCAL,
  ...change,
  contact: { phoneNumber: NUMBER, firstName: 'Anna', ...contact },
});

describe('saving a history contact', () => {
  it('saves to the local book with first and last name, dropping the company', async () => {
    const { actions, commands, runtime } = setup();
    await expect(actions.saveHistoryContact(saveInput({}, { lastName: 'Beispiel', companyName: 'Beispiel GmbH' }))).resolves.toEqual({
      outcome: 'created',
    });
    expect(commands('save_history_local_contact')).toEqual([{ input: { journalId: JOURNAL_ID, displayName: 'Anna Beispiel', expectedAccountScope: SCOPE } }]);
    // Prepared again, then the record read and the destination resolved once more.
    expect(commands('read_call_journal_entry')).toHaveLength(2);
    expect(commands('get_contact_destination_preference')).toHaveLength(2);
    expect(runtime.createContact).not.toHaveBeenCalled();
  });

  it('creates the contact in the chosen business system with the captured account', async () => {
    const { actions, runtime, commands } = setup({
      answers: { get_contact_destination_preference: () => preference('business', 'hubspot') },
      targets: [HUBSPOT_TARGET],
    });
    const input = saveInput({ expectedDestination: HUBSPOT }, { lastName: 'Beispiel', companyName: 'Beispiel GmbH' });
    await expect(actions.saveHistoryContact(input)).resolves.toEqual({ outcome: 'created' });
    expect(runtime.createContact.mock.calls).toEqual([
      [
        {
          expectedAccountGeneration: 0,
          expectedAccountScope: SCOPE,
          providerKey: 'hubspot',
          phoneNumber: NUMBER,
          firstName: 'Anna',
          lastName: 'Beispiel',
          companyName: 'Beispiel GmbH',
        },
      ],
    ]);
    expect(commands('save_history_local_contact')).toEqual([]);
  });

  it('refuses a second save of the same number as busy while the first runs', async () => {
    let finish: (value: unknown) => void = () => undefined;
    const { actions, commands } = setup({
      answers: {
        read_call_journal_entry: (args) => record(args.journalId as string),
        save_history_local_contact: () => new Promise((resolve) => (finish = resolve)),
      },
    });
    const first = actions.saveHistoryContact(saveInput());
    const second = actions.saveHistoryContact(saveInput({ journalId: SECOND_ID }));
    await expect(second).rejects.toMatchObject({ code: 'busy' });
    await vi.waitFor(() => expect(commands('save_history_local_contact')).toHaveLength(1));
    finish({ outcome: 'created' });
    await expect(first).resolves.toEqual({ outcome: 'created' });
    shell?.answer('save_history_local_contact', () => ({ outcome: 'existing' }));
    await expect(actions.saveHistoryContact(saveInput({ journalId: SECOND_ID }))).resolves.toEqual({ outcome: 'existing' });
  });

  it.each([
    ['from local to a business system', LOCAL, preference('business', 'hubspot')],
    ['from one business system to another', HUBSPOT, preference('business', 'lexware')],
    ['from a business system to local', HUBSPOT, preference('local')],
  ] as const)('refuses a destination changed %s since the preparation, writing nothing', async (_name, expectedDestination, now) => {
    const { actions, runtime, commands } = setup({
      answers: { get_contact_destination_preference: () => now },
      targets: [HUBSPOT_TARGET, { providerKey: 'lexware', displayName: 'Lexware', optionalFields: [] }],
    });
    await expect(actions.saveHistoryContact(saveInput({ expectedDestination }))).rejects.toMatchObject({ code: 'destination_unavailable' });
    expect(commands('save_history_local_contact')).toEqual([]);
    expect(runtime.createContact).not.toHaveBeenCalled();
  });

  it('refuses a destination that changes between its two resolutions, writing nothing', async () => {
    let reads = 0;
    const { actions, commands } = setup({
      answers: { get_contact_destination_preference: () => (++reads === 1 ? preference('local') : preference('business', 'hubspot')) },
      targets: [HUBSPOT_TARGET],
    });
    await expect(actions.saveHistoryContact(saveInput())).rejects.toMatchObject({ code: 'destination_unavailable' });
    expect(commands('save_history_local_contact')).toEqual([]);
  });

  it.each([
    ['the number is found meanwhile', { lookup_local_contact: () => ({ phoneNumber: NUMBER, displayName: 'Anna' }) }, { outcome: 'existing' }],
    ['a lookup is ambiguous', {}, 'lookup_unavailable'],
  ] as const)('writes nothing when %s', async (_name, answers, expected) => {
    const { actions, commands } = setup({ answers, snapshots: [TWO_SYSTEMS[0] as FakeSnapshot], resolve: () => Promise.resolve(answer('ambiguous')) });
    const saving = actions.saveHistoryContact(saveInput());
    if (typeof expected === 'string') await expect(saving).rejects.toMatchObject({ code: expected });
    else await expect(saving).resolves.toEqual(expected);
    expect(commands('save_history_local_contact')).toEqual([]);
  });

  it.each([
    ['the draft names another number', () => record(), saveInput({}, { phoneNumber: '+4940999999' })],
    ['the record changes its number between the reads', (() => {
      let reads = 0;
      return () => record(JOURNAL_ID, ++reads === 1 ? NUMBER : '+4940999999');
    })(), saveInput()],
  ])('gives record_unavailable when %s', async (_name, read, input) => {
    const { actions, commands } = setup({ answers: { read_call_journal_entry: read } });
    await expect(actions.saveHistoryContact(input)).rejects.toMatchObject({ code: 'record_unavailable' });
    expect(commands('save_history_local_contact')).toEqual([]);
  });

  it.each([
    ['a first and a last name of 100 characters each', { lastName: 'b'.repeat(100), firstName: 'a'.repeat(100) }, () => ({ outcome: 'created' }), 'name_invalid', 0],
    ['the book refusing the name', {}, () => Promise.reject('LOCAL_CONTACT_NAME_INVALID'), 'name_invalid', 1],
    ['a full book', {}, () => Promise.reject('LOCAL_CONTACT_LIMIT_REACHED'), 'book_full', 1],
    ['a failed write', {}, () => Promise.reject('LOCAL_CONTACT_WRITE_FAILED'), 'write_outcome_unknown', 1],
    ['the book refusing the account', {}, () => Promise.reject('BUSINESS_CONNECTOR_ACCOUNT_CHANGED'), 'write_outcome_unknown', 1],
    ['a reply with an unknown key', {}, () => ({ outcome: 'created', contact: {} }), 'write_outcome_unknown', 1],
  ] as const)('reports %s locally as %s', async (_name, contact, reply, code, writes) => {
    const { actions, commands } = setup({ answers: { save_history_local_contact: reply } });
    await expect(actions.saveHistoryContact(saveInput({}, contact))).rejects.toMatchObject({ code });
    expect(commands('save_history_local_contact')).toHaveLength(writes);
  });

  it('reports a failed business creation as write_outcome_unknown', async () => {
    const fake = setup({ answers: { get_contact_destination_preference: () => preference('business', 'hubspot') }, targets: [HUBSPOT_TARGET] });
    fake.runtime.createContact.mockRejectedValueOnce(new Error('BUSINESS_CONTACT_CREATE_AMBIGUOUS'));
    await expect(fake.actions.saveHistoryContact(saveInput({ expectedDestination: HUBSPOT }))).rejects.toMatchObject({ code: 'write_outcome_unknown' });
  });

  it('writes nothing after an account change during the save, and frees the number', async () => {
    let reads = 0;
    const fake = setup({
      answers: {
        get_contact_destination_preference: () => {
          if (++reads === 2) fake.changeAccount();
          return preference('local');
        },
      },
    });
    await expect(fake.actions.saveHistoryContact(saveInput())).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_ACCOUNT_CHANGED' });
    expect(fake.commands('save_history_local_contact')).toEqual([]);
    await expect(fake.actions.saveHistoryContact(saveInput())).resolves.toEqual({ outcome: 'created' });
    expect(fake.commands('save_history_local_contact')).toHaveLength(1);
  });

  it.each([
    ['a journal id that is no UUID', saveInput({ journalId: 'journal-1' })],
    ['a first name of 161 characters', saveInput({}, { firstName: 'a'.repeat(161) })],
    ['a number in national form', saveInput({}, { phoneNumber: '030123456' })],
  ])('refuses %s before any command', async (_name, input) => {
    const { actions } = setup();
    await expect(actions.saveHistoryContact(input)).rejects.toBeInstanceOf(z.core.$ZodError);
    expect(shell?.invocations).toEqual([]);
  });
});
