import { connectorCatalog } from './connectorCatalog';
import { ProviderBrowserOpenError, ProviderSetupUrlRejectedError } from './providerErrors';
import { createProviderSetupPort, shellNormalForm } from './providerSetupPort';

const HUBSPOT = ['https://app.hubspot.com'];
const redirect = encodeURIComponent('https://oauth.zez-ov.de/callback');
const business = (query: string, base = 'https://app.hubspot.com/oauth/authorize') => `${base}?${query}`;
const goodBusiness = business(`client_id=c&redirect_uri=${redirect}&scope=crm&state=s`);
const webex = (query: string, base = 'https://webexapis.com/v1/authorize') => `${base}?${query}`;
const goodWebex = webex('response_type=code&client_id=c&redirect_uri=https%3A%2F%2Frelay&scope=spark&state=s&code_challenge=x&code_challenge_method=S256');

function harness(inside = true) {
  const opened: string[] = [];
  const windows: string[] = [];
  const port = createProviderSetupPort({
    catalog: () => connectorCatalog.entries(),
    isInsideDesktopShell: () => inside,
    openInShell: async (url) => {
      opened.push(url);
    },
    openWindow: (url) => windows.push(url),
  });
  return { port, opened, windows };
}

describe('the provider setup port', () => {
  it("opens an accepted business authorization URL in the shell, parsed and written again in the shell's normal form", async () => {
    const { port, opened } = harness();
    await port.openBusinessOAuthAuthorization(goodBusiness, HUBSPOT);
    expect(opened).toEqual(['https://app.hubspot.com/oauth/authorize?client_id=c&redirect_uri=https://oauth.zez-ov.de/callback&scope=crm&state=s']);
  });

  it.each([
    ['%3A%2F%3F%40%21%24%27%28%29%2A%2C%3B%7E%2D%2E%5F%41', ":/?@!$'()*,;~-._A"],
    ['%26%3D%2B%23%25%20%22%5B', '%26%3D%2B%23%25%20%22%5B'],
  ])('writes out the query escapes %s as %s, keeping those that would change the query', (escaped, written) => {
    expect(shellNormalForm(new URL(`https://app.hubspot.com/a%3Ab?v=${escaped}`))).toBe(`https://app.hubspot.com/a%3Ab?v=${written}`);
  });

  const sixteenExtra = Array.from({ length: 13 }, (_, index) => `x${index}=1`).join('&');
  it.each([
    ['an origin outside the entry', business(`client_id=c&redirect_uri=${redirect}&scope=crm&state=s`, 'https://evil.example/oauth/authorize')],
    ['http', business(`client_id=c&redirect_uri=${redirect}&scope=crm&state=s`, 'http://app.hubspot.com/oauth/authorize')],
    ['17 query parameters', business(`client_id=c&redirect_uri=${redirect}&scope=crm&state=s&${sixteenExtra}`)],
    ['no state', business(`client_id=c&redirect_uri=${redirect}&scope=crm`)],
    ['an http redirect_uri', business(`client_id=c&redirect_uri=${encodeURIComponent('http://oauth.zez-ov.de/cb')}&scope=crm&state=s`)],
    ['a key with capitals', business(`client_id=c&redirect_uri=${redirect}&scope=crm&state=s&Prompt=1`)],
    ['a fragment', `${goodBusiness}#frag`],
    ['a user name', goodBusiness.replace('https://', 'https://user@')],
  ])('refuses a business authorization URL with %s and opens nothing', async (_case, url) => {
    const { port, opened, windows } = harness();
    await expect(port.openBusinessOAuthAuthorization(url, HUBSPOT)).rejects.toBeInstanceOf(ProviderSetupUrlRejectedError);
    expect(opened).toEqual([]);
    expect(windows).toEqual([]);
  });

  it.each([
    ['no origins', []],
    ['nine origins', Array.from({ length: 9 }, () => 'https://app.hubspot.com')],
    ['an origin that is no URL', ['app.hubspot.com']],
  ])('refuses authorization origins with %s', async (_case, origins) => {
    const { port, opened } = harness();
    await expect(port.openBusinessOAuthAuthorization(goodBusiness, origins)).rejects.toBeInstanceOf(ProviderSetupUrlRejectedError);
    expect(opened).toEqual([]);
  });

  it('accepts 16 query parameters, counting repeats', async () => {
    const { port, opened } = harness();
    const twelve = Array.from({ length: 12 }, () => 'x=1').join('&');
    await port.openBusinessOAuthAuthorization(business(`client_id=c&redirect_uri=${redirect}&scope=crm&state=s&${twelve}`), HUBSPOT);
    expect(opened).toHaveLength(1);
  });

  it.each([
    ['another origin', goodWebex.replace('webexapis.com', 'webex.example')],
    ['another path', goodWebex.replace('/v1/authorize', '/v1/other')],
    ['no code_challenge_method', goodWebex.replace('&code_challenge_method=S256', '')],
    ['an additional key', `${goodWebex}&prompt=login`],
    ['a repeated key', `${goodWebex}&state=t`.replace('&code_challenge=x', '')],
  ])('refuses a telephony authorization URL with %s', async (_case, url) => {
    const { port, opened } = harness();
    await expect(port.openOAuthAuthorization(url)).rejects.toBeInstanceOf(ProviderSetupUrlRejectedError);
    expect(opened).toEqual([]);
  });

  it('opens the Webex authorization page and the setup pages of key entries, never another page', async () => {
    const { port, opened } = harness();
    await port.openOAuthAuthorization(goodWebex);
    await port.open('https://app.lexware.de/addons/public-api');
    await port.open('https://app.superchat.com/settings/integrations');
    await expect(port.open('https://api.placetel.de/')).rejects.toBeInstanceOf(ProviderSetupUrlRejectedError);
    await expect(port.open('https://app.lexware.de/addons/public-api/')).rejects.toBeInstanceOf(ProviderSetupUrlRejectedError);
    expect(opened).toEqual([
      goodWebex.replace('https%3A%2F%2Frelay', 'https://relay'),
      'https://app.lexware.de/addons/public-api',
      'https://app.superchat.com/settings/integrations',
    ]);
  });

  it('outside the shell opens a new window, and a failing opener is a browser failure', async () => {
    const outside = harness(false);
    await outside.port.open('https://app.lexware.de/addons/public-api');
    expect(outside.windows).toEqual(['https://app.lexware.de/addons/public-api']);
    const failing = createProviderSetupPort({ isInsideDesktopShell: () => true, openInShell: () => Promise.reject(new Error('refused')) });
    await expect(failing.open('https://app.lexware.de/addons/public-api')).rejects.toBeInstanceOf(ProviderBrowserOpenError);
  });
});
