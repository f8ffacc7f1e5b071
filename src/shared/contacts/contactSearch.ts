import { z } from 'zod/mini';
import { maxUtf16Units } from '@rir-cti/connector-sdk/text';
import { CodedError } from '@rir-cti/contracts/failureCode';
import { E164PhoneNumberSchema } from '@rir-cti/contracts/relay';
import { EDGE_RUNTIME_UNAVAILABLE } from '../errors/edgeRuntimeUnavailable';
import { businessConnectorRuntime, type BusinessConnectorRuntime } from '../provider-connections/businessConnectorRuntime';
import * as shellClient from '../shell/shellClient';
import { LOCAL_CONTACT_BOOK_NAME } from './contactDestination';
import { type ContactsShell } from './localContacts';
import { readBusinessOperationScope } from './operationScope';

// The web UI's checks of a contact search and its answers. Every length counts UTF-16 units, as
// the native search counts them; the schema library's own length checks count code points.

const CONTROL_OR_FORMAT = /[\p{Cc}\p{Cf}]/u;

export const MAXIMUM_QUERY_UNITS = 120;

// Control and format characters are refused anywhere, before the query is trimmed.
export const BusinessContactSearchInputSchema = z.strictObject({
  query: z
    .string()
    .check(
      z.refine((query) => !CONTROL_OR_FORMAT.test(query), { message: 'No control or format characters' }),
      z.trim(),
      z.refine((query) => query.length >= 2, { message: 'At least 2 UTF-16 units' }),
      maxUtf16Units(MAXIMUM_QUERY_UNITS),
    ),
});

const trimmedText = (maximum: number) => z.string().check(z.trim(), z.minLength(1), maxUtf16Units(maximum));
const distinct = (values: readonly unknown[]) => new Set(values).size === values.length;

export const BusinessContactSearchResultSchema = z.strictObject({
  recordReference: trimmedText(512),
  displayName: trimmedText(320),
  phoneNumbers: z.array(E164PhoneNumberSchema).check(z.minLength(1), z.maxLength(100), z.refine(distinct)),
});
export type BusinessContactSearchResult = z.infer<typeof BusinessContactSearchResultSchema>;

export const BusinessContactSearchProjectionSchema = z.strictObject({
  results: z
    .array(BusinessContactSearchResultSchema)
    .check(
      z.maxLength(20),
      z.refine((results) => distinct(results.map((result) => result.recordReference))),
    ),
  truncated: z.boolean(),
});
export type BusinessContactSearchProjection = z.infer<typeof BusinessContactSearchProjectionSchema>;

export const LOCAL_BOOK_SOURCE_ID = 'local-book';

export type ContactSearchSourceResult =
  | { sourceId: string; displayName: string; status: 'ready'; projection: BusinessContactSearchProjection }
  | { sourceId: string; displayName: string; status: 'unavailable' };

export type ContactSearch = {
  // One entry per source, the local book first; rejects an invalid query before any command.
  search(query: string): Promise<ContactSearchSourceResult[]>;
};

export type ContactSearchNativePort = {
  captureAccountScope(): Promise<string>;
  searchLocalContacts(query: string, expectedAccountScope: string): Promise<unknown>;
};

export type ContactSearchPorts = {
  native: ContactSearchNativePort;
  runtime: Pick<BusinessConnectorRuntime, 'getAccountGeneration' | 'assertAccountGeneration' | 'ensureReady' | 'contactSearchSources' | 'searchContacts'>;
};

export function createContactSearchNativePort(shell: ContactsShell = shellClient): ContactSearchNativePort {
  return {
    captureAccountScope: () => readBusinessOperationScope(shell),
    async searchLocalContacts(query, expectedAccountScope) {
      if (!shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
      return await shell.invoke('search_local_contacts', { query, expectedAccountScope });
    },
  };
}

type Source = { sourceId: string; displayName: string; run: () => Promise<unknown> };

// The local book and every connected business system that can search, asked at the same time. A
// source that fails or answers out of shape is unavailable on its own, never "no matches"; an
// account change while they run discards every answer.
export function createContactSearch(ports: ContactSearchPorts): ContactSearch {
  const { native, runtime } = ports;
  return {
    async search(text) {
      const { query } = z.parse(BusinessContactSearchInputSchema, { query: text });
      const generation = runtime.getAccountGeneration();
      const scope = await native.captureAccountScope();
      await runtime.ensureReady();
      runtime.assertAccountGeneration(generation);

      const sources: Source[] = [
        { sourceId: LOCAL_BOOK_SOURCE_ID, displayName: LOCAL_CONTACT_BOOK_NAME, run: () => native.searchLocalContacts(query, scope) },
        ...runtime.contactSearchSources().map((source) => ({
          sourceId: source.providerKey,
          displayName: source.displayName,
          run: () => runtime.searchContacts({ providerKey: source.providerKey, query }),
        })),
      ];
      const results = await Promise.all(
        sources.map(async ({ sourceId, displayName, run }): Promise<ContactSearchSourceResult> => {
          try {
            const projection = BusinessContactSearchProjectionSchema.safeParse(await run());
            if (projection.success) return { sourceId, displayName, status: 'ready', projection: projection.data };
          } catch {
            // Unavailable, as an answer out of shape.
          }
          return { sourceId, displayName, status: 'unavailable' };
        }),
      );
      runtime.assertAccountGeneration(generation);
      return results;
    },
  };
}

export const contactSearch: ContactSearch = createContactSearch({
  native: createContactSearchNativePort(),
  runtime: businessConnectorRuntime,
});
