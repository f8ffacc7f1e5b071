import { connectorCatalog } from '@rir-cti/connector-catalog/connectorCatalog';
import { lexwareConnector } from './adapter';
import { lexwareRecommendedWidgets } from './widgets';

describe('Lexware manifest and widgets', () => {
  it('declares the provider and repeats the catalog entry its operations run from', () => {
    const { manifest } = lexwareConnector;
    expect(manifest).toMatchObject({
      providerKey: 'lexware',
      displayName: 'Lexware Office',
      version: '1.2.0',
      capabilities: ['caller-lookup', 'contact-search', 'contact-create', 'record-open'],
      contactCreate: { optionalFields: ['last-name', 'company-name'] },
      credential: { strategy: 'edge-private-app-token', setupUrl: 'https://app.lexware.de/addons/public-api', requiredScopes: ['public-api'], secretLabel: 'Lexware API-Schlüssel' },
      httpPermissions: [
        {
          origin: 'https://api.lexware.io',
          methods: ['GET', 'POST'],
          pathPrefixes: ['/v1/profile', '/v1/contacts', '/v1/voucherlist'],
          timeoutMilliseconds: 10_000,
          maximumResponseBytes: 5_242_880,
          redirects: 'reject',
        },
      ],
      recordUrlOrigins: ['https://app.lexware.de'],
    });
    expect(manifest.operations).toEqual(connectorCatalog.find((entry) => entry.id === 'lexware')?.edgeRuntime?.operations);
    expect(manifest.operations.find((operation) => operation.id === 'lookup-vouchers')?.allowedQueryParameters).toEqual(['contactId']);
  });

  it('offers its twelve fixed fields in two sections, whatever discovery payload comes', () => {
    expect(lexwareRecommendedWidgets.map((widget) => [widget.id, widget.catalogSection?.label, widget.defaultEnabled])).toEqual([
      ['contact.name', 'Kontaktfelder', true],
      ['contact.company', 'Kontaktfelder', true],
      ['contact.contact-person', 'Kontaktfelder', false],
      ['contact.email', 'Kontaktfelder', true],
      ['contact.customer-number', 'Kontaktfelder', true],
      ['accounting.open-amount', 'Buchhaltung', true],
      ['accounting.recent-vouchers', 'Buchhaltung', true],
      ['contact.city', 'Kontaktfelder', false],
      ['contact.vendor-number', 'Kontaktfelder', false],
      ['contact.roles', 'Kontaktfelder', false],
      ['contact.note', 'Kontaktfelder', false],
      ['contact.open-record', 'Kontaktfelder', true],
    ]);
    expect(lexwareConnector.discoverWidgets({ operations: [] })).toBe(lexwareRecommendedWidgets);
  });
});
