import { z } from 'zod/mini';

// Contracts of the configuration service's connector desired state: which connectors the
// organisation has activated, with a revision for optimistic updates. Every object refuses unknown keys.

const specVersion = z.literal('1.0');
const revision = z.int().check(z.minimum(0), z.maximum(Number.MAX_SAFE_INTEGER));

export const MAXIMUM_BUSINESS_CONNECTOR_KEYS = 100;
export const CONNECTORS_MANAGE_PERMISSION = 'connectors_manage';

export const ConnectorKeySchema = z.string().check(z.regex(/^[a-z][a-z0-9-]{1,79}$/u));

const businessConnectorKeys = z
  .array(ConnectorKeySchema)
  .check(
    z.maxLength(MAXIMUM_BUSINESS_CONNECTOR_KEYS),
    z.refine((keys) => new Set(keys).size === keys.length, { message: 'Connector keys must be unique' }),
  );

export const ConnectorDesiredStateSchema = z.strictObject({
  revision,
  telephonyConnectorKey: z.nullable(ConnectorKeySchema),
  businessConnectorKeys,
  updatedAt: z.nullable(z.iso.datetime({ offset: true })),
});
export type ConnectorDesiredState = z.infer<typeof ConnectorDesiredStateSchema>;

export const ConnectorDesiredStateResponseSchema = z.strictObject({
  specVersion,
  permissions: z.array(z.literal(CONNECTORS_MANAGE_PERMISSION)).check(z.maxLength(1)),
  state: ConnectorDesiredStateSchema,
});
export type ConnectorDesiredStateResponse = z.infer<typeof ConnectorDesiredStateResponseSchema>;

export const UpdateConnectorDesiredStateRequestSchema = z.strictObject({
  expectedRevision: revision,
  telephonyConnectorKey: z.nullable(ConnectorKeySchema),
  businessConnectorKeys,
});
export type UpdateConnectorDesiredStateRequest = z.infer<typeof UpdateConnectorDesiredStateRequestSchema>;
