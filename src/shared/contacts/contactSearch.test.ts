import { z } from 'zod/mini';
import { deferred } from '@rir-cti/contracts/testing/deferred';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { createContactSearch, createContactSearchNativePort } from './contactSearch';
import { fakeConnectorRuntime, SCOPE } from './testing/fakeConnectorRuntime';

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

const EMPTY = { results: [], truncated: false };
const hit = (recordReference: string, displayName = 'Anna Beispiel', phoneNumbers = ['+4930123456']) => ({ recordReference, displayName, phoneNumbers });

const SOURCES = [
  { providerKey: 'hubspot', displayName: 'HubSpot' },
  { providerKey: 'lexware', displayName: 'Lexware' },
];

function setup(options: { local?: (args: Record<string, unknown>) => unknown; scope?: () => unknown; business?: Parameters<typeof fakeConnectorRuntime>[0] } = {}) {
  shell = installFakeShell({
    answers: {
      get_business_operation_scope: options.scope ?? (() => SCOPE),
      search_local_contacts: options.local ?? (() => EMPTY),
    },
  });
  const fake = fakeConnectorRuntime({ contactSearchSources: () => SOURCES, ...options.business });
  const search = createContactSearch({ native: createContactSearchNativePort(), runtime: fake.runtime });
  return { ...fake, search };
}

describe('the contact search over the local book and the business systems', () => {
  it.each([
    ['one character', 'a'],
    ['one character padded with spaces', '  a  '],
    ['a control character inside', 'An\u0007na'],
    ['a line break at the end', 'Anna\n'],
    ['a zero-width space after the name', 'Anna\u200b'],
    ['121 UTF-16 units', 'a'.repeat(121)],
    ['61 emoji, 122 UTF-16 units', '😀'.repeat(61)],
  ])('refuses %s before any command', async (_name, query) => {
    const { search, runtime } = setup();
    await expect(search.search(query)).rejects.toBeInstanceOf(z.core.$ZodError);
    expect(shell?.invocations).toEqual([]);
    expect(runtime.ensureReady).not.toHaveBeenCalled();
  });

  it.each([
    ['120 units', 'a'.repeat(120), 'a'.repeat(120)],
    ['60 emoji, 120 units', '😀'.repeat(60), '😀'.repeat(60)],
    ['a query padded with spaces', '  00 (0) 12  ', '00 (0) 12'],
  ])('accepts %s and searches the trimmed query', async (_name, query, sent) => {
    const { search, runtime } = setup();
    await search.search(query);
    expect(shell?.invocations).toEqual([
      { command: 'get_business_operation_scope', args: {} },
      { command: 'search_local_contacts', args: { query: sent, expectedAccountScope: SCOPE } },
    ]);
    expect(runtime.searchContacts.mock.calls).toEqual([[{ providerKey: 'hubspot', query: sent }], [{ providerKey: 'lexware', query: sent }]]);
  });

  it('asks every source at once and answers them in source order, the local book first', async () => {
    const local = deferred<unknown>();
    const { search, runtime } = setup({
      local: () => local.promise,
      business: { searchContacts: ({ providerKey }) => Promise.resolve({ results: [hit(`${providerKey}-1`)], truncated: providerKey === 'lexware' }) },
    });
    const running = search.search('Anna');
    await vi.waitFor(() => expect(runtime.searchContacts).toHaveBeenCalledTimes(2));
    local.resolve({ results: [hit('local-2')], truncated: false });
    await expect(running).resolves.toEqual([
      { sourceId: 'local-book', displayName: 'Lokales Telefonbuch', status: 'ready', projection: { results: [hit('local-2')], truncated: false } },
      { sourceId: 'hubspot', displayName: 'HubSpot', status: 'ready', projection: { results: [hit('hubspot-1')], truncated: false } },
      { sourceId: 'lexware', displayName: 'Lexware', status: 'ready', projection: { results: [hit('lexware-1')], truncated: true } },
    ]);
  });

  it.each([
    ['a refused command', () => Promise.reject(new Error('CONTACT_SEARCH_UNAVAILABLE'))],
    ['an unknown key', () => Promise.resolve({ ...EMPTY, more: true })],
    ['21 results', () => Promise.resolve({ results: Array.from({ length: 21 }, (_, index) => hit(`r-${index}`)), truncated: true })],
    ['a record reference twice', () => Promise.resolve({ results: [hit('r-1'), hit('r-1')], truncated: false })],
    ['a name of 321 UTF-16 units', () => Promise.resolve({ results: [hit('r-1', `${'😀'.repeat(160)}a`)], truncated: false })],
    ['a number in national form', () => Promise.resolve({ results: [hit('r-1', 'Anna', ['030123456'])], truncated: false })],
    ['a result without numbers', () => Promise.resolve({ results: [hit('r-1', 'Anna', [])], truncated: false })],
  ])('marks only the source with %s unavailable', async (_name, answer) => {
    const { search } = setup({ business: { searchContacts: ({ providerKey }) => (providerKey === 'hubspot' ? answer() : Promise.resolve(EMPTY)) } });
    const results = await search.search('Anna');
    expect(results.map((result) => [result.sourceId, result.status])).toEqual([
      ['local-book', 'ready'],
      ['hubspot', 'unavailable'],
      ['lexware', 'ready'],
    ]);
  });

  it('marks the local book unavailable when its command fails, and keeps the others', async () => {
    const { search } = setup({
      local: () => {
        throw 'LOCAL_CONTACT_INTEGRITY_FAILED';
      },
    });
    const results = await search.search('Anna');
    expect(results.map((result) => result.status)).toEqual(['unavailable', 'ready', 'ready']);
  });

  it('fails as a whole without a business operation scope, searching nothing', async () => {
    const { search, runtime } = setup({ scope: () => 'not-a-uuid' });
    await expect(search.search('Anna')).rejects.toMatchObject({ code: 'BUSINESS_OPERATION_SCOPE_INVALID' });
    expect(shell?.commands()).toEqual(['get_business_operation_scope']);
    expect(runtime.ensureReady).not.toHaveBeenCalled();
  });

  it.each([
    ['while the connectors get ready', 'ready'],
    ['while the sources answer', 'answers'],
  ] as const)('drops every answer after an account change %s', async (_name, when) => {
    const fake = setup({
      business: {
        ensureReady: async () => {
          if (when === 'ready') fake.changeAccount();
          return [];
        },
        searchContacts: async () => {
          if (when === 'answers') fake.changeAccount();
          return EMPTY;
        },
      },
    });
    await expect(fake.search.search('Anna')).rejects.toMatchObject({ code: 'BUSINESS_CONNECTOR_ACCOUNT_CHANGED' });
  });

  it('fails outside the desktop shell', async () => {
    const { runtime } = fakeConnectorRuntime();
    const search = createContactSearch({ native: createContactSearchNativePort(), runtime });
    await expect(search.search('Anna')).rejects.toMatchObject({ code: 'EDGE_RUNTIME_UNAVAILABLE' });
  });
});
