import { connectorCatalog } from '@rir-cti/connector-catalog/connectorCatalog';
import { hubspotConnector } from './adapter';

describe('HubSpot manifest', () => {
  it('declares the provider as its adapter offers it', () => {
    const { manifest } = hubspotConnector;
    expect(manifest).toMatchObject({
      providerKey: 'hubspot',
      displayName: 'HubSpot',
      version: '1.6.0',
      category: 'business',
      executionTargets: ['edge-runtime'],
      capabilities: ['caller-lookup', 'contact-search', 'contact-create', 'contact-property-discovery', 'company-property-discovery', 'associated-company-lookup', 'record-open'],
      contactCreate: { optionalFields: ['last-name', 'company-name'] },
      credential: {
        strategy: 'edge-oauth2-authorization-code',
        requiredScopes: ['oauth', 'crm.objects.contacts.read', 'crm.objects.contacts.write', 'crm.schemas.contacts.read', 'crm.objects.companies.read', 'crm.schemas.companies.read'],
        authorizationOrigins: ['https://app.hubspot.com'],
      },
      recordUrlOrigins: ['https://app.hubspot.com', 'https://app-eu1.hubspot.com'],
    });
    expect(manifest.httpPermissions).toEqual([
      {
        origin: 'https://api.hubapi.com',
        methods: ['GET', 'POST'],
        pathPrefixes: manifest.operations.map((operation) => operation.path),
        timeoutMilliseconds: 8_000,
        maximumResponseBytes: 2_097_152,
        redirects: 'reject',
      },
    ]);
  });

  it('repeats the operations of the catalog entry, which the native side runs', () => {
    const entry = connectorCatalog.find((candidate) => candidate.id === 'hubspot');
    expect(hubspotConnector.manifest.operations).toEqual(entry?.edgeRuntime?.operations);
    expect(hubspotConnector.manifest.operations.map((operation) => operation.id)).toEqual([
      'discover-contact-properties',
      'discover-company-properties',
      'lookup-contact',
      'create-contact',
      'lookup-associated-company',
      'get-account-details',
      'search-contact-notes',
      'search-contact-calls',
      'search-contact-emails',
      'search-contact-meetings',
    ]);
  });
});
