import type { ConnectorCatalogEntryInput } from './connectorCatalogEntry';
import { providerMarks } from './providerMarks';

// The providers the user can see, in generated order. The edge-runtime records of the five business
// providers carry the same values as the native provider catalog, field for field: a change to one
// catalog is a change to both.

const HUBSPOT_API_ORIGIN = 'https://api.hubapi.com';
const HUBSPOT_APP_ORIGIN = 'https://app.hubspot.com';
const HUBSPOT_APP_EU_ORIGIN = 'https://app-eu1.hubspot.com';
const LEXWARE_API_ORIGIN = 'https://api.lexware.io';
const LEXWARE_APP_ORIGIN = 'https://app.lexware.de';
const MICROSOFT_GRAPH_ORIGIN = 'https://graph.microsoft.com';
const MICROSOFT_SIGN_IN_ORIGIN = 'https://login.microsoftonline.com';
const SUPERCHAT_API_ORIGIN = 'https://api.superchat.com';
const SUPERCHAT_APP_ORIGIN = 'https://app.superchat.com';
const PLACETEL_API_ORIGIN = 'https://api.placetel.de';

const MAXIMUM_ACCUMULATED_RESPONSE_BYTES = 20_971_520;

const CSV_FILE_LIMITS = { maximumFileBytes: 5_242_880, maximumRows: 50_000, maximumColumns: 100 } as const;

const HUBSPOT_SCOPES = [
  'oauth',
  'crm.objects.contacts.read',
  'crm.objects.contacts.write',
  'crm.schemas.contacts.read',
  'crm.objects.companies.read',
  'crm.schemas.companies.read',
];

const lexwarePages = {
  strategy: 'page-number',
  pageParameter: 'page',
  sizeParameter: 'size',
  pageSize: 250,
  maximumPages: 40,
  contentProperty: 'content',
  lastPageProperty: 'last',
  minimumDelayMilliseconds: 500,
  maximumAccumulatedResponseBytes: MAXIMUM_ACCUMULATED_RESPONSE_BYTES,
} as const;

// 250 contacts a page, so that the 40 pages can reach all 10,000 items.
const MICROSOFT_CONTACT_FIELDS =
  'id,displayName,givenName,surname,companyName,department,jobTitle,emailAddresses,businessPhones,homePhones,mobilePhone,businessAddress,personalNotes,categories,lastModifiedDateTime';

export const generatedConnectorCatalog: readonly ConnectorCatalogEntryInput[] = [
  {
    id: 'csv',
    name: 'CSV-Datei',
    category: 'business',
    description: 'Lokale Kontaktauflösung aus einer importierten CSV-Datei.',
    brandColor: null,
    capabilities: ['Dateiimport', 'Kontakte', 'Eigene Spalten'],
    telephonyActions: [],
    availability: 'configuration_required',
    connection: { strategy: 'edge_local_tabular_file', providerKey: 'csv', acceptedFileExtensions: ['csv'], ...CSV_FILE_LIMITS },
    popup: { fieldDiscovery: true, recommendedFieldIds: [] },
    desktopCallSurface: null,
    edgeRuntime: {
      credentialKind: 'local-tabular-file',
      validationOperationId: 'lookup-contact',
      operations: [
        { id: 'lookup-contact', method: 'POST', path: '/local/csv/lookup', timeoutMilliseconds: 2_000, maximumRequestBytes: 2_048, maximumResponseBytes: 262_144 },
        { id: 'search-contacts', method: 'POST', path: '/local/csv/search', timeoutMilliseconds: 2_000, maximumRequestBytes: 2_048, maximumResponseBytes: 262_144 },
      ],
      recordUrlOrigins: [],
      ...CSV_FILE_LIMITS,
    },
    markDataUrl: null,
    markSource: null,
  },
  {
    id: 'hubspot',
    name: 'HubSpot',
    category: 'business',
    description: 'Lokale Kontakt- und Unternehmensauflösung mit dynamischen CRM-Feldern.',
    brandColor: '#ff5c35',
    capabilities: ['Kontakte lesen', 'Kontakte anlegen', 'Unternehmen', 'Eigene Felder', 'Datensatz öffnen'],
    telephonyActions: [],
    availability: 'configuration_required',
    connection: {
      strategy: 'edge_oauth2_authorization_code',
      providerKey: 'hubspot',
      requiredScopes: HUBSPOT_SCOPES,
      authorizationOrigins: [HUBSPOT_APP_ORIGIN],
    },
    popup: {
      fieldDiscovery: true,
      recommendedFieldIds: [
        'contact.name',
        'contact.company',
        'contact.latest-note',
        'contact.recent-communications',
        'contact.open-record',
        'contact.email',
        'contact.jobtitle',
        'contact.lifecycle-stage',
      ],
    },
    desktopCallSurface: null,
    edgeRuntime: {
      credentialKind: 'bearer',
      apiOrigin: HUBSPOT_API_ORIGIN,
      validationOperationId: 'discover-contact-properties',
      operations: [
        { id: 'discover-contact-properties', method: 'GET', path: '/crm/properties/2026-03/0-1', timeoutMilliseconds: 8_000, maximumRequestBytes: 1, maximumResponseBytes: 2_097_152 },
        { id: 'discover-company-properties', method: 'GET', path: '/crm/properties/2026-03/companies', timeoutMilliseconds: 8_000, maximumRequestBytes: 1, maximumResponseBytes: 2_097_152 },
        { id: 'lookup-contact', method: 'POST', path: '/crm/objects/2026-03/contacts/search', timeoutMilliseconds: 8_000, maximumRequestBytes: 32_768, maximumResponseBytes: 262_144 },
        { id: 'create-contact', method: 'POST', path: '/crm/objects/2026-03/contacts', timeoutMilliseconds: 8_000, maximumRequestBytes: 8_192, maximumResponseBytes: 65_536 },
        { id: 'lookup-associated-company', method: 'POST', path: '/crm/objects/2026-03/companies/search', timeoutMilliseconds: 8_000, maximumRequestBytes: 32_768, maximumResponseBytes: 262_144 },
        { id: 'get-account-details', method: 'GET', path: '/account-info/2026-03/details', timeoutMilliseconds: 5_000, maximumRequestBytes: 1, maximumResponseBytes: 32_768 },
        { id: 'search-contact-notes', method: 'POST', path: '/crm/objects/2026-03/notes/search', timeoutMilliseconds: 8_000, maximumRequestBytes: 32_768, maximumResponseBytes: 262_144 },
        { id: 'search-contact-calls', method: 'POST', path: '/crm/objects/2026-03/calls/search', timeoutMilliseconds: 8_000, maximumRequestBytes: 32_768, maximumResponseBytes: 262_144 },
        { id: 'search-contact-emails', method: 'POST', path: '/crm/objects/2026-03/emails/search', timeoutMilliseconds: 8_000, maximumRequestBytes: 32_768, maximumResponseBytes: 262_144 },
        { id: 'search-contact-meetings', method: 'POST', path: '/crm/objects/2026-03/meetings/search', timeoutMilliseconds: 8_000, maximumRequestBytes: 32_768, maximumResponseBytes: 262_144 },
      ],
      recordUrlOrigins: [HUBSPOT_APP_ORIGIN, HUBSPOT_APP_EU_ORIGIN],
    },
    markDataUrl: providerMarks.hubspot,
    markSource: 'https://www.hubspot.com/',
  },
  {
    id: 'lexware',
    name: 'Lexware Office',
    category: 'business',
    description: 'Lokale Anruferkennung, Kontaktanlage und Rechnungsübersicht aus Lexware Office.',
    brandColor: null,
    capabilities: ['Kontakte lesen', 'Kontakte anlegen', 'Rechnungen lesen', 'Datensatz öffnen'],
    telephonyActions: [],
    availability: 'configuration_required',
    connection: {
      strategy: 'edge_private_app_token',
      providerKey: 'lexware',
      setupUrl: `${LEXWARE_APP_ORIGIN}/addons/public-api`,
      secretLabel: 'Lexware API-Schlüssel',
      requiredScopes: ['public-api'],
    },
    popup: {
      fieldDiscovery: false,
      recommendedFieldIds: [
        'contact.name',
        'contact.company',
        'contact.email',
        'contact.customer-number',
        'accounting.open-amount',
        'accounting.recent-vouchers',
        'contact.open-record',
      ],
    },
    desktopCallSurface: null,
    edgeRuntime: {
      credentialKind: 'bearer',
      apiOrigin: LEXWARE_API_ORIGIN,
      validationOperationId: 'validate-profile',
      operations: [
        { id: 'validate-profile', method: 'GET', path: '/v1/profile', timeoutMilliseconds: 8_000, maximumRequestBytes: 1, maximumResponseBytes: 65_536 },
        { id: 'lookup-contacts', method: 'GET', path: '/v1/contacts', timeoutMilliseconds: 10_000, maximumRequestBytes: 1, maximumResponseBytes: 5_242_880, pagination: lexwarePages },
        { id: 'create-contact', method: 'POST', path: '/v1/contacts', timeoutMilliseconds: 10_000, maximumRequestBytes: 16_384, maximumResponseBytes: 65_536 },
        {
          id: 'lookup-vouchers',
          method: 'GET',
          path: '/v1/voucherlist?voucherType=invoice,downpaymentinvoice&voucherStatus=any&archived=false&sort=voucherDate,DESC',
          allowedQueryParameters: ['contactId'],
          timeoutMilliseconds: 10_000,
          maximumRequestBytes: 1,
          maximumResponseBytes: 5_242_880,
          pagination: lexwarePages,
        },
      ],
      recordUrlOrigins: [LEXWARE_APP_ORIGIN],
    },
    markDataUrl: providerMarks.lexware,
    markSource: 'https://office.lexware.de/',
  },
  {
    id: 'microsoft-365',
    name: 'Microsoft 365 / Outlook',
    category: 'business',
    description: 'Lokale Anruferkennung und Kontaktanlage aus Outlook-Kontakten.',
    brandColor: '#0078d4',
    capabilities: ['Kontakte lesen', 'Kontakte anlegen', 'Outlook-Kontaktfelder'],
    telephonyActions: [],
    availability: 'configuration_required',
    connection: {
      strategy: 'edge_oauth2_authorization_code',
      providerKey: 'microsoft-365',
      requiredScopes: ['Contacts.ReadWrite'],
      authorizationOrigins: [MICROSOFT_SIGN_IN_ORIGIN],
    },
    popup: { fieldDiscovery: false, recommendedFieldIds: ['contact.name', 'contact.company', 'contact.email', 'contact.jobtitle'] },
    desktopCallSurface: null,
    edgeRuntime: {
      credentialKind: 'bearer',
      apiOrigin: MICROSOFT_GRAPH_ORIGIN,
      validationOperationId: 'validate-contacts',
      operations: [
        { id: 'validate-contacts', method: 'GET', path: '/v1.0/me/contacts?$select=id&$top=1', timeoutMilliseconds: 8_000, maximumRequestBytes: 1, maximumResponseBytes: 65_536 },
        {
          id: 'lookup-contacts',
          method: 'GET',
          path: `/v1.0/me/contacts?$select=${MICROSOFT_CONTACT_FIELDS}&$top=250`,
          timeoutMilliseconds: 10_000,
          maximumRequestBytes: 1,
          maximumResponseBytes: 5_242_880,
          pagination: {
            strategy: 'next-link',
            maximumPages: 40,
            maximumItems: 10_000,
            contentProperty: 'value',
            nextLinkProperty: '@odata.nextLink',
            continuationQueryParameters: ['$skiptoken', '$skip'],
            minimumDelayMilliseconds: 0,
            maximumAccumulatedResponseBytes: MAXIMUM_ACCUMULATED_RESPONSE_BYTES,
          },
        },
        { id: 'create-contact', method: 'POST', path: '/v1.0/me/contacts', timeoutMilliseconds: 10_000, maximumRequestBytes: 16_384, maximumResponseBytes: 262_144 },
      ],
      recordUrlOrigins: [],
    },
    markDataUrl: providerMarks['microsoft-365'],
    markSource: 'https://www.microsoft.com/microsoft-365',
  },
  {
    id: 'placetel-simulator',
    name: 'Placetel Simulator',
    category: 'telephony',
    description: 'Signierter Anruf-Lifecycle über das verschlüsselte Staging-Relay.',
    capabilities: ['Eingehend', 'Ausgehend', 'Statusereignisse'],
    availability: 'relay_ready',
    connection: { strategy: 'external_url', url: `${PLACETEL_API_ORIGIN}/` },
    markDataUrl: null,
    markSource: null,
  },
  {
    id: 'superchat',
    name: 'Superchat',
    category: 'business',
    description: 'Lokale Kontaktauflösung aus dem Superchat-Kontaktbuch.',
    brandColor: '#2878f0',
    capabilities: ['Kontakte lesen', 'Kontakte anlegen', 'Eigene Felder', 'Telefonnummern'],
    telephonyActions: [],
    availability: 'configuration_required',
    connection: {
      strategy: 'edge_private_app_token',
      providerKey: 'superchat',
      setupUrl: `${SUPERCHAT_APP_ORIGIN}/settings/integrations`,
      secretLabel: 'Superchat API-Schlüssel',
      requiredScopes: ['global-read-write'],
    },
    popup: { fieldDiscovery: true, recommendedFieldIds: ['contact.name', 'contact.email', 'contact.instagram'] },
    desktopCallSurface: null,
    edgeRuntime: {
      credentialKind: 'api-key-header',
      credentialHeaderName: 'X-API-KEY',
      apiOrigin: SUPERCHAT_API_ORIGIN,
      validationOperationId: 'discover-contact-attributes',
      operations: [
        { id: 'discover-contact-attributes', method: 'GET', path: '/v1.0/custom-attributes?limit=100', timeoutMilliseconds: 8_000, maximumRequestBytes: 1, maximumResponseBytes: 524_288 },
        { id: 'lookup-contact', method: 'POST', path: '/v1.0/contacts/search?limit=3', timeoutMilliseconds: 8_000, maximumRequestBytes: 8_192, maximumResponseBytes: 262_144 },
        {
          id: 'search-contacts',
          method: 'GET',
          path: '/v1.0/contacts?limit=100',
          timeoutMilliseconds: 8_000,
          maximumRequestBytes: 1,
          maximumResponseBytes: 524_288,
          pagination: {
            strategy: 'next-link',
            maximumPages: 40,
            maximumItems: 4_000,
            contentProperty: 'results',
            nextLinkContainerProperty: 'pagination',
            nextLinkProperty: 'next_url',
            continuationQueryParameters: ['after'],
            minimumDelayMilliseconds: 250,
            maximumAccumulatedResponseBytes: MAXIMUM_ACCUMULATED_RESPONSE_BYTES,
          },
        },
        { id: 'create-contact', method: 'POST', path: '/v1.0/contacts', timeoutMilliseconds: 8_000, maximumRequestBytes: 8_192, maximumResponseBytes: 65_536 },
      ],
      recordUrlOrigins: [],
    },
    markDataUrl: providerMarks.superchat,
    markSource: 'https://www.superchat.com/',
  },
  {
    id: 'webex-calling',
    name: 'Webex Calling',
    category: 'telephony',
    description: 'Webex Calling Multi Tenant mit Live-Ereignissen und Anrufsteuerung.',
    capabilities: ['Eingehend', 'Ausgehend', 'Annehmen', 'Auflegen', 'Click-to-Dial'],
    telephonyActions: ['dial'],
    availability: 'configuration_required',
    connection: { strategy: 'oauth2_authorization_code_pkce', providerKey: 'webex-calling' },
    desktopCallSurface: {
      defaultPlacement: 'above_provider_window',
      referenceWindow: { widthPx: 360, heightPx: 224, rightInsetPx: 16, bottomInsetPx: 16, gapPx: 12 },
    },
    markDataUrl: providerMarks['webex-calling'],
    markSource: 'https://www.webex.com/',
  },
];
