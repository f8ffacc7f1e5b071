import { z } from 'zod/mini';
import { defineBusinessConnector, type BusinessConnectorAdapterDefinition } from './adapter';
import { BusinessConnectorManifestSchema, MANIFEST_ISSUES } from './manifest';
import { BusinessWidgetDefinitionSchema } from './widgets';

const remoteManifest = {
  providerKey: 'example-crm',
  displayName: ' Example CRM ',
  version: '1.2.3',
  category: 'business',
  executionTargets: ['edge-runtime'],
  capabilities: ['caller-lookup', 'contact-create'],
  contactCreate: { optionalFields: ['last-name', 'company-name'] },
  credential: {
    strategy: 'edge-oauth2-authorization-code',
    requiredScopes: ['contacts.read'],
    authorizationOrigins: ['https://login.example.test'],
  },
  httpPermissions: [
    {
      origin: 'https://api.example.test',
      methods: ['GET', 'POST'],
      pathPrefixes: ['/v1/'],
      timeoutMilliseconds: 8_000,
      maximumResponseBytes: 262_144,
      redirects: 'reject',
    },
  ],
  operations: [{ id: 'lookup-contact', method: 'POST', path: '/v1/search', timeoutMilliseconds: 8_000, maximumRequestBytes: 4_096, maximumResponseBytes: 262_144 }],
  recordUrlOrigins: ['https://app.example.test'],
};

const localManifest = {
  ...remoteManifest,
  providerKey: 'sheet',
  capabilities: ['caller-lookup'],
  contactCreate: undefined,
  credential: { strategy: 'edge-local-tabular-file', acceptedFileExtensions: ['csv'], maximumFileBytes: 1_024, maximumRows: 10, maximumColumns: 5 },
  httpPermissions: [],
  recordUrlOrigins: [],
};

const widget = {
  id: 'contact.name',
  label: 'Name',
  description: 'Der Name des Kontakts',
  presentation: 'person',
  popularity: 1_000,
  defaultEnabled: true,
  value: { kind: 'combined-properties', propertyNames: ['firstname', 'lastname'], separator: ' ' },
};

function issues(value: unknown) {
  const parsed = BusinessConnectorManifestSchema.safeParse(value);
  return parsed.success ? [] : parsed.error.issues.map((issue) => ({ path: issue.path.join('.'), message: issue.message }));
}

describe('business connector manifest', () => {
  it('reads a remote and a local manifest, trimmed and with defaults', () => {
    expect(z.parse(BusinessConnectorManifestSchema, remoteManifest).displayName).toBe('Example CRM');
    expect(z.parse(BusinessConnectorManifestSchema, localManifest).credential).toMatchObject({ requiredScopes: [] });
  });

  it.each([
    ['contact-create without the field declaration', { ...remoteManifest, contactCreate: undefined }, 'contactCreate', MANIFEST_ISSUES.contactCreatePair],
    ['a field declaration without contact-create', { ...remoteManifest, capabilities: ['caller-lookup'] }, 'contactCreate', MANIFEST_ISSUES.contactCreatePair],
    ['a remote connector without HTTP permission', { ...remoteManifest, httpPermissions: [] }, 'httpPermissions', MANIFEST_ISSUES.remoteWithoutPermission],
    ['a local connector with an HTTP permission', { ...localManifest, contactCreate: undefined, httpPermissions: remoteManifest.httpPermissions }, 'httpPermissions', MANIFEST_ISSUES.localWithPermissions],
  ])('refuses %s', (_case, manifest, path, message) => {
    expect(issues(manifest)).toContainEqual({ path, message });
  });

  it.each([
    ['an upper-case provider key', { providerKey: 'Example' }],
    ['a two-part version', { version: '1.2' }],
    ['a second execution target', { executionTargets: ['edge-runtime', 'cloud'] }],
    ['no capability', { capabilities: [] }],
    ['nine record origins', { recordUrlOrigins: Array.from({ length: 9 }, (_, index) => `https://r${index}.example.test`) }],
    ['a relative record origin', { recordUrlOrigins: ['app.example.test'] }],
    ['a redirect that is followed', { httpPermissions: [{ ...remoteManifest.httpPermissions[0], redirects: 'follow' }] }],
    ['an unknown key', { homepage: 'https://example.test' }],
    ['OAuth without scopes', { credential: { ...remoteManifest.credential, requiredScopes: [] } }],
    ['a repeated optional field', { contactCreate: { optionalFields: ['last-name', 'last-name'] } }],
  ])('refuses %s', (_case, change) => {
    expect(issues({ ...remoteManifest, ...change })).not.toEqual([]);
  });
});

describe('widget definitions', () => {
  it.each([
    ['a label of blanks', { label: '   ' }],
    ['an id with a doubled separator', { id: 'contact..name' }],
    ['a popularity above 1,000', { popularity: 1_001 }],
    ['one combined property', { value: { kind: 'combined-properties', propertyNames: ['firstname'], separator: ' ' } }],
    ['a record link with a property', { value: { kind: 'record-link', propertyName: 'url' } }],
    ['an unknown presentation', { presentation: 'html' }],
  ])('refuses %s', (_case, change) => {
    expect(BusinessWidgetDefinitionSchema.safeParse({ ...widget, ...change }).success).toBe(false);
  });
});

describe('defineBusinessConnector', () => {
  const adapter = (manifest: unknown, recommendedWidgets: unknown[]): BusinessConnectorAdapterDefinition =>
    ({
      manifest,
      recommendedWidgets,
      discoverWidgets: () => [],
      createCallerLookup: () => [],
      mapCallerLookup: () => ({ status: 'not-found', widgets: [] }),
    }) as unknown as BusinessConnectorAdapterDefinition;

  it('hands back the checked, frozen manifest and widgets', () => {
    const defined = defineBusinessConnector(adapter(remoteManifest, [widget]));
    expect(defined.manifest.displayName).toBe('Example CRM');
    expect(Object.isFrozen(defined.manifest.operations[0])).toBe(true);
    expect(Object.isFrozen(defined.recommendedWidgets)).toBe(true);
  });

  it('throws for a broken manifest or recommended widget, and for two widgets with one id', () => {
    expect(() => defineBusinessConnector(adapter({ ...remoteManifest, version: 'one' }, []))).toThrow(z.core.$ZodError);
    expect(() => defineBusinessConnector(adapter(remoteManifest, [{ ...widget, popularity: -1 }]))).toThrow(z.core.$ZodError);
    expect(() => defineBusinessConnector(adapter(remoteManifest, [widget, widget]))).toThrow(z.core.$ZodError);
  });
});
