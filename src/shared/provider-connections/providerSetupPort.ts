import { openUrl } from '../shell/appOperations';
import { isInsideDesktopShell } from '../shell/shellClient';
import { connectorCatalog, type CheckedConnectorCatalogEntry } from './connectorCatalog';
import { ProviderBrowserOpenError, ProviderSetupUrlRejectedError } from './providerErrors';

// Opens provider pages in the system browser, only under these allow-lists; the shell's URL opener
// applies its own list again. A refused URL never reaches the browser.

export const WEBEX_API_ORIGIN = 'https://webexapis.com';
export const HIDDEN_CATALOG_ENTRY_ID = 'placetel-simulator';

const WEBEX_AUTHORIZE_PATH = '/v1/authorize';
const WEBEX_AUTHORIZE_KEYS = ['response_type', 'client_id', 'redirect_uri', 'scope', 'state', 'code_challenge', 'code_challenge_method'];
const BUSINESS_AUTHORIZATION_KEYS = ['client_id', 'redirect_uri', 'scope', 'state'];
const QUERY_KEY = /^[a-z][a-z0-9_]{0,63}$/u;
const MAXIMUM_QUERY_PARAMETERS = 16;
const MAXIMUM_AUTHORIZATION_ORIGINS = 8;

export type ProviderSetupPort = {
  isAvailable(): boolean;
  open(setupUrl: string): Promise<void>;
  openOAuthAuthorization(authorizationUrl: string): Promise<void>;
  openBusinessOAuthAuthorization(authorizationUrl: string, authorizationOrigins: readonly string[]): Promise<void>;
};

export type ProviderSetupPortOptions = {
  catalog?: () => readonly CheckedConnectorCatalogEntry[];
  isInsideDesktopShell?: () => boolean;
  openInShell?: (url: string) => Promise<unknown>;
  openWindow?: (url: string) => void;
  webexApiOrigin?: string;
};

function parsed(text: string): URL {
  try {
    return new URL(text);
  } catch {
    throw new ProviderSetupUrlRejectedError();
  }
}

function refuseUnless(condition: boolean): void {
  if (!condition) throw new ProviderSetupUrlRejectedError();
}

const hasFragment = (url: URL, text: string) => url.hash !== '' || text.includes('#');
const keysOf = (url: URL) => [...url.searchParams.keys()];

export function checkSetupPageUrl(text: string, catalog: readonly CheckedConnectorCatalogEntry[]): URL {
  const allowed = catalog
    .filter((entry) => entry.id !== HIDDEN_CATALOG_ENTRY_ID)
    .flatMap((entry) => {
      const connection = entry.connection;
      if (connection.strategy === 'external_url') return [connection.url];
      if (connection.strategy === 'edge_private_app_token') return [connection.setupUrl];
      return [];
    });
  refuseUnless(allowed.includes(text));
  return parsed(text);
}

export function checkTelephonyAuthorizationUrl(text: string, webexApiOrigin = WEBEX_API_ORIGIN): URL {
  const url = parsed(text);
  const keys = keysOf(url);
  refuseUnless(
    url.origin === new URL(webexApiOrigin).origin &&
      url.username === '' &&
      url.password === '' &&
      !hasFragment(url, text) &&
      url.pathname === WEBEX_AUTHORIZE_PATH &&
      keys.length === WEBEX_AUTHORIZE_KEYS.length &&
      WEBEX_AUTHORIZE_KEYS.every((key) => keys.filter((present) => present === key).length === 1),
  );
  return url;
}

export function checkBusinessAuthorizationUrl(text: string, authorizationOrigins: readonly string[]): URL {
  refuseUnless(authorizationOrigins.length >= 1 && authorizationOrigins.length <= MAXIMUM_AUTHORIZATION_ORIGINS);
  const origins = authorizationOrigins.map((origin) => parsed(origin).origin);
  const url = parsed(text);
  const keys = keysOf(url);
  refuseUnless(
    url.protocol === 'https:' &&
      url.username === '' &&
      url.password === '' &&
      !hasFragment(url, text) &&
      keys.length <= MAXIMUM_QUERY_PARAMETERS &&
      keys.every((key) => QUERY_KEY.test(key)) &&
      BUSINESS_AUTHORIZATION_KEYS.every((key) => keys.includes(key)) &&
      origins.includes(url.origin),
  );
  refuseUnless(parsed(url.searchParams.get('redirect_uri') ?? '').protocol === 'https:');
  return url;
}

// Characters that a query may hold as they are (RFC 3986), whose escapes the shell's normal form
// writes out; "&", "=", "+", "#", "%" and space stay escaped, as writing them out would change the query.
const PLAIN_IN_QUERY = /%(2[14789ACFacf]|3[ABFabf]|40|5[Ff]|7[Ee]|2[Dd]|2[Ee]|3[0-9]|4[1-9A-Fa-f]|5[0-9Aa]|6[1-9A-Fa-f]|7[0-9Aa])/gu;

// The URL as the desktop shell's opener expects it: parsed, written again, and in the shell's normal
// form, so that the text the opener compares is the text that was checked here.
export function shellNormalForm(url: URL): string {
  const href = url.href;
  const queryStart = href.indexOf('?');
  if (queryStart < 0) return href;
  const query = href.slice(queryStart).replace(PLAIN_IN_QUERY, (escape) => String.fromCharCode(Number.parseInt(escape.slice(1), 16)));
  return href.slice(0, queryStart) + query;
}

export function createProviderSetupPort(options: ProviderSetupPortOptions = {}): ProviderSetupPort {
  const catalog = options.catalog ?? (() => connectorCatalog.entries());
  const insideShell = options.isInsideDesktopShell ?? isInsideDesktopShell;
  const openInShell = options.openInShell ?? openUrl;
  const openWindow =
    options.openWindow ??
    ((url: string) => {
      window.open(url, '_blank', 'noopener,noreferrer');
    });

  // The checked URL as parsed and written again goes to the opener, never the text as it came.
  const openChecked = async (url: URL) => {
    try {
      if (insideShell()) await openInShell(shellNormalForm(url));
      else openWindow(url.href);
    } catch {
      throw new ProviderBrowserOpenError();
    }
  };

  return {
    isAvailable: () => true,
    open: async (setupUrl) => openChecked(checkSetupPageUrl(setupUrl, catalog())),
    openOAuthAuthorization: async (authorizationUrl) =>
      openChecked(checkTelephonyAuthorizationUrl(authorizationUrl, options.webexApiOrigin)),
    openBusinessOAuthAuthorization: async (authorizationUrl, authorizationOrigins) =>
      openChecked(checkBusinessAuthorizationUrl(authorizationUrl, authorizationOrigins)),
  };
}

export const providerSetupPort: ProviderSetupPort = createProviderSetupPort();
