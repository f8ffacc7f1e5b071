import { connectorCatalog } from '@rir-cti/connector-catalog/connectorCatalog';
import { microsoft365Connector } from './adapter';

describe('Microsoft 365 manifest', () => {
  it('declares the provider and repeats the catalog entry its operations run from', () => {
    const { manifest } = microsoft365Connector;
    expect(manifest).toMatchObject({
      providerKey: 'microsoft-365',
      displayName: 'Microsoft 365 / Outlook',
      version: '1.1.0',
      capabilities: ['caller-lookup', 'contact-search', 'contact-create'],
      contactCreate: { optionalFields: ['last-name', 'company-name'] },
      credential: { strategy: 'edge-oauth2-authorization-code', requiredScopes: ['Contacts.ReadWrite'], authorizationOrigins: ['https://login.microsoftonline.com'] },
      httpPermissions: [
        {
          origin: 'https://graph.microsoft.com',
          methods: ['GET', 'POST'],
          pathPrefixes: ['/v1.0/me/contacts'],
          timeoutMilliseconds: 10_000,
          maximumResponseBytes: 5_242_880,
          redirects: 'reject',
        },
      ],
      recordUrlOrigins: [],
    });
    expect(manifest.operations).toEqual(connectorCatalog.find((entry) => entry.id === 'microsoft-365')?.edgeRuntime?.operations);
    expect(manifest.operations.map((operation) => operation.id)).toEqual(['validate-contacts', 'lookup-contacts', 'create-contact']);
  });
});
