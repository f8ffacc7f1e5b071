import type { BusinessConnectorAdapter } from '@rir-cti/connector-sdk/adapter';
import { createBusinessConnectorRuntime } from './businessConnectorRuntime';
import { CALLER_BOOK_MAXIMUM_AGE_MILLISECONDS, CALLER_BOOK_REFRESH_MILLISECONDS, type CallerBookTimers } from './callerBooks';
import { connectedHydration, recordingPort, SCOPE, type ExecuteCall } from './testing/businessConnectorFakes';
import { registeredAdapter } from './testing/runtimeHarness';

const lexware = registeredAdapter('lexware');
const microsoft365 = registeredAdapter('microsoft-365');

const CALLER = '+49301234567';
const ELSEWHERE = '+4940999999';
const OTHER_SCOPE = '0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0';

const refused = () => Promise.reject(Object.assign(new Error('BUSINESS_CONNECTOR_PROVIDER_REJECTED'), { code: 'BUSINESS_CONNECTOR_PROVIDER_REJECTED' }));
// The fakes answer in microtasks: one turn of the timer queue lets every step they started finish.
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

// Timers that run only when the test says so.
function heldTimers() {
  const pending = new Map<number, { run: () => void; milliseconds: number }>();
  let next = 0;
  const timers: CallerBookTimers = {
    set: (run, milliseconds) => {
      next += 1;
      pending.set(next, { run, milliseconds });
      return next;
    },
    clear: (handle) => {
      pending.delete(handle as number);
    },
  };
  return {
    timers,
    delays: () => [...pending.values()].map((timer) => timer.milliseconds),
    runAll: () => {
      const due = [...pending.values()];
      pending.clear();
      for (const timer of due) timer.run();
    },
  };
}

// One provider connected, its "lookup-contacts" answering `book()` (or what `execute` makes of it),
// "lookup-vouchers" no invoice, "create-contact" a new id.
function runtimeOver(adapter: BusinessConnectorAdapter, book: () => unknown, execute?: (call: ExecuteCall) => unknown) {
  let clock = 1_000_000;
  let scope = SCOPE;
  let reauthorizationRequired = false;
  let readMilliseconds = 0;
  const held = heldTimers();
  const native = recordingPort({
    captureAccountScope: () => scope,
    hydrate: (providerKey) => connectedHydration(providerKey, { reauthorizationRequired }),
    execute:
      execute ??
      ((call) => {
        if (call.operationId === 'lookup-contacts') {
          clock += readMilliseconds;
          return book();
        }
        if (call.operationId === 'lookup-vouchers') return { content: [] };
        if (call.operationId === 'create-contact') return { id: '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d' };
        throw new Error(`unexpected ${call.operationId}`);
      }),
  });
  const runtime = createBusinessConnectorRuntime({ port: native.port, connectors: [adapter], now: () => clock, timers: held.timers });
  const providerKey = adapter.manifest.providerKey;
  const widgetIds = adapter.recommendedWidgets.map((widget) => widget.id);
  return {
    runtime,
    native,
    held,
    advance: (milliseconds: number) => {
      clock += milliseconds;
    },
    now: () => clock,
    setScope: (next: string) => {
      scope = next;
    },
    readTakes: (milliseconds: number) => {
      readMilliseconds = milliseconds;
    },
    setReauthorizationRequired: (required: boolean) => {
      reauthorizationRequired = required;
    },
    lookUp: (phoneNumber: string, change: { bookReadSince?: number } = {}) => runtime.resolveCaller({ providerKey, phoneNumber, widgetIds, ...change }),
    bookReads: () => native.executed().filter((call) => call.operationId === 'lookup-contacts').length,
  };
}

const lexwareContact = (id: string, change: Record<string, unknown> = {}) => ({
  id,
  version: 1,
  roles: { customer: { number: 10307 } },
  addresses: {},
  emailAddresses: {},
  phoneNumbers: {},
  archived: false,
  ...change,
});
const FIRM = lexwareContact('be9475f4-ef80-442b-8ab9-3ab8b1a2aeb9', {
  roles: { customer: { number: 10307 }, vendor: { number: 'L-70001' } },
  company: {
    name: 'Testfirma GmbH',
    contactPersons: [
      { firstName: 'Max', lastName: 'Mustermann', primary: true, emailAddress: 'max@testfirma.de', phoneNumber: '030 7654321' },
      { firstName: 'Erika', lastName: 'Musterfrau', primary: false, phoneNumber: '+49 (0)30 1234567' },
    ],
  },
  addresses: { shipping: [{ street: 'Lagerweg 1', zip: '12345', city: 'Potsdam', countryCode: 'DE' }] },
  emailAddresses: { business: ['', 'info@testfirma.de'] },
  phoneNumbers: { business: ['030/999999'] },
  note: '  Zahlt pünktlich.  ',
});
const PERSON = lexwareContact('313ac9b8-4e2f-4f1c-9a5e-9b4f5a0f1c2d', {
  person: { firstName: 'Inge', lastName: 'Beispiel' },
  addresses: { billing: [{ city: 'Berlin' }] },
  phoneNumbers: { mobile: ['0049 30 1234567'] },
});
const NOBODY = lexwareContact('7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098', { person: { lastName: 'Ohne' } });
const UNREADABLE_FIRM = lexwareContact('0c6a8e52-3f1d-4b7a-8c9e-1d2f3a4b5c6d', { company: { name: 'F'.repeat(300) }, phoneNumbers: { business: ['030 1234567'] } });
const lexwarePage = (...content: unknown[]) => ({ content, first: true, last: true, totalPages: 1, totalElements: content.length, numberOfElements: content.length, size: 250, number: 0 });

const graphContact = (id: string, change: Record<string, unknown> = {}) => ({ id, displayName: '', businessPhones: [], homePhones: [], emailAddresses: [], categories: [], ...change });
const ANNA = graphContact('AAMkAGI2TGuLAAA=', {
  displayName: 'Anna Berger',
  companyName: 'Berger & Partner',
  jobTitle: 'Leiterin Einkauf',
  emailAddresses: [{ name: 'Anna Berger', address: 'anna@berger.example' }],
  businessPhones: ['+49 30 9999999', '+49 (0)30 1234567'],
  mobilePhone: '030 1234567',
  businessAddress: { city: ' Berlin ' },
  personalNotes: ' Ruft meist vormittags an. ',
  categories: ['Kunde', 'VIP'],
  lastModifiedDateTime: '2026-12-14T12:00:00Z',
});
const BERND = graphContact('two', { givenName: 'Bernd', homePhones: ['+49 30 1234567'] });
const graphPage = (...value: unknown[]) => ({ value });

describe('caller lookups answered from the kept contact book', () => {
  // The adapters' caller cases: the answer of a lookup that reads the book equals the answer taken
  // from the book kept by an earlier lookup of another number, with no read of its own.
  it.each([
    ['Lexware: a company by a contact person, with every value', lexware, lexwarePage(NOBODY, FIRM), CALLER],
    ['Lexware: a person by a number of any group', lexware, lexwarePage(NOBODY, PERSON), CALLER],
    ['Lexware: two contacts with the number', lexware, lexwarePage(PERSON, { ...FIRM, phoneNumbers: { business: [CALLER] } }), CALLER],
    ['Lexware: an archived duplicate beside the caller', lexware, lexwarePage(PERSON, { ...FIRM, archived: true }), CALLER],
    ['Lexware: only an archived contact', lexware, lexwarePage({ ...PERSON, archived: true }), CALLER],
    ['Lexware: an unreadable contact with the number', lexware, lexwarePage(UNREADABLE_FIRM, PERSON), CALLER],
    ['Lexware: nobody with the number', lexware, lexwarePage(FIRM, PERSON), '+49301111111'],
    ['Microsoft 365: one contact, with every value', microsoft365, graphPage(graphContact('other', { businessPhones: ['+49 30 7654321'] }), ANNA), CALLER],
    ['Microsoft 365: two contacts as candidates', microsoft365, graphPage(ANNA, BERND), CALLER],
    ['Microsoft 365: three contacts without candidates', microsoft365, graphPage(ANNA, BERND, graphContact('three', { mobilePhone: CALLER })), CALLER],
    ['Microsoft 365: another direct dial', microsoft365, graphPage(graphContact('one', { businessPhones: ['+49 30 1234567-12'] })), CALLER],
    ['Microsoft 365: an unreadable contact with the number', microsoft365, graphPage(graphContact('long', { displayName: 'D'.repeat(400), businessPhones: ['030 1234567'] })), CALLER],
  ])('%s', async (_, adapter, book, phoneNumber) => {
    const read = runtimeOver(adapter, () => book);
    await read.runtime.ensureReady();
    const fresh = await read.lookUp(phoneNumber);
    expect(read.bookReads()).toBe(1);

    const kept = runtimeOver(adapter, () => book);
    await kept.runtime.ensureReady();
    await kept.lookUp(ELSEWHERE);
    // Read since the start of this "visit": a number the book lacks is answered from it as well.
    await expect(kept.lookUp(phoneNumber, { bookReadSince: 0 })).resolves.toEqual(fresh);
    expect(kept.bookReads()).toBe(1);
    // A found contact's follow-up lookup runs as after a read.
    expect(kept.native.executed().map((call) => call.operationId)).toEqual(read.native.executed().map((call) => call.operationId));
  });

  it('reads the book afresh for a number it does not hold, and finds a contact added since', async () => {
    let contacts: unknown[] = [PERSON];
    const book = runtimeOver(lexware, () => lexwarePage(...contacts));
    await book.runtime.ensureReady();
    await expect(book.lookUp(CALLER)).resolves.toMatchObject({ status: 'resolved', recordReference: PERSON.id });

    contacts = [...contacts, lexwareContact('9d8c7b6a-5f4e-4d3c-8b2a-19f8e7d6c5b4', { person: { lastName: 'Neu' }, phoneNumbers: { business: ['040 999999'] } })];
    await expect(book.lookUp(ELSEWHERE)).resolves.toMatchObject({ status: 'resolved', recordReference: '9d8c7b6a-5f4e-4d3c-8b2a-19f8e7d6c5b4' });
    expect(book.bookReads()).toBe(2);

    // That read is the book now: both are answered from it.
    await book.lookUp(CALLER);
    await book.lookUp(ELSEWHERE);
    expect(book.bookReads()).toBe(2);
    // A number no one has is read afresh each time, unless the book was read since the time given.
    await expect(book.lookUp('+49301111111')).resolves.toEqual({ status: 'not-found', widgets: [] });
    expect(book.bookReads()).toBe(3);
    const readAt = book.now();
    book.advance(1_000);
    await expect(book.lookUp('+49301111111', { bookReadSince: readAt })).resolves.toEqual({ status: 'not-found', widgets: [] });
    expect(book.bookReads()).toBe(3);
    await book.lookUp('+49301111111', { bookReadSince: readAt + 1 });
    expect(book.bookReads()).toBe(4);
  });

  it('makes one read for lookups that need the book at the same time', async () => {
    let release: () => void = () => undefined;
    const answered = new Promise<void>((resolve) => (release = resolve));
    const book = runtimeOver(microsoft365, () => undefined, async (call) => {
      await answered;
      if (call.operationId !== 'lookup-contacts') throw new Error(`unexpected ${call.operationId}`);
      return graphPage(ANNA, graphContact('b', { givenName: 'Bernd', mobilePhone: '+49 171 7654321' }));
    });
    await book.runtime.ensureReady();
    const lookups = [book.lookUp(CALLER), book.lookUp('+491717654321'), book.lookUp(ELSEWHERE)];
    await vi.waitFor(() => expect(book.bookReads()).toBe(1));
    release();
    const [anna, bernd, nobody] = await Promise.all(lookups);
    expect([anna?.recordReference, bernd?.recordReference, nobody?.status]).toEqual(['AAMkAGI2TGuLAAA=', 'b', 'not-found']);
    expect(book.bookReads()).toBe(1);
  });

  it('reads the book again in the background once it is five minutes old, through the same operation and scope', async () => {
    let contacts: unknown[] = [ANNA];
    const book = runtimeOver(microsoft365, () => graphPage(...contacts));
    await book.runtime.ensureReady();
    book.readTakes(40);
    await book.lookUp(CALLER);
    expect(book.held.delays()).toEqual([CALLER_BOOK_REFRESH_MILLISECONDS - 40]);

    contacts = [...contacts, BERND];
    book.advance(CALLER_BOOK_REFRESH_MILLISECONDS);
    book.held.runAll();
    await vi.waitFor(() => expect(book.bookReads()).toBe(2));
    // The background read went through the same operation, with the current scope.
    expect(book.native.executed().at(-1)).toMatchObject({ operationId: 'lookup-contacts', body: undefined, query: undefined, expectedAccountScope: SCOPE });
    await vi.waitFor(async () => expect((await book.lookUp(CALLER)).status).toBe('ambiguous'));
    expect(book.bookReads()).toBe(2);
    expect(book.held.delays()).toHaveLength(1);
  });

  it('does not answer from a book its background read has not replaced in time', async () => {
    const book = runtimeOver(microsoft365, () => graphPage(ANNA));
    await book.runtime.ensureReady();
    await book.lookUp(CALLER);
    book.advance(CALLER_BOOK_MAXIMUM_AGE_MILLISECONDS);
    await book.lookUp(CALLER);
    expect(book.bookReads()).toBe(2);
  });

  it.each<[string, (book: ReturnType<typeof runtimeOver>) => void, number]>([
    [
      'a failed background read',
      (book) => {
        book.native.answers.execute = refused;
      },
      2,
    ],
    ['a background read that finds another scope', (book) => book.setScope(OTHER_SCOPE), 1],
  ])('drops the book after %s', async (_, change, reads) => {
    const book = runtimeOver(microsoft365, () => graphPage(ANNA));
    await book.runtime.ensureReady();
    await book.lookUp(CALLER);
    const answer = book.native.answers.execute;
    change(book);
    book.held.runAll();
    await settled();
    expect(book.bookReads()).toBe(reads);
    book.native.answers.execute = answer;
    book.setScope(SCOPE);
    await book.lookUp(CALLER);
    expect(book.bookReads()).toBe(reads + 1);
    expect(book.held.delays()).toHaveLength(1);
  });
});

describe('the kept contact book goes', () => {
  type Book = ReturnType<typeof runtimeOver>;
  // After each change the provider is connected again under the first scope, so that only a book
  // that went makes the next lookup read.
  it.each<[string, (book: Book) => Promise<unknown> | unknown]>([
    ['with an account change', async (book) => {
      book.runtime.resetForAccountChange();
      await book.runtime.ensureReady();
    }],
    ['with a disconnection', async (book) => {
      await book.runtime.disconnect('microsoft-365');
      await book.runtime.refresh();
    }],
    ['with a new connection', (book) => book.runtime.acceptOAuthConnection('microsoft-365', null)],
    ['when the authorization must be renewed by the user', async (book) => {
      book.setReauthorizationRequired(true);
      await book.runtime.refresh();
      book.setReauthorizationRequired(false);
      await book.runtime.refresh();
    }],
    ['when a session renewal replaced the scope, another account\'s data purged', async (book) => {
      book.setScope(OTHER_SCOPE);
      await book.runtime.dropCallerBooksOfOtherScopes();
      book.setScope(SCOPE);
    }],
  ])('%s', async (_, change) => {
    const book = runtimeOver(microsoft365, () => graphPage(ANNA));
    await book.runtime.ensureReady();
    await book.lookUp(CALLER);
    await book.lookUp(CALLER);
    expect(book.bookReads()).toBe(1);
    await change(book);
    expect(book.held.delays()).toEqual([]);
    await expect(book.lookUp(CALLER)).resolves.toMatchObject({ status: 'resolved' });
    expect(book.bookReads()).toBe(2);
  });

  it('when another operation of the provider finds its credential refused', async () => {
    const book = runtimeOver(microsoft365, () => graphPage(ANNA), (call) =>
      call.operationId === 'lookup-contacts'
        ? graphPage(ANNA)
        : Promise.reject(Object.assign(new Error('BUSINESS_CONNECTOR_CREDENTIAL_REJECTED'), { code: 'BUSINESS_CONNECTOR_CREDENTIAL_REJECTED' })),
    );
    await book.runtime.ensureReady();
    await book.lookUp(CALLER);
    await expect(book.runtime.executeRequest('microsoft-365', { operationId: 'create-contact', failureMode: 'required', body: {} })).rejects.toMatchObject({
      code: 'BUSINESS_CONNECTOR_CREDENTIAL_REJECTED',
    });
    expect(book.held.delays()).toEqual([]);
    await book.lookUp(CALLER);
    expect(book.bookReads()).toBe(2);
  });

  it('keeps nothing while the provider must be authorized again, and reads afresh for a new contact', async () => {
    const book = runtimeOver(microsoft365, () => graphPage(ANNA));
    book.setReauthorizationRequired(true);
    await book.runtime.ensureReady();
    await book.lookUp(CALLER);
    await book.lookUp(CALLER);
    expect(book.bookReads()).toBe(2);
    expect(book.held.delays()).toEqual([]);
  });

  it('is not used for the check before a contact is created, which reads the book itself', async () => {
    let contacts: unknown[] = [PERSON];
    const book = runtimeOver(lexware, () => lexwarePage(...contacts));
    await book.runtime.ensureReady();
    await expect(book.lookUp(CALLER)).resolves.toMatchObject({ status: 'resolved' });
    // Deleted in Lexware meanwhile: the kept book still holds it, the check does not.
    contacts = [];
    await expect(book.runtime.createContact({ providerKey: 'lexware', phoneNumber: CALLER, firstName: 'Inge' })).resolves.toEqual({
      outcome: 'created',
      recordReference: '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d',
    });
    expect(book.bookReads()).toBe(2);
  });
});
