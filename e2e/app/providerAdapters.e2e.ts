import { execFile } from 'node:child_process';
import { copyFile, mkdir } from 'node:fs/promises';
import { join, resolve as resolvePath } from 'node:path';
import { promisify } from 'node:util';
import { beforeAll, describe, expect, it } from 'vitest';
import { customAttributePropertyName } from '../../packages/connectors/src/providers/superchat/widgets';
import { invoke } from './appDriver';
import { connectAllProviders, startBusinessDoubles, type BusinessDoubles, type BusinessProvider } from './businessDoubles';
import { installPageRuntime, pageCall, pageSettled, pageStart, pageTimedAll, pageValue, type PageOutcome } from './pageBusinessRuntime';
import { signedInProgram } from './signedInProgram';

// The four provider adapters in the real program, through the web runtime in the main window and the
// native side to the business-API doubles: each connected as a user connects it, one caller stored in
// each provider's own way found by the same number, a number two contacts share, contact creation, the
// contacts scripts/doubles seeds, and a provider that limits, fails once or refuses its credential.

const EMAIL = 'fritz@example.com';
const CALLER = '+49301234567';
const SHARED = '+49405550000';
const PROVIDERS: readonly BusinessProvider[] = ['hubspot', 'lexware', 'microsoft-365', 'superchat'];

type Projection = { status: string; recordReference?: string; widgets: Array<{ widgetId: string; value: string }>; candidates?: unknown[] };

// One contact per double with the caller's number written as that provider's users write it, and two
// that share a number.
const SEEDS: Record<BusinessProvider, { action: string; body: unknown; stored: string }> = {
  hubspot: {
    action: 'contacts',
    stored: '+49 30 1234567',
    body: {
      contacts: [
        { properties: { firstname: 'Hanna', lastname: 'Hubert', phone: '+49 30 1234567' } },
        { properties: { firstname: 'Geteilt', lastname: 'Eins', phone: '040 5550000' } },
        { properties: { firstname: 'Geteilt', lastname: 'Zwei', mobilephone: '+49 40 5550000' } },
      ],
    },
  },
  lexware: {
    action: 'contacts',
    stored: '030 1234567',
    body: {
      contacts: [
        { version: 1, roles: { customer: { number: 10_001 } }, person: { firstName: 'Lena', lastName: 'Lex' }, phoneNumbers: { business: ['030 1234567'] }, archived: false },
        { version: 1, roles: { customer: { number: 10_002 } }, person: { firstName: 'Geteilt', lastName: 'Eins' }, phoneNumbers: { mobile: ['0049 40 5550000'] }, archived: false },
        { version: 1, roles: { customer: { number: 10_003 } }, company: { name: 'Geteilt GmbH' }, phoneNumbers: { business: ['+49 40 5550000'] }, archived: false },
      ],
    },
  },
  'microsoft-365': {
    action: 'contacts',
    stored: '+49 (0)30 1234567',
    body: {
      contacts: [
        { givenName: 'Mira', surname: 'Outlook', displayName: 'Mira Outlook', businessPhones: ['+49 (0)30 1234567'] },
        { givenName: 'Geteilt', surname: 'Eins', displayName: 'Geteilt Eins', mobilePhone: 'tel:+49-40-5550000' },
        { givenName: 'Geteilt', surname: 'Zwei', displayName: 'Geteilt Zwei', homePhones: ['0049 40 5550000'] },
      ],
    },
  },
  superchat: {
    action: 'contacts',
    stored: '+49301234567',
    body: {
      contacts: [
        { first_name: 'Sven', last_name: 'Chat', handles: [{ type: 'phone', value: '+49301234567' }] },
        { first_name: 'Geteilt', last_name: 'Eins', handles: [{ type: 'phone', value: SHARED }] },
        { first_name: 'Geteilt', last_name: 'Zwei', handles: [{ type: 'phone', value: SHARED }] },
      ],
    },
  },
};

const NAMES: Record<BusinessProvider, string> = { hubspot: 'Hanna Hubert', lexware: 'Lena Lex', 'microsoft-365': 'Mira Outlook', superchat: 'Sven Chat' };

// Starting the doubles, the program and signing in, also on a loaded machine.
const SETUP_TIMEOUT = 240_000;

describe('the provider adapters in the real program', () => {
  let business: BusinessDoubles;
  const program = signedInProgram({
    users: { [EMAIL]: 'Nordlicht GmbH' },
    prepare: async ({ onClose }) => {
      business = await startBusinessDoubles();
      onClose(() => business.close());
      return business.env;
    },
    timeout: SETUP_TIMEOUT,
  });

  const browser = () => program.app.browser;
  const mainInvoke = (command: string, args: object = {}) => invoke(program.app.browser, command, args);
  const resolve = (providerKey: BusinessProvider, phoneNumber = CALLER) =>
    pageCall(browser(), 'runtime', 'resolveCaller', { providerKey, phoneNumber, widgetIds: ['contact.name'] });
  const nameOf = (outcome: PageOutcome) => (outcome.ok ? (outcome.value as Projection).widgets.find((w) => w.widgetId === 'contact.name')?.value : undefined);

  beforeAll(async () => {
    await installPageRuntime(program.app.browser);
    for (const provider of PROVIDERS) await business.control(provider, SEEDS[provider].action, SEEDS[provider].body);
  });

  it('connects Lexware and Superchat by key, HubSpot and Microsoft 365 through the broker', async () => {
    await connectAllProviders(browser(), mainInvoke, business);
    const snapshots = await pageValue<Array<{ providerKey: string; connected: boolean }>>(browser(), 'runtime', 'refresh');
    expect(snapshots.filter((snapshot) => snapshot.connected).map((snapshot) => snapshot.providerKey)).toEqual([...PROVIDERS]);
  });

  it.each(PROVIDERS)('finds the caller in %s by +49301234567, however the number is stored there', async (provider) => {
    const outcome = await resolve(provider);
    expect(outcome).toMatchObject({ ok: true, value: { status: 'resolved' } });
    expect(nameOf(outcome)).toBe(NAMES[provider]);
  });

  it('resolves the caller in all four at once', async () => {
    for (const provider of PROVIDERS) await pageStart(browser(), `all-${provider}`, 'runtime', 'resolveCaller', { providerKey: provider, phoneNumber: CALLER, widgetIds: ['contact.name'] });
    const outcomes = await Promise.all(PROVIDERS.map((provider) => pageSettled(browser(), `all-${provider}`)));
    expect(outcomes.map(nameOf)).toEqual(PROVIDERS.map((provider) => NAMES[provider]));
  });

  // Lexware and Microsoft 365 are asked for their whole book: what was read answers the next caller,
  // and a number it lacks is read afresh.
  const ADDED = {
    lexware: { version: 1, roles: { customer: { number: 10_004 } }, person: { firstName: 'Neu', lastName: 'Dazu' }, phoneNumbers: { business: ['040 7770000'] }, archived: false },
    'microsoft-365': { givenName: 'Neu', surname: 'Dazu', displayName: 'Neu Dazu', businessPhones: ['040 7770000'] },
  } as const;

  it.each(['lexware', 'microsoft-365'] as const)('answers a caller of %s from the book it read, and reads it afresh for a contact added since', async (provider) => {
    const sent = async () => (await business.requests(provider)).length;
    const before = await sent();
    expect(nameOf(await resolve(provider))).toBe(NAMES[provider]);
    expect(await sent()).toBe(before);
    await business.control(provider, 'contacts', { contacts: [ADDED[provider]] });
    expect(nameOf(await resolve(provider, '+49407770000'))).toBe('Neu Dazu');
    expect(await sent()).toBeGreaterThan(before);
  });

  // The page's runtime forgets the books it read, as at an account change, so that the lookup reads one.
  const readAfresh = async (provider: BusinessProvider) => {
    if (provider !== 'lexware' && provider !== 'microsoft-365') return;
    await pageCall(browser(), 'runtime', 'resetForAccountChange');
    await pageValue(browser(), 'runtime', 'refresh');
  };

  // Every HubSpot field a pop-up can show: the contact lookup, then the company and four activity searches.
  const HUBSPOT_WIDGETS = ['contact.name', 'contact.latest-note', 'contact.recent-communications', 'contact.open-record', 'company.name'];
  const companyOf = (outcome: PageOutcome) => (outcome.ok ? (outcome.value as Projection).widgets.find((w) => w.widgetId === 'company.name')?.value : undefined);
  const searchesSince = async (count: number) =>
    (await business.requests('hubspot')).slice(count).filter((request) => request.method === 'POST' && request.target.endsWith('/search'));
  const mostInOneSecond = (requests: Array<{ receivedAt: number }>) =>
    Math.max(0, ...requests.map((first) => requests.filter((other) => other.receivedAt >= first.receivedAt && other.receivedAt - first.receivedAt < 1_000).length));

  it("keeps HubSpot's searches within five per second: one lookup is never refused, two at once ten times all find their company", async () => {
    await business.control('hubspot', 'companies', { companies: [{ id: '8801', properties: { name: 'Eins GmbH' } }, { id: '8802', properties: { name: 'Zwei AG' } }] });
    await business.control('hubspot', 'contacts', {
      contacts: [
        { id: '7701', properties: { firstname: 'Ina', lastname: 'Eins', phone: '+49 30 7000001' }, companyId: '8801' },
        { id: '7702', properties: { firstname: 'Ole', lastname: 'Zwei', phone: '+49 30 7000002' }, companyId: '8802' },
      ],
    });
    await business.control('hubspot', 'search-window', { perSecond: 5 });
    const lookUp = (phoneNumber: string): ['runtime', string, unknown[]] => ['runtime', 'resolveCaller', [{ providerKey: 'hubspot', phoneNumber, widgetIds: HUBSPOT_WIDGETS }]];
    try {
      let seen = (await business.requests('hubspot')).length;
      const single = await pageTimedAll(browser(), [lookUp('+49307000001')]);
      expect(single.outcomes.map(companyOf)).toEqual(['Eins GmbH']);
      const searches = await searchesSince(seen);
      expect(searches).toHaveLength(6);
      expect(searches.filter((request) => request.status === 429)).toEqual([]);

      seen = (await business.requests('hubspot')).length;
      for (let round = 0; round < 10; round += 1) {
        const both = await pageTimedAll(browser(), [lookUp('+49307000001'), lookUp('+49307000002')]);
        expect(both.outcomes.map(companyOf)).toEqual(['Eins GmbH', 'Zwei AG']);
      }
      expect(mostInOneSecond(await searchesSince(seen))).toBeLessThanOrEqual(5);
    } finally {
      await business.control('hubspot', 'search-window', { perSecond: null });
    }
  }, 120_000);

  it.each(PROVIDERS)('answers a number two contacts of %s share as ambiguous', async (provider) => {
    const outcome = await resolve(provider, SHARED);
    expect(outcome).toMatchObject({ ok: true, value: { status: 'ambiguous', widgets: [] } });
  });

  it('answers a number no provider knows as not found', async () => {
    for (const provider of PROVIDERS) expect(await resolve(provider, '+49309999999')).toMatchObject({ ok: true, value: { status: 'not-found' } });
  });

  it.each(PROVIDERS)('creates a contact in %s, and answers "existing" for a number it holds', async (provider) => {
    const phoneNumber = '+49301112233';
    const created = await pageCall(browser(), 'runtime', 'createContact', { providerKey: provider, phoneNumber, firstName: 'Neu', lastName: 'Angelegt' });
    expect(created).toMatchObject({ ok: true, value: { outcome: 'created' } });
    const again = await pageCall(browser(), 'runtime', 'createContact', { providerKey: provider, phoneNumber, firstName: 'Neu', lastName: 'Angelegt' });
    expect(again).toMatchObject({ ok: true, value: { outcome: 'existing', recordReference: (created as { value: { recordReference: string } }).value.recordReference } });
    expect(nameOf(await resolve(provider, phoneNumber))).toBe('Neu Angelegt');
    const posts = (await business.requests(provider)).filter((request) => request.method === 'POST' && !/search/u.test(request.target));
    expect(posts).toHaveLength(1);
  });

  // The program's own runtime may reach a double meanwhile (a renewal's discovery); a fault meets only
  // the lookup's requests.
  const LOOKUP_PATH = {
    hubspot: '/crm/objects/2026-03/contacts/search',
    lexware: '/v1/contacts',
    'microsoft-365': '/v1.0/me/contacts',
    superchat: '/v1.0/contacts/search',
  } as const;

  it.each(PROVIDERS)('still resolves in %s after a 429 with a fractional Retry-After', async (provider) => {
    await readAfresh(provider);
    await business.control(provider, 'faults', { fault: 'rate-limit', retryAfter: '0.128', count: 1, path: LOOKUP_PATH[provider] });
    expect(nameOf(await resolve(provider))).toBe(NAMES[provider]);
  });

  it.each(['lexware', 'microsoft-365'] as const)('still resolves in %s after a 503 of its read', async (provider) => {
    await readAfresh(provider);
    await business.control(provider, 'faults', { fault: 'server-error', status: 503, count: 1, path: LOOKUP_PATH[provider] });
    expect(nameOf(await resolve(provider))).toBe(NAMES[provider]);
  });

  // What `scripts/doubles seed` adds as a user of `make run` types it (the README's example), found with
  // its company where that provider keeps one; Lexware shows a company contact by the company's name.
  const SEEDED = '+49307654321';
  const SUPERCHAT_FIRMA = `contact.${customAttributePropertyName('ca_company')}`;
  const SEEDED_FIELDS: Record<BusinessProvider, Record<string, string>> = {
    hubspot: { 'contact.name': 'Jürgen Größe', 'contact.company': 'Bäckerei Müller' },
    lexware: { 'contact.name': 'Bäckerei Müller', 'contact.company': 'Bäckerei Müller', 'contact.contact-person': 'Jürgen Größe' },
    'microsoft-365': { 'contact.name': 'Jürgen Größe', 'contact.company': 'Bäckerei Müller' },
    superchat: { 'contact.name': 'Jürgen Größe', [SUPERCHAT_FIRMA]: 'Bäckerei Müller' },
  };
  const doublesScript = async (...args: string[]) => {
    // The script finds the run's CA where `make run` keeps it.
    const state = join(program.session.root, 'script-state');
    await mkdir(join(state, 'vir-evazove-run', 'business-doubles'), { recursive: true });
    await copyFile(business.env.VIR_TEST_HTTP_EXTRA_CA!, join(state, 'vir-evazove-run', 'business-doubles', 'ca.pem'));
    const { stdout } = await promisify(execFile)(resolvePath(import.meta.dirname, '../../scripts/doubles'), args, {
      env: { ...process.env, XDG_STATE_HOME: state },
    });
    return stdout.trim();
  };
  const fieldsOf = (outcome: PageOutcome) =>
    outcome.ok ? Object.fromEntries((outcome.value as Projection).widgets.map((widget) => [widget.widgetId, widget.value])) : outcome;

  it.each(PROVIDERS)('finds the contact that scripts/doubles seed adds to %s, with its company', async (provider) => {
    const said = await doublesScript('seed', provider, 'Jürgen', 'Größe', '+49 30 7654321', 'Bäckerei Müller');
    expect(said).toContain('Bäckerei Müller');
    // Superchat's company field is a custom attribute the seed defined: the fields are discovered again.
    if (provider === 'superchat') await pageValue(browser(), 'runtime', 'refresh');
    const outcome = await pageCall(browser(), 'runtime', 'resolveCaller', { providerKey: provider, phoneNumber: SEEDED, widgetIds: Object.keys(SEEDED_FIELDS[provider]) });
    expect(outcome).toMatchObject({ ok: true, value: { status: 'resolved' } });
    expect(fieldsOf(outcome)).toEqual(SEEDED_FIELDS[provider]);
  });

  it('finds a Lexware person that scripts/doubles seed adds without a company', async () => {
    expect(await doublesScript('seed', 'lexware', 'Jürgen', 'Größe', '+49 30 7654322')).toBe('lexware: contact Jürgen Größe (+49 30 7654322) added.');
    const outcome = await pageCall(browser(), 'runtime', 'resolveCaller', { providerKey: 'lexware', phoneNumber: '+49307654322', widgetIds: ['contact.name', 'contact.company'] });
    expect(fieldsOf(outcome)).toEqual({ 'contact.name': 'Jürgen Größe' });
  });

  it.each(PROVIDERS)('shows %s unavailable when it refuses the credential, and keeps the connection', async (provider) => {
    await readAfresh(provider);
    await business.control(provider, 'faults', { fault: 'unauthorized', count: 1, path: LOOKUP_PATH[provider] });
    expect(await resolve(provider)).toEqual({ ok: false, code: 'BUSINESS_CONNECTOR_CREDENTIAL_REJECTED', name: 'CodedError' });
    expect(nameOf(await resolve(provider))).toBe(NAMES[provider]);
  });
});
