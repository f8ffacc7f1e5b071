import { z } from 'zod/mini';
import { CodedError, errorCode } from '@rir-cti/contracts/failureCode';
import { UuidSchema } from '@rir-cti/contracts/identity';
import type { JsonValue } from '@rir-cti/connector-sdk/plans';
import { BusinessConnectorCode } from './errors';
import {
  LocalTabularImportResultSchema,
  LocalTabularInspectionSchema,
  type LocalTabularImportInput,
  type LocalTabularImportResult,
  type LocalTabularInspection,
} from './localTabular';

// The business connector runtime's way to the native connector commands. Every reply is checked
// strictly before it is used, except the operation answers, which the adapters read.

const NativeProviderKeySchema = z.string().check(z.minLength(1), z.maxLength(80));

export const BusinessConnectorStatusSchema = z.strictObject({
  providerKey: NativeProviderKeySchema,
  connected: z.boolean(),
});
export type BusinessConnectorStatus = z.output<typeof BusinessConnectorStatusSchema>;

export const BusinessConnectorHydrationSchema = z.strictObject({
  providerKey: NativeProviderKeySchema,
  connected: z.boolean(),
  refreshRequired: z.boolean(),
  reauthorizationRequired: z.boolean(),
  discoveryPayload: z.json(),
});
export type BusinessConnectorHydration = z.output<typeof BusinessConnectorHydrationSchema>;

export type BusinessConnectorNativePort = {
  captureAccountScope(): Promise<string>;
  hydrate(providerKey: string): Promise<BusinessConnectorHydration>;
  status(providerKey: string): Promise<BusinessConnectorStatus>;
  connect(providerKey: string, secret: string): Promise<BusinessConnectorStatus>;
  persistCredential?(providerKey: string): Promise<BusinessConnectorStatus>;
  disconnect(providerKey: string): Promise<BusinessConnectorStatus>;
  // Without a scope the current one is fetched first, so every call carries one.
  execute(
    providerKey: string,
    operationId: string,
    body?: JsonValue,
    query?: Readonly<Record<string, string>>,
    expectedAccountScope?: string,
  ): Promise<unknown>;
  openRecord(providerKey: string, url: string): Promise<void>;
  inspectLocalFile?(providerKey: string, fileName: string, contents: string): Promise<LocalTabularInspection>;
  importLocalFile?(input: LocalTabularImportInput): Promise<LocalTabularImportResult>;
};

// The two things the port needs of the shell client.
export type BusinessConnectorShell = {
  isInsideDesktopShell(): boolean;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
};

// A refusal of the command carries its code; the bridge's own free text stays as it came.
function nativeFailure(reason: unknown): unknown {
  const code = errorCode(reason);
  return code === null ? reason : new CodedError(code);
}

export function createBusinessConnectorNativePort(shell: BusinessConnectorShell): Required<BusinessConnectorNativePort> {
  const call = async (command: string, args: Record<string, unknown>): Promise<unknown> => {
    if (!shell.isInsideDesktopShell()) throw new CodedError(BusinessConnectorCode.edgeRuntimeUnavailable);
    try {
      return await shell.invoke(command, args);
    } catch (reason) {
      throw nativeFailure(reason);
    }
  };
  const status = async (command: string, providerKey: string, extra: Record<string, unknown> = {}) =>
    z.parse(BusinessConnectorStatusSchema, await call(command, { providerKey, ...extra }));

  const captureAccountScope = async () => z.parse(UuidSchema, await call('get_business_operation_scope', {}));

  return {
    captureAccountScope,
    hydrate: async (providerKey) => z.parse(BusinessConnectorHydrationSchema, await call('hydrate_business_connector', { providerKey })),
    status: (providerKey) => status('business_connector_status', providerKey),
    connect: (providerKey, secret) => status('connect_business_connector', providerKey, { secret }),
    persistCredential: (providerKey) => status('persist_business_connector_credential', providerKey),
    disconnect: (providerKey) => status('disconnect_business_connector', providerKey),
    async execute(providerKey, operationId, body, query, expectedAccountScope) {
      if (!shell.isInsideDesktopShell()) throw new CodedError(BusinessConnectorCode.edgeRuntimeUnavailable);
      const scope = expectedAccountScope === undefined ? await captureAccountScope() : z.parse(UuidSchema, expectedAccountScope);
      return await call('execute_business_connector_operation', {
        input: { providerKey, operationId, body: body ?? null, query: query ?? null, expectedAccountScope: scope },
      });
    },
    async openRecord(providerKey, url) {
      await call('open_business_record', { providerKey, url });
    },
    inspectLocalFile: async (providerKey, fileName, contents) =>
      z.parse(LocalTabularInspectionSchema, await call('inspect_business_connector_file', { providerKey, fileName, contents })),
    importLocalFile: async (input) => z.parse(LocalTabularImportResultSchema, await call('import_business_connector_file', { input })),
  };
}
