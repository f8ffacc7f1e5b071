import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import {
  createContactSearch,
  createContactSearchNativePort,
  type BusinessContactSearchResult,
  type ContactSearchSourceResult,
} from '../../../shared/contacts/contactSearch';
import { fakeConnectorRuntime, SCOPE } from '../../../shared/contacts/testing/fakeConnectorRuntime';
import { installFakeShell } from '../../../shared/shell/testing/fakeShell';
import { deferred } from '@rir-cti/contracts/testing/deferred';
import type { ContactCallTarget, ContactCalling } from '../api/contactCalling';
import { ContactsContent } from './ContactsContent';

const WEBEX: ContactCallTarget = { providerKey: 'webex-calling', displayName: 'Webex Calling' };
const OTHER: ContactCallTarget = { providerKey: 'other-phone', displayName: 'Andere Anlage' };
const THIRD: ContactCallTarget = { providerKey: 'third-phone', displayName: 'Dritte Anlage' };

const result = (name: string, phoneNumbers = ['+4930123456'], recordReference = `ref-${name}`): BusinessContactSearchResult => ({
  recordReference,
  displayName: name,
  phoneNumbers,
});
const ready = (sourceId: string, displayName: string, results: BusinessContactSearchResult[] = [], truncated = false): ContactSearchSourceResult => ({
  sourceId,
  displayName,
  status: 'ready',
  projection: { results, truncated },
});
const unavailable = (sourceId: string, displayName: string): ContactSearchSourceResult => ({ sourceId, displayName, status: 'unavailable' });
const LOCAL_EMPTY = ready('local-book', 'Lokales Telefonbuch');

function setup(
  options: {
    search?: (query: string) => Promise<ContactSearchSourceResult[]>;
    targets?: (accessToken: string) => Promise<ContactCallTarget[]>;
    dial?: () => Promise<void>;
  } = {},
) {
  const search = { search: vi.fn(options.search ?? (() => Promise.resolve([LOCAL_EMPTY]))) };
  const calling = {
    targets: vi.fn<ContactCalling['targets']>(options.targets ?? (() => Promise.resolve([WEBEX]))),
    dial: vi.fn<ContactCalling['dial']>(options.dial ?? (() => Promise.resolve())),
  } satisfies ContactCalling;
  const view = render(<ContactsContent accessToken="token-1" search={search} calling={calling} />);
  const rerenderWith = (accessToken: string) => view.rerender(<ContactsContent accessToken={accessToken} search={search} calling={calling} />);
  return { search, calling, rerenderWith };
}

const field = () => screen.getByLabelText('Name oder Telefonnummer') as HTMLInputElement;
const status = () => screen.getByRole('status');
const statusLines = () => Array.from(status().querySelectorAll('p'), (line) => line.textContent);

async function searchFor(query: string) {
  fireEvent.change(field(), { target: { value: query } });
  await userEvent.click(screen.getByRole('button', { name: 'Suchen' }));
}

describe('ContactsContent', () => {
  it('shows its texts and checks the telephone systems on mount', async () => {
    const { calling } = setup({ targets: () => Promise.resolve([]) });
    expect(screen.getByText('Kontakte')).toBeTruthy();
    expect(screen.getByRole('heading', { level: 1, name: 'Suchen & anrufen' })).toBeTruthy();
    expect(screen.getByText('Verbundene Integrationen und lokales Telefonbuch durchsuchen. Gespräche führt deine Telefonanlage.')).toBeTruthy();
    expect(screen.getByText('Telefonanlage wird geprüft …')).toBeTruthy();
    expect(field().maxLength).toBe(120);
    expect(field().autocomplete).toBe('off');
    expect(await screen.findByText('Zum Wählen zuerst eine Telefonanlage verbinden. Die Kontaktsuche bleibt verfügbar.')).toBeTruthy();
    expect(calling.targets.mock.calls).toEqual([['token-1']]);
    expect(statusLines()).toEqual([]);
  });

  it.each([
    ['one character', 'a'],
    ['one character padded with spaces', '  a '],
    ['a control character', 'Anna\u0007'],
    ['a format character', 'Anna\u200b'],
  ])('asks for 2 to 120 characters for %s and sends nothing', async (_name, query) => {
    const { search } = setup();
    await searchFor(query);
    expect(statusLines()).toEqual(['Bitte 2 bis 120 Zeichen eingeben.']);
    expect(search.search).not.toHaveBeenCalled();
  });

  it('ignores a second submit while a search runs, and searches the trimmed query', async () => {
    const answer = deferred<ContactSearchSourceResult[]>();
    const { search } = setup({ search: () => answer.promise });
    await searchFor('  Anna ');
    const button = screen.getByRole('button', { name: 'Suche läuft …' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(field().disabled).toBe(true);
    fireEvent.submit(button.closest('form') as HTMLFormElement);
    expect(search.search.mock.calls).toEqual([['Anna']]);
    answer.resolve([ready('local-book', 'Lokales Telefonbuch', [result('Anna Beispiel')])]);
    expect(await screen.findByRole('region', { name: 'Lokales Telefonbuch' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Suchen' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('calls through the only telephone system at once', async () => {
    const call = deferred<void>();
    const { calling } = setup({ search: () => Promise.resolve([ready('local-book', 'Lokales Telefonbuch', [result('Anna Beispiel')])]), dial: () => call.promise });
    expect(await screen.findByText('Anrufen über Webex Calling')).toBeTruthy();
    await searchFor('Anna');
    const dial = await screen.findByRole('button', { name: 'Anna Beispiel unter +4930123456 wählen' });
    expect(dial.textContent).toBe('Wählen');
    await userEvent.click(dial);
    expect(calling.dial.mock.calls).toEqual([[{ accessToken: 'token-1', providerKey: 'webex-calling', phoneNumber: '+4930123456' }]]);
    expect(statusLines()).toEqual(['Anruf wird an die Telefonanlage übergeben …']);
    expect((dial as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(dial);
    expect(calling.dial).toHaveBeenCalledTimes(1);
    call.resolve();
    await waitFor(() => expect(statusLines()).toEqual(['Anrufauftrag an die Telefonanlage gesendet.']));
    expect((dial as HTMLButtonElement).disabled).toBe(false);
  });

  it('waits with two telephone systems until one is chosen, and keeps the choice after a new check', async () => {
    let answer: () => Promise<ContactCallTarget[]> = () => Promise.resolve([WEBEX, OTHER]);
    const { calling, rerenderWith } = setup({
      search: () => Promise.resolve([ready('local-book', 'Lokales Telefonbuch', [result('Anna Beispiel')])]),
      targets: () => answer(),
    });
    const select = (await screen.findByLabelText('Telefonanlage')) as HTMLSelectElement;
    expect(Array.from(select.options, (option) => [option.value, option.text])).toEqual([
      ['', 'Telefonanlage wählen'],
      ['webex-calling', 'Webex Calling'],
      ['other-phone', 'Andere Anlage'],
    ]);
    await searchFor('Anna');
    const dial = (await screen.findByRole('button', { name: 'Anna Beispiel unter +4930123456 wählen' })) as HTMLButtonElement;
    expect(dial.disabled).toBe(true);
    await userEvent.selectOptions(select, 'other-phone');
    expect(dial.disabled).toBe(false);

    answer = () => Promise.reject(new Error('NETWORK_ERROR'));
    rerenderWith('token-2');
    expect(await screen.findByText('Telefonanlage konnte nicht geprüft werden.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Anna Beispiel unter +4930123456 wählen' }) as HTMLButtonElement).disabled).toBe(true);
    answer = () => Promise.resolve([WEBEX, OTHER]);
    await userEvent.click(screen.getByRole('button', { name: 'Erneut prüfen' }));
    expect(((await screen.findByLabelText('Telefonanlage')) as HTMLSelectElement).value).toBe('other-phone');
    expect(calling.targets.mock.calls).toEqual([['token-1'], ['token-2'], ['token-2']]);
    await userEvent.click(screen.getByRole('button', { name: 'Anna Beispiel unter +4930123456 wählen' }));
    expect(calling.dial.mock.calls).toEqual([[{ accessToken: 'token-2', providerKey: 'other-phone', phoneNumber: '+4930123456' }]]);
  });

  it.each([
    ['still offered', [OTHER, WEBEX], 'other-phone'],
    ['gone, one other left', [WEBEX], 'webex-calling'],
    ['gone, two others left', [WEBEX, THIRD], ''],
  ])('after a new check with the chosen system %s, selects %s', async (_name, next, selected) => {
    let answer = [WEBEX, OTHER];
    const { rerenderWith } = setup({ targets: () => Promise.resolve(answer) });
    await userEvent.selectOptions(await screen.findByLabelText('Telefonanlage'), 'other-phone');
    answer = next;
    rerenderWith('token-2');
    if (next.length === 1) expect(await screen.findByText('Anrufen über Webex Calling')).toBeTruthy();
    else await waitFor(() => expect((screen.getByLabelText('Telefonanlage') as HTMLSelectElement).value).toBe(selected));
  });

  it("shows a new token's check as running, and no telephone system of the old token meanwhile", async () => {
    const second = deferred<ContactCallTarget[]>();
    const { rerenderWith } = setup({ targets: (token) => (token === 'token-1' ? Promise.resolve([WEBEX]) : second.promise) });
    expect(await screen.findByText('Anrufen über Webex Calling')).toBeTruthy();
    rerenderWith('token-2');
    expect(screen.getByText('Telefonanlage wird geprüft …')).toBeTruthy();
    expect(screen.queryByText('Anrufen über Webex Calling')).toBeNull();
    await act(async () => {
      second.resolve([OTHER]);
      await second.promise;
    });
    expect(screen.getByText('Anrufen über Andere Anlage')).toBeTruthy();
  });

  it('drops a check of the telephone systems that a newer one overtook', async () => {
    const first = deferred<ContactCallTarget[]>();
    const { rerenderWith } = setup({ targets: (token) => (token === 'token-1' ? first.promise : Promise.resolve([WEBEX])) });
    rerenderWith('token-2');
    expect(await screen.findByText('Anrufen über Webex Calling')).toBeTruthy();
    await act(async () => {
      first.resolve([OTHER, THIRD]);
      await first.promise;
    });
    expect(screen.getByText('Anrufen über Webex Calling')).toBeTruthy();
    expect(screen.queryByLabelText('Telefonanlage')).toBeNull();
  });

  it.each([
    [
      'a failed source while the others found nothing',
      [LOCAL_EMPTY, unavailable('hubspot', 'HubSpot')],
      ['Nicht durchsucht: HubSpot. Bitte Verbindung prüfen oder Suche erneut starten.', 'In den erreichbaren Quellen keine wählbaren Kontakte gefunden.'],
    ],
    [
      'two failed sources',
      [unavailable('local-book', 'Lokales Telefonbuch'), unavailable('hubspot', 'HubSpot')],
      [
        'Nicht durchsucht: Lokales Telefonbuch, HubSpot. Bitte Verbindung prüfen oder Suche erneut starten.',
        'In den erreichbaren Quellen keine wählbaren Kontakte gefunden.',
      ],
    ],
    ['every source searched, nothing found', [LOCAL_EMPTY, ready('hubspot', 'HubSpot')], ['Keine wählbaren Kontakte gefunden.']],
    [
      'a failed source beside results',
      [ready('local-book', 'Lokales Telefonbuch', [result('Anna')]), unavailable('hubspot', 'HubSpot')],
      ['Nicht durchsucht: HubSpot. Bitte Verbindung prüfen oder Suche erneut starten.'],
    ],
    [
      'two truncated sources',
      [ready('local-book', 'Lokales Telefonbuch', [result('Anna')], true), ready('hubspot', 'HubSpot', [result('Anna')], true)],
      ['Weitere Treffer möglich in Lokales Telefonbuch, HubSpot. Bitte Suche eingrenzen.'],
    ],
    [
      'a truncated source without results on its page',
      [LOCAL_EMPTY, ready('hubspot', 'HubSpot', [], true)],
      ['Weitere Treffer möglich in HubSpot. Bitte Suche eingrenzen.'],
    ],
  ])('reports %s', async (_name, sources, lines) => {
    setup({ search: () => Promise.resolve(sources) });
    await searchFor('Anna');
    await waitFor(() => expect(statusLines()).toEqual(lines));
    const sections = screen.queryAllByRole('region').map((region) => within(region).getByRole('heading').textContent);
    const withResults = sources.filter((source) => source.status === 'ready' && source.projection.results.length > 0).map((source) => source.displayName);
    expect(sections).toEqual(withResults);
  });

  it('shows 20 results of a truncated source and says more may exist', async () => {
    const results = Array.from({ length: 20 }, (_, index) => result(`Kontakt ${index}`, [`+49301234${String(index).padStart(2, '0')}`]));
    setup({ search: () => Promise.resolve([LOCAL_EMPTY, ready('hubspot', 'HubSpot', results, true)]) });
    await searchFor('Kontakt');
    const section = await screen.findByRole('region', { name: 'HubSpot' });
    expect(within(section).getAllByRole('button', { name: /wählen$/u })).toHaveLength(20);
    expect(within(section).getByText('Kontakt 0', { selector: 'strong' })).toBeTruthy();
    expect(statusLines()).toEqual(['Weitere Treffer möglich in HubSpot. Bitte Suche eingrenzen.']);
    expect(screen.queryByText('Keine wählbaren Kontakte gefunden.')).toBeNull();
    expect(screen.queryByRole('region', { name: 'Lokales Telefonbuch' })).toBeNull();
  });

  it('gives a contact with three numbers three buttons, each dialling its own number', async () => {
    const numbers = ['+4930111111', '+4940222222', '+4989333333'];
    const { calling } = setup({ search: () => Promise.resolve([ready('hubspot', 'HubSpot', [result('Anna Beispiel', numbers)])]) });
    await screen.findByText('Anrufen über Webex Calling');
    await searchFor('Anna');
    await screen.findByRole('region', { name: 'HubSpot' });
    for (const number of numbers) {
      expect(screen.getByText(number)).toBeTruthy();
      const button = screen.getByRole('button', { name: `Anna Beispiel unter ${number} wählen` }) as HTMLButtonElement;
      await waitFor(() => expect(button.disabled).toBe(false));
      await userEvent.click(button);
    }
    expect(calling.dial.mock.calls.map(([input]) => input.phoneNumber)).toEqual(numbers);
  });

  it('keeps nothing of earlier results after a failed search, and forgets the last call', async () => {
    let answer = () => Promise.resolve([ready('local-book', 'Lokales Telefonbuch', [result('Anna Beispiel')])]);
    setup({ search: () => answer(), dial: () => Promise.reject(new Error('TELEPHONY_UNAVAILABLE')) });
    await screen.findByText('Anrufen über Webex Calling');
    await searchFor('Anna');
    await userEvent.click(await screen.findByRole('button', { name: 'Anna Beispiel unter +4930123456 wählen' }));
    await waitFor(() =>
      expect(statusLines()).toEqual(['Der Anrufstart konnte nicht bestätigt werden. Prüfe deine Telefonanlage, bevor du erneut wählst.']),
    );
    answer = () => Promise.reject(new Error('BUSINESS_CONNECTOR_ACCOUNT_CHANGED'));
    await searchFor('Berta');
    await waitFor(() => expect(statusLines()).toEqual(['Kontakte konnten nicht gesucht werden. Bitte erneut versuchen.']));
    expect(screen.queryByRole('region')).toBeNull();
  });

  it('puts the status lines in their order', async () => {
    setup({
      search: () => Promise.resolve([unavailable('local-book', 'Lokales Telefonbuch'), ready('hubspot', 'HubSpot', [result('Anna')], true)]),
      dial: () => Promise.reject(new Error('TELEPHONY_UNAVAILABLE')),
    });
    await screen.findByText('Anrufen über Webex Calling');
    await searchFor('Anna');
    await userEvent.click(await screen.findByRole('button', { name: 'Anna unter +4930123456 wählen' }));
    await waitFor(() =>
      expect(statusLines()).toEqual([
        'Der Anrufstart konnte nicht bestätigt werden. Prüfe deine Telefonanlage, bevor du erneut wählst.',
        'Nicht durchsucht: Lokales Telefonbuch. Bitte Verbindung prüfen oder Suche erneut starten.',
        'Weitere Treffer möglich in HubSpot. Bitte Suche eingrenzen.',
      ]),
    );
    expect(status().getAttribute('aria-live')).toBe('polite');
  });

  it('shows nothing of a search during which the account changed', async () => {
    const shell = installFakeShell({ answers: { get_business_operation_scope: () => SCOPE, search_local_contacts: () => ({ results: [result('Anna')], truncated: false }) } });
    try {
      const fake = fakeConnectorRuntime({
        contactSearchSources: () => [{ providerKey: 'hubspot', displayName: 'HubSpot' }],
        searchContacts: async () => {
          fake.changeAccount();
          return { results: [result('Anna Beispiel')], truncated: false };
        },
      });
      const search = createContactSearch({ native: createContactSearchNativePort(), runtime: fake.runtime });
      render(<ContactsContent accessToken="token-1" search={search} calling={{ targets: () => Promise.resolve([WEBEX]), dial: () => Promise.resolve() }} />);
      await searchFor('Anna');
      await waitFor(() => expect(statusLines()).toEqual(['Kontakte konnten nicht gesucht werden. Bitte erneut versuchen.']));
      expect(screen.queryByRole('region')).toBeNull();
      expect(shell.commands()).toEqual(['get_business_operation_scope', 'search_local_contacts']);
    } finally {
      shell.uninstall();
    }
  });
});
