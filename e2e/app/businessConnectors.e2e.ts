import { randomUUID } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { LEXWARE_DEFAULT_KEY, numberedContactId } from '../../tools/service-doubles/src/lexware';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { SUPERCHAT_DEFAULT_KEY } from '../../tools/service-doubles/src/superchat';
import { invoke } from './appDriver';
import {
  BUSINESS_VAULT_SERVICE,
  catalogOperationOf,
  recordOpenedLinks,
  startBusinessDoubles,
  type BusinessDoubles,
  type BusinessProvider,
} from './businessDoubles';
import { heading, keychainSecret, screenshot, TIMEOUT, waitFor } from './desktopSession';
import { installPageRuntime, pageCall, pageSettled, pageStart, pageValue } from './pageBusinessRuntime';
import { signedInProgram } from './signedInProgram';

// The native business connectors in the real program against the business-API doubles: connecting by
// key into the real keychain, the windows that may not run an operation, a provider's 401, a paged read
// merged, the requests as the catalog names them; and the web runtime's native port against all of it.

const EMAIL = 'bea@example.com';
const CALLER = '+4930555111';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/u;

// Starting the doubles, the program and signing in, also on a loaded machine.
const SETUP_TIMEOUT = 240_000;

describe('the business connectors in the real program', () => {
  let business: BusinessDoubles;
  let openedLinks: () => Promise<string[]>;
  const program = signedInProgram({
    users: { [EMAIL]: 'Nordlicht GmbH' },
    prepare: async ({ session, onClose }) => {
      business = await startBusinessDoubles();
      onClose(() => business.close());
      openedLinks = await recordOpenedLinks(session.root, session.env);
      return business.env;
    },
    timeout: SETUP_TIMEOUT,
  });

  const stored = (provider: BusinessProvider) => keychainSecret(program.session.env, BUSINESS_VAULT_SERVICE, provider);
  const mainInvoke = async (command: string, args: object = {}) => {
    await program.app.browser.switchToWindow(program.mainHandle);
    return invoke(program.app.browser, command, args);
  };
  // With the current scope: a POST without one is refused.
  const execute = async (providerKey: string, operationId: string, extra: { body?: unknown; query?: Record<string, string> } = {}) => {
    const scope = await mainInvoke('get_business_operation_scope');
    if (!scope.ok) throw new Error('no business operation scope');
    return mainInvoke('execute_business_connector_operation', {
      input: { providerKey, operationId, body: extra.body ?? null, query: extra.query ?? null, expectedAccountScope: scope.value },
    });
  };

  it('connects Lexware and Superchat from main with their keys, which land in the keychain', async () => {
    expect(await mainInvoke('business_connector_status', { providerKey: 'lexware' })).toEqual({
      ok: true,
      value: { providerKey: 'lexware', connected: false },
    });
    for (const [providerKey, secret] of [
      ['lexware', LEXWARE_DEFAULT_KEY],
      ['superchat', SUPERCHAT_DEFAULT_KEY],
    ] as const) {
      expect(await mainInvoke('connect_business_connector', { providerKey, secret })).toEqual({
        ok: true,
        value: { providerKey, connected: true },
      });
      expect(stored(providerKey)).toBe(secret);
      expect(await mainInvoke('business_connector_status', { providerKey })).toEqual({ ok: true, value: { providerKey, connected: true } });
    }
    // A key the provider refuses is not stored, and the earlier one stays.
    expect(await mainInvoke('connect_business_connector', { providerKey: 'lexware', secret: 'lexware-key-nobody-issued' })).toEqual({
      ok: false,
      error: 'BUSINESS_CONNECTOR_PROVIDER_REJECTED',
    });
    // A key with a line feed never reaches a header; the refusal repeats nothing of it.
    const refused = await mainInvoke('connect_business_connector', { providerKey: 'lexware', secret: 'abc\r\nX-Injected: 1' });
    expect(refused).toEqual({ ok: false, error: 'BUSINESS_CONNECTOR_CREDENTIAL_INVALID' });
    expect(stored('lexware')).toBe(LEXWARE_DEFAULT_KEY);
    const sent = await business.requests('lexware');
    expect(sent.some((request) => request.headers.some(([name]) => name.toLowerCase() === 'x-injected'))).toBe(false);
  });

  it('answers a 401 of the provider as the credential refused, tells it from other refusals, and keeps the stored key', async () => {
    await business.control('lexware', 'faults', { fault: 'unauthorized', count: 1 });
    expect(await execute('lexware', 'validate-profile')).toEqual({ ok: false, error: 'BUSINESS_CONNECTOR_CREDENTIAL_REJECTED' });
    await business.control('lexware', 'faults', { fault: 'server-error', status: 503, count: 3 });
    expect(await execute('lexware', 'validate-profile')).toEqual({ ok: false, error: 'BUSINESS_CONNECTOR_PROVIDER_REJECTED' });
    expect(stored('lexware')).toBe(LEXWARE_DEFAULT_KEY);
    expect(await mainInvoke('business_connector_status', { providerKey: 'lexware' })).toEqual({
      ok: true,
      value: { providerKey: 'lexware', connected: true },
    });
    const next = await execute('lexware', 'validate-profile');
    expect(next.ok).toBe(true);
  });

  it('reads 1,000 Lexware contacts over four pages and answers them merged in order', async () => {
    await business.control('lexware', 'reset', {});
    await business.control('lexware', 'contacts', { count: 1_000 });
    const started = Date.now();
    const read = await execute('lexware', 'lookup-contacts');
    const elapsed = Date.now() - started;
    if (!read.ok) throw new Error(`the paged read failed: ${JSON.stringify(read.error)}`);
    const content = (read.value as { content: Array<{ id: string }> }).content;
    expect(content).toHaveLength(1_000);
    expect(content.map((contact) => contact.id)).toEqual(Array.from({ length: 1_000 }, (_, i) => numberedContactId(i + 1)));
    const pages = (await business.requests('lexware')).map((request) => request.target);
    expect(pages).toEqual([0, 1, 2, 3].map((page) => `/v1/contacts?page=${page}&size=250`));
    // The catalog asks for 500 ms between pages.
    expect(elapsed).toBeGreaterThanOrEqual(1_500);
  });

  it('sends every request on the path and with the fixed query the catalog names', async () => {
    await business.control('superchat', 'reset', {});
    await business.control('superchat', 'contacts', { count: 3 });
    expect((await execute('superchat', 'discover-contact-attributes')).ok).toBe(true);
    expect((await execute('superchat', 'search-contacts')).ok).toBe(true);
    const lookup = await execute('superchat', 'lookup-contact', {
      body: { query: { value: [{ field: 'phone', operator: '=', value: '+49301000001' }] } },
    });
    if (!lookup.ok) throw new Error(`the lookup failed: ${JSON.stringify(lookup.error)}`);
    expect((lookup.value as { results: unknown[] }).results).toHaveLength(1);
    for (const provider of ['lexware', 'superchat'] as const) {
      const requests = await business.requests(provider);
      expect(requests.length).toBeGreaterThan(0);
      for (const request of requests) expect([provider, request.target, catalogOperationOf(provider, request)]).not.toContain(undefined);
    }
    expect((await business.requests('superchat')).map((request) => catalogOperationOf('superchat', request))).toEqual([
      'discover-contact-attributes',
      'search-contacts',
      'lookup-contact',
    ]);
    // Superchat takes its key in X-API-KEY, and nothing else carries it.
    const [first] = await business.requests('superchat');
    expect(first!.headers.filter(([, value]) => value.includes(SUPERCHAT_DEFAULT_KEY)).map(([name]) => name.toLowerCase())).toEqual(['x-api-key']);
  });

  it('serves every member of the native port with replies its checks accept', async () => {
    await program.app.browser.switchToWindow(program.mainHandle);
    await installPageRuntime(program.app.browser);
    const browser = program.app.browser;
    expect(await pageValue(browser, 'port', 'captureAccountScope')).toMatch(UUID);
    expect(await pageValue(browser, 'port', 'status', 'superchat')).toEqual({ providerKey: 'superchat', connected: true });
    const hydration = await pageValue<{ connected: boolean; discoveryPayload: unknown }>(browser, 'port', 'hydrate', 'superchat');
    expect(hydration).toMatchObject({ providerKey: 'superchat', connected: true, refreshRequired: false, reauthorizationRequired: false });
    expect(hydration.discoveryPayload).toMatchObject({ operations: [{ operationId: 'discover-contact-attributes' }] });
    expect(await pageValue(browser, 'port', 'connect', 'lexware', LEXWARE_DEFAULT_KEY)).toEqual({ providerKey: 'lexware', connected: true });
    // Only an OAuth credential kept for the session can be moved into the keychain.
    expect(await pageCall(browser, 'port', 'persistCredential', 'lexware')).toEqual({
      ok: false,
      code: 'BUSINESS_CONNECTOR_CREDENTIAL_KIND_UNSUPPORTED',
      name: 'CodedError',
    });
    await business.control('lexware', 'reset', {});
    await pageValue(browser, 'port', 'execute', 'lexware', 'validate-profile');
    expect((await business.requests('lexware')).map((request) => [request.method, request.target])).toEqual([['GET', '/v1/profile']]);
    // A query no catalog entry allows is refused before anything is sent.
    expect(await pageCall(browser, 'port', 'execute', 'lexware', 'validate-profile', undefined, { size: '1' })).toMatchObject({
      ok: false,
      code: 'BUSINESS_CONNECTOR_QUERY_FORBIDDEN',
    });
    expect(await business.requests('lexware')).toHaveLength(1);
    const record = 'https://app.lexware.de/permalink/contacts/view/contact-1';
    expect(await pageCall(browser, 'port', 'openRecord', 'lexware', record)).toEqual({ ok: true, value: null });
    await waitFor('the opener to get the record link', async () => (await openedLinks()).includes(record), 20_000);
    // The runtime built on the port sees both connections.
    const snapshots = await pageValue<Array<{ providerKey: string; connected: boolean }>>(browser, 'runtime', 'refresh');
    expect(snapshots.filter((snapshot) => snapshot.connected).map((snapshot) => snapshot.providerKey)).toEqual(['lexware', 'superchat']);
    expect(await pageValue(browser, 'port', 'disconnect', 'superchat')).toEqual({ providerKey: 'superchat', connected: false });
    expect(stored('superchat')).toBeNull();
    expect(await pageValue(browser, 'port', 'connect', 'superchat', SUPERCHAT_DEFAULT_KEY)).toEqual({ providerKey: 'superchat', connected: true });
  });

  it('refuses an operation from the call pop-up, and opens only the provider\'s own records from there', async () => {
    await mainInvoke('set_unknown_caller_capture_preference', { enabled: true });
    const callId = `call-${randomUUID()}`;
    const signal = (status: CallSignalInput['status'], sequence: number) =>
      program.doubles.control('call-signals', {
        signal: { callId, providerKey: 'webex-calling', fromNumber: CALLER, direction: 'inbound', status, sequence },
        eventId: randomUUID(),
      });
    await signal('ringing', 0);
    let popup: string | undefined;
    await waitFor('the call pop-up window', async () => (popup = (await program.app.browser.getWindowHandles()).find((h) => h !== program.mainHandle)) !== undefined);
    await program.app.browser.switchToWindow(popup!);
    await program.app.browser.$('h1').waitForDisplayed({ timeout: TIMEOUT });
    const browser = program.app.browser;
    expect(
      await invoke(browser, 'execute_business_connector_operation', {
        input: { providerKey: 'lexware', operationId: 'validate-profile', body: null, query: null },
      }),
    ).toEqual({ ok: false, error: 'BUSINESS_CONNECTOR_CALLER_FORBIDDEN' });
    expect(await invoke(browser, 'business_connector_status', { providerKey: 'lexware' })).toEqual({
      ok: false,
      error: 'BUSINESS_CONNECTOR_CALLER_FORBIDDEN',
    });

    await installPageRuntime(browser);
    // The opener gets the link as checked and written again, not the text the page gave; a space is
    // part of a link as a browser reads it.
    for (const [record, opened] of [
      ['https://APP.lexware.de:443/permalink/contacts/view/contact-2', 'https://app.lexware.de/permalink/contacts/view/contact-2'],
      ['https://app.lexware.de/permalink contacts', 'https://app.lexware.de/permalink%20contacts'],
    ] as const) {
      expect(await pageCall(browser, 'runtime', 'openRecord', 'lexware', record)).toEqual({ ok: true, value: null });
      await waitFor('the opener to get the pop-up\'s record link', async () => (await openedLinks()).includes(opened), 20_000);
    }
    for (const [url, code] of [
      ['https://app.lexware.de.evil.example/permalink/contacts/view/1', 'BUSINESS_CONNECTOR_RECORD_URL_FORBIDDEN'],
      ['https://user@app.lexware.de/permalink/contacts/view/1', 'BUSINESS_CONNECTOR_RECORD_URL_FORBIDDEN'],
      ['http://app.lexware.de/permalink/contacts/view/1', 'BUSINESS_CONNECTOR_RECORD_URL_FORBIDDEN'],
      ['https://app.lexware.de:99999/permalink/contacts/view/1', 'BUSINESS_CONNECTOR_RECORD_URL_INVALID'],
    ] as const) {
      expect(await pageCall(browser, 'runtime', 'openRecord', 'lexware', url)).toEqual({ ok: false, code, name: 'CodedError' });
    }
    // Every other runtime member is refused in the pop-up.
    expect(await pageCall(browser, 'runtime', 'resolveCaller', { providerKey: 'lexware', phoneNumber: CALLER, widgetIds: [] })).toMatchObject({ ok: false });
    await screenshot(program.app, 'business-01-popup-open-record.png');
    // The capture form stays after the call ended, for the name still to be typed.
    await signal('ended', 1);
    expect((await openedLinks()).filter((link) => !link.startsWith('https://app.lexware.de/'))).toEqual([]);
  });

  it('ends an operation in flight across a sign-out with the account-changed code', async () => {
    await program.app.browser.switchToWindow(program.mainHandle);
    const browser = program.app.browser;
    await business.control('lexware', 'faults', { fault: 'slow-head', delayMs: 4_000 });
    await pageStart(browser, 'slow', 'runtime', 'executeRequest', 'lexware', { operationId: 'validate-profile', failureMode: 'required' });
    await waitFor('the slow request to reach the double', async () => (await business.requests('lexware')).length > 1, 10_000);
    // As the session does before it signs out: the runtime forgets the account first.
    await pageCall(browser, 'runtime', 'resetForAccountChange');
    await browser.$('button=Abmelden').click();
    await heading(browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
    expect(await pageSettled(browser, 'slow')).toEqual({ ok: false, code: 'BUSINESS_CONNECTOR_ACCOUNT_CHANGED', name: 'CodedError' });
    await screenshot(program.app, 'business-02-signed-out.png');
  });
});
