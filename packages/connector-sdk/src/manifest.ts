import { z } from 'zod/mini';
import { ProviderKeySchema } from '@rir-cti/contracts/relay';
import { BusinessContactCreateOptionalFieldSchema } from './contacts';
import { AbsoluteUrlSchema, hasDistinctValues, integerBetween, ScopeSchema, trimmedText } from './names';
import { BusinessConnectorOperationSchema } from './operations';

// What an adapter declares about its provider. Credential strategies are spelt with hyphens here;
// the catalogs spell the same strategies with underscores.

export const BusinessCapabilitySchema = z.enum([
  'caller-lookup',
  'contact-search',
  'contact-create',
  'local-dataset-import',
  'contact-property-discovery',
  'company-property-discovery',
  'associated-company-lookup',
  'record-open',
  'call-documentation',
]);
export type BusinessCapability = z.output<typeof BusinessCapabilitySchema>;

export const LOCAL_TABULAR_FILE_STRATEGY = 'edge-local-tabular-file';

export const BusinessCredentialStrategySchema = z.discriminatedUnion('strategy', [
  z.strictObject({
    strategy: z.literal(LOCAL_TABULAR_FILE_STRATEGY),
    requiredScopes: z._default(z.tuple([]), []),
    acceptedFileExtensions: z.tuple([z.literal('csv')]),
    maximumFileBytes: integerBetween(1, 10_485_760),
    maximumRows: integerBetween(1, 100_000),
    maximumColumns: integerBetween(1, 250),
  }),
  z.strictObject({
    strategy: z.literal('edge-private-app-token'),
    setupUrl: AbsoluteUrlSchema,
    requiredScopes: z.array(ScopeSchema).check(z.minLength(1)),
    secretLabel: trimmedText(80),
  }),
  z.strictObject({
    strategy: z.literal('edge-oauth2-authorization-code'),
    requiredScopes: z.array(ScopeSchema).check(z.minLength(1)),
    authorizationOrigins: z.array(AbsoluteUrlSchema).check(z.minLength(1), z.maxLength(8)),
  }),
]);
export type BusinessCredentialStrategy = z.output<typeof BusinessCredentialStrategySchema>;

// What a remote adapter's operations touch; the native side enforces only its own catalog.
export const ProviderHttpPermissionSchema = z.strictObject({
  origin: AbsoluteUrlSchema,
  methods: z.array(z.enum(['GET', 'POST', 'DELETE'])).check(z.minLength(1)),
  pathPrefixes: z.array(z.string().check(z.maxLength(240), z.startsWith('/'))).check(z.minLength(1)),
  timeoutMilliseconds: integerBetween(1, 30_000),
  maximumResponseBytes: integerBetween(1, 5_242_880),
  redirects: z.literal('reject'),
});

export const MANIFEST_ISSUES = {
  contactCreatePair: 'Contact-create capability and field declaration must be present together',
  localWithPermissions: 'Local tabular connectors cannot declare HTTP permissions',
  remoteWithoutPermission: 'Remote business connectors require an HTTP permission',
} as const;

export const BusinessConnectorManifestSchema = z
  .strictObject({
    providerKey: ProviderKeySchema,
    displayName: trimmedText(80),
    version: z.string().check(z.regex(/^\d+\.\d+\.\d+$/u)),
    category: z.literal('business'),
    executionTargets: z.tuple([z.literal('edge-runtime')]),
    capabilities: z.array(BusinessCapabilitySchema).check(z.minLength(1)),
    contactCreate: z.optional(
      z.strictObject({
        optionalFields: z.array(BusinessContactCreateOptionalFieldSchema).check(z.maxLength(2), z.refine(hasDistinctValues)),
      }),
    ),
    credential: BusinessCredentialStrategySchema,
    httpPermissions: z.array(ProviderHttpPermissionSchema),
    operations: z.array(BusinessConnectorOperationSchema).check(z.minLength(1)),
    recordUrlOrigins: z.array(AbsoluteUrlSchema).check(z.maxLength(8)),
  })
  .check(
    z.superRefine((manifest, context) => {
      if (manifest.capabilities.includes('contact-create') !== (manifest.contactCreate !== undefined)) {
        context.issues.push({ code: 'custom', message: MANIFEST_ISSUES.contactCreatePair, path: ['contactCreate'], input: manifest.contactCreate });
      }
      const local = manifest.credential.strategy === LOCAL_TABULAR_FILE_STRATEGY;
      if (local && manifest.httpPermissions.length > 0) {
        context.issues.push({ code: 'custom', message: MANIFEST_ISSUES.localWithPermissions, path: ['httpPermissions'], input: manifest.httpPermissions });
      }
      if (!local && manifest.httpPermissions.length === 0) {
        context.issues.push({ code: 'custom', message: MANIFEST_ISSUES.remoteWithoutPermission, path: ['httpPermissions'], input: manifest.httpPermissions });
      }
    }),
  );
export type BusinessConnectorManifestInput = z.input<typeof BusinessConnectorManifestSchema>;
export type BusinessConnectorManifest = z.output<typeof BusinessConnectorManifestSchema>;
