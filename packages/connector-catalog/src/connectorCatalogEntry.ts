import { z } from 'zod/mini';
import { ProviderKeySchema } from '@rir-cti/contracts/relay';
import { AbsoluteUrlSchema, integerBetween, ScopeSchema, StableIdentifierSchema, trimmedText } from '@rir-cti/connector-sdk/names';
import { BusinessConnectorOperationSchema } from '@rir-cti/connector-sdk/operations';

// One provider the user can see. Strict throughout: a key not listed makes the entry invalid.
// Absent optional records read as null and absent lists as empty.

const MAXIMUM_FILE_BYTES = 10_485_760;
const MAXIMUM_ROWS = 100_000;
const MAXIMUM_COLUMNS = 250;

const fileLimits = {
  maximumFileBytes: integerBetween(1, MAXIMUM_FILE_BYTES),
  maximumRows: integerBetween(1, MAXIMUM_ROWS),
  maximumColumns: integerBetween(1, MAXIMUM_COLUMNS),
};

const requiredScopes = z.array(ScopeSchema).check(z.minLength(1));

export const ConnectionSchema = z.discriminatedUnion('strategy', [
  z.strictObject({ strategy: z.literal('external_url'), url: AbsoluteUrlSchema }),
  z.strictObject({ strategy: z.literal('oauth2_authorization_code_pkce'), providerKey: ProviderKeySchema }),
  z.strictObject({
    strategy: z.literal('edge_private_app_token'),
    providerKey: ProviderKeySchema,
    // The provider page where the user creates the key.
    setupUrl: AbsoluteUrlSchema,
    secretLabel: trimmedText(80),
    requiredScopes,
  }),
  z.strictObject({
    strategy: z.literal('edge_oauth2_authorization_code'),
    providerKey: ProviderKeySchema,
    requiredScopes,
    authorizationOrigins: z.array(AbsoluteUrlSchema).check(z.minLength(1), z.maxLength(8)),
  }),
  z.strictObject({
    strategy: z.literal('edge_local_tabular_file'),
    providerKey: ProviderKeySchema,
    acceptedFileExtensions: z.tuple([z.literal('csv')]),
    ...fileLimits,
  }),
]);
export type ConnectorConnection = z.output<typeof ConnectionSchema>;

const operations = z.array(BusinessConnectorOperationSchema).check(z.minLength(1), z.maxLength(32));
const recordUrlOrigins = z.array(AbsoluteUrlSchema).check(z.maxLength(8));

const bearerFields = {
  apiOrigin: AbsoluteUrlSchema,
  validationOperationId: StableIdentifierSchema,
  operations,
  recordUrlOrigins,
};

export const EdgeRuntimeSchema = z.discriminatedUnion('credentialKind', [
  z.strictObject({ credentialKind: z.literal('bearer'), ...bearerFields }),
  z.strictObject({
    credentialKind: z.literal('api-key-header'),
    ...bearerFields,
    credentialHeaderName: z.string().check(z.maxLength(80), z.regex(/^X-[A-Z0-9]+(?:-[A-Z0-9]+)*$/u)),
  }),
  z.strictObject({
    credentialKind: z.literal('local-tabular-file'),
    validationOperationId: StableIdentifierSchema,
    operations,
    recordUrlOrigins: z.tuple([]),
    ...fileLimits,
  }),
]);
export type ConnectorEdgeRuntime = z.output<typeof EdgeRuntimeSchema>;

export const PopupDefaultsSchema = z.strictObject({
  // The provider's pop-up fields are discovered from the provider's data.
  fieldDiscovery: z.boolean(),
  recommendedFieldIds: z.array(StableIdentifierSchema).check(z.maxLength(32)),
});

// The telephony provider's own call window, above which the pop-up window is placed.
export const DesktopCallSurfaceSchema = z.strictObject({
  defaultPlacement: z.literal('above_provider_window'),
  referenceWindow: z.strictObject({
    widthPx: integerBetween(160, 960),
    heightPx: integerBetween(80, 720),
    rightInsetPx: integerBetween(0, 240),
    bottomInsetPx: integerBetween(0, 240),
    gapPx: integerBetween(0, 80),
  }),
});
export type DesktopCallSurface = z.output<typeof DesktopCallSurfaceSchema>;

export const MAXIMUM_MARK_DATA_URL_LENGTH = 524_288;

export const MarkDataUrlSchema = z
  .string()
  .check(z.maxLength(MAXIMUM_MARK_DATA_URL_LENGTH), z.regex(/^data:image\/(?:jpeg|png|webp);base64,[A-Za-z0-9+/]*={0,2}$/u));

export const CATALOG_ISSUES = {
  telephonyActionsNeedTelephony: 'Telephony actions require a telephony connector',
} as const;

export const ConnectorCatalogEntrySchema = z
  .strictObject({
    id: ProviderKeySchema,
    name: trimmedText(80),
    category: z.enum(['telephony', 'business']),
    description: trimmedText(320),
    brandColor: z._default(z.nullable(z.string().check(z.regex(/^#[0-9a-f]{6}$/u))), null),
    // Display copy, not identifiers.
    capabilities: z.array(trimmedText(80)).check(z.minLength(1)),
    telephonyActions: z._default(z.array(z.literal('dial')).check(z.maxLength(1)), []),
    availability: z.enum(['relay_ready', 'edge_pending', 'external_pending', 'configuration_required']),
    connection: ConnectionSchema,
    popup: z._default(z.nullable(PopupDefaultsSchema), null),
    desktopCallSurface: z._default(z.nullable(DesktopCallSurfaceSchema), null),
    edgeRuntime: z._default(z.nullable(EdgeRuntimeSchema), null),
    markDataUrl: z.nullable(MarkDataUrlSchema),
    // The public page the mark belongs to.
    markSource: z.nullable(AbsoluteUrlSchema),
  })
  .check(
    z.superRefine((entry, context) => {
      if (entry.telephonyActions.length > 0 && entry.category !== 'telephony') {
        context.issues.push({
          code: 'custom',
          message: CATALOG_ISSUES.telephonyActionsNeedTelephony,
          path: ['telephonyActions'],
          input: entry.telephonyActions,
        });
      }
    }),
  );
export type ConnectorCatalogEntryInput = z.input<typeof ConnectorCatalogEntrySchema>;
export type ConnectorCatalogEntry = z.output<typeof ConnectorCatalogEntrySchema>;
