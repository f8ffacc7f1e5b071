import { connectorCatalog } from '@rir-cti/connector-catalog/connectorCatalog';
import { superchatConnector } from './adapter';
import { superchatRecommendedWidgets } from './widgets';

describe('Superchat manifest and widgets', () => {
  it('declares the provider and repeats the catalog entry its operations run from', () => {
    const { manifest } = superchatConnector;
    expect(manifest).toMatchObject({
      providerKey: 'superchat',
      displayName: 'Superchat',
      version: '1.3.0',
      capabilities: ['caller-lookup', 'contact-search', 'contact-create', 'contact-property-discovery'],
      contactCreate: { optionalFields: ['last-name'] },
      credential: { strategy: 'edge-private-app-token', setupUrl: 'https://app.superchat.com/settings/integrations', requiredScopes: ['global-read-write'], secretLabel: 'Superchat API-Schlüssel' },
      httpPermissions: [
        {
          origin: 'https://api.superchat.com',
          methods: ['GET', 'POST'],
          pathPrefixes: ['/v1.0/custom-attributes', '/v1.0/contacts/search', '/v1.0/contacts'],
          timeoutMilliseconds: 8_000,
          maximumResponseBytes: 524_288,
          redirects: 'reject',
        },
      ],
      recordUrlOrigins: [],
    });
    expect(manifest.operations).toEqual(connectorCatalog.find((entry) => entry.id === 'superchat')?.edgeRuntime?.operations);
  });

  it('curates six fields in the contact section', () => {
    expect(superchatRecommendedWidgets.map((widget) => [widget.id, widget.label, widget.defaultEnabled, widget.catalogSection?.label])).toEqual([
      ['contact.name', 'Name', true, 'Kontaktfelder'],
      ['contact.email', 'E-Mail', true, 'Kontaktfelder'],
      ['contact.instagram', 'Instagram', true, 'Kontaktfelder'],
      ['contact.gender', 'Geschlecht', false, 'Kontaktfelder'],
      ['contact.updated-at', 'Aktualisiert', false, 'Kontaktfelder'],
      ['contact.phone', 'Telefon', false, 'Kontaktfelder'],
    ]);
  });
});
