import { z } from 'zod/mini';
import { UuidSchema } from './identity';

// Contracts of the configuration service's pop-up configurations: named layout definitions of an
// organisation or a user, the user's selection among them and the organisation's default. Every
// object refuses unknown keys. A definition carries field ids, order, visibility and a coarse
// presentation only; labels, pixel sizes and caller data never leave the device.

const specVersion = z.literal('1.0');
const dateTime = z.iso.datetime({ offset: true });
const naturalNumber = z.int().check(z.minimum(0), z.maximum(Number.MAX_SAFE_INTEGER));
const positiveNumber = z.int().check(z.minimum(1), z.maximum(Number.MAX_SAFE_INTEGER));

export const MAXIMUM_DEFINITION_WIDGETS = 100;
export const MAXIMUM_LISTED_CONFIGURATIONS = 500;
export const MAXIMUM_CONFIGURATION_NAME_LENGTH = 120;

// The capabilities this client writes: the product's own call fields and connector fields.
export const CALL_SIGNAL_CAPABILITY = 'call.signal';
export const BUSINESS_WIDGET_CAPABILITY = 'business.popup-widget';

export const PopupStableKeySchema = z.string().check(z.maxLength(100), z.regex(/^[a-z0-9][a-z0-9._-]*$/u));

export const PopupConfigurationIdSchema = UuidSchema;

export const PopupWidgetDefinitionPresentationSchema = z.enum(['contact', 'context', 'action']);
export type PopupWidgetDefinitionPresentation = z.infer<typeof PopupWidgetDefinitionPresentationSchema>;

export const PopupWidgetDefinitionSchema = z.strictObject({
  widgetId: PopupStableKeySchema,
  capabilityId: PopupStableKeySchema,
  fieldKey: z.optional(PopupStableKeySchema),
  labelKey: z.optional(PopupStableKeySchema),
  order: z.int().check(z.minimum(0), z.maximum(999)),
  visible: z.boolean(),
  presentation: PopupWidgetDefinitionPresentationSchema,
});
export type PopupWidgetDefinition = z.infer<typeof PopupWidgetDefinitionSchema>;

const unique = <T>(pick: (widget: PopupWidgetDefinition) => T) => (widgets: readonly PopupWidgetDefinition[]) =>
  new Set(widgets.map(pick)).size === widgets.length;

export const PopupLogicalSizeSchema = z.enum(['small', 'standard', 'large']);
export type PopupLogicalSize = z.infer<typeof PopupLogicalSizeSchema>;

export const PopupLayoutDefinitionSchema = z.strictObject({
  schemaVersion: z.literal('1.0'),
  logicalSize: PopupLogicalSizeSchema,
  density: z.enum(['compact', 'comfortable']),
  widgets: z
    .array(PopupWidgetDefinitionSchema)
    .check(
      z.minLength(1),
      z.maxLength(MAXIMUM_DEFINITION_WIDGETS),
      z.refine(unique((widget) => widget.widgetId), { message: 'widgetId values must be unique' }),
      z.refine(unique((widget) => widget.order), { message: 'order values must be unique' }),
    ),
});
export type PopupLayoutDefinition = z.infer<typeof PopupLayoutDefinitionSchema>;

export const PopupConfigurationScopeSchema = z.enum(['personal', 'organization']);
export type PopupConfigurationScope = z.infer<typeof PopupConfigurationScopeSchema>;

export const PopupConfigurationNameSchema = z.string().check(z.trim(), z.minLength(1), z.maxLength(MAXIMUM_CONFIGURATION_NAME_LENGTH));

const configurationFields = {
  id: PopupConfigurationIdSchema,
  scope: PopupConfigurationScopeSchema,
  name: PopupConfigurationNameSchema,
  revision: positiveNumber,
  archivedAt: z.nullable(dateTime),
  createdAt: dateTime,
  updatedAt: dateTime,
};

export const PopupConfigurationSchema = z.strictObject({ ...configurationFields, definition: PopupLayoutDefinitionSchema });
export type PopupConfiguration = z.infer<typeof PopupConfigurationSchema>;

export const PopupConfigurationSummarySchema = z.strictObject(configurationFields);
export type PopupConfigurationSummary = z.infer<typeof PopupConfigurationSummarySchema>;

export const PopupEffectiveSourceSchema = z.enum(['personal', 'organization', 'product_default']);
export type PopupEffectiveSource = z.infer<typeof PopupEffectiveSourceSchema>;

// Answers.

export const PopupEffectiveConfigurationResponseSchema = z.strictObject({
  specVersion,
  source: PopupEffectiveSourceSchema,
  preferenceRevision: naturalNumber,
  configuration: z.nullable(PopupConfigurationSchema),
  definition: PopupLayoutDefinitionSchema,
});
export type PopupEffectiveConfigurationResponse = z.infer<typeof PopupEffectiveConfigurationResponseSchema>;

export const PopupConfigurationPermissionSchema = z.literal('templates_manage');

export const PopupConfigurationListResponseSchema = z.strictObject({
  specVersion,
  permissions: z.array(PopupConfigurationPermissionSchema).check(z.maxLength(1)),
  preferenceRevision: naturalNumber,
  organizationPreferenceRevision: naturalNumber,
  selectedPersonalConfigurationId: z.nullable(PopupConfigurationIdSchema),
  organizationDefaultConfigurationId: z.nullable(PopupConfigurationIdSchema),
  configurations: z.array(PopupConfigurationSummarySchema).check(z.maxLength(MAXIMUM_LISTED_CONFIGURATIONS)),
});
export type PopupConfigurationListResponse = z.infer<typeof PopupConfigurationListResponseSchema>;

export const PopupConfigurationDetailsResponseSchema = z.strictObject({ specVersion, configuration: PopupConfigurationSchema });
export type PopupConfigurationDetailsResponse = z.infer<typeof PopupConfigurationDetailsResponseSchema>;

export const PopupPreferenceResponseSchema = z.strictObject({
  specVersion,
  preferenceRevision: positiveNumber,
  configurationId: z.nullable(PopupConfigurationIdSchema),
});
export type PopupPreferenceResponse = z.infer<typeof PopupPreferenceResponseSchema>;

export const PopupPersonalConfigurationSelectionResponseSchema = z.strictObject({
  specVersion,
  preferenceRevision: positiveNumber,
  configuration: PopupConfigurationSchema,
});
export type PopupPersonalConfigurationSelectionResponse = z.infer<typeof PopupPersonalConfigurationSelectionResponseSchema>;

// Records of the contract that the desktop client neither sends nor reads.
export const PopupConfigurationExportResponseSchema = z.strictObject({
  specVersion,
  exportedAt: dateTime,
  configurations: z.array(PopupConfigurationSchema).check(z.maxLength(MAXIMUM_LISTED_CONFIGURATIONS)),
});
export const CreatePopupConfigurationRequestSchema = z.strictObject({
  name: PopupConfigurationNameSchema,
  definition: PopupLayoutDefinitionSchema,
});
export const PopupRevisionCommandSchema = z.strictObject({ expectedRevision: positiveNumber });

// Requests.

export const CreateAndSelectPopupConfigurationRequestSchema = z.strictObject({
  name: PopupConfigurationNameSchema,
  definition: PopupLayoutDefinitionSchema,
  expectedPreferenceRevision: naturalNumber,
});
export type CreateAndSelectPopupConfigurationRequest = z.infer<typeof CreateAndSelectPopupConfigurationRequestSchema>;

export const UpdatePopupConfigurationRequestSchema = z.strictObject({
  expectedRevision: positiveNumber,
  name: PopupConfigurationNameSchema,
  definition: PopupLayoutDefinitionSchema,
});
export type UpdatePopupConfigurationRequest = z.infer<typeof UpdatePopupConfigurationRequestSchema>;

export const PopupPreferenceCommandSchema = z.strictObject({ expectedPreferenceRevision: naturalNumber });
export type PopupPreferenceCommand = z.infer<typeof PopupPreferenceCommandSchema>;
