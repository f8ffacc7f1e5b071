import { z } from 'zod/mini';
import {
  ContinuationParameterNameSchema,
  hasDistinctValues,
  integerBetween,
  JsonPropertyNameSchema,
  QueryParameterNameSchema,
  StableIdentifierSchema,
} from './names';

// A catalog operation as the web UI declares it; the native catalog holds the same values and
// runs them. These bounds are stricter than the native reader's, which checks ranges only when an
// operation runs.

const MAXIMUM_ACCUMULATED_RESPONSE_BYTES = 20_971_520;

export const PageNumberPaginationSchema = z.strictObject({
  strategy: z.literal('page-number'),
  pageParameter: StableIdentifierSchema,
  sizeParameter: StableIdentifierSchema,
  contentProperty: StableIdentifierSchema,
  lastPageProperty: StableIdentifierSchema,
  pageSize: integerBetween(1, 250),
  maximumPages: integerBetween(1, 40),
  minimumDelayMilliseconds: integerBetween(0, 10_000),
  maximumAccumulatedResponseBytes: integerBetween(1, MAXIMUM_ACCUMULATED_RESPONSE_BYTES),
});

export const NextLinkPaginationSchema = z.strictObject({
  strategy: z.literal('next-link'),
  maximumPages: integerBetween(1, 40),
  maximumItems: integerBetween(1, 10_000),
  contentProperty: StableIdentifierSchema,
  nextLinkProperty: JsonPropertyNameSchema,
  nextLinkContainerProperty: z.optional(JsonPropertyNameSchema),
  continuationQueryParameters: z.array(ContinuationParameterNameSchema).check(z.minLength(1), z.maxLength(8)),
  minimumDelayMilliseconds: integerBetween(0, 10_000),
  maximumAccumulatedResponseBytes: integerBetween(1, MAXIMUM_ACCUMULATED_RESPONSE_BYTES),
});

export const PaginationSchema = z.discriminatedUnion('strategy', [PageNumberPaginationSchema, NextLinkPaginationSchema]);
export type Pagination = z.output<typeof PaginationSchema>;

export const OPERATION_ISSUES = {
  duplicateQueryParameters: 'Allowed query parameter names must be unique',
  paginationNeedsGet: 'Only GET operations can declare pagination',
  accumulatedBelowPage: 'Accumulated response limit cannot be smaller than the per-page limit',
} as const;

export const BusinessConnectorOperationSchema = z
  .strictObject({
    id: StableIdentifierSchema,
    method: z.enum(['GET', 'POST']),
    path: z.string().check(z.maxLength(240), z.startsWith('/')),
    allowedQueryParameters: z._default(z.array(QueryParameterNameSchema).check(z.maxLength(16)), []),
    timeoutMilliseconds: integerBetween(1, 30_000),
    maximumRequestBytes: integerBetween(1, 262_144),
    maximumResponseBytes: integerBetween(1, 5_242_880),
    pagination: z.optional(PaginationSchema),
  })
  .check(
    z.superRefine((operation, context) => {
      if (!hasDistinctValues(operation.allowedQueryParameters)) {
        context.issues.push({
          code: 'custom',
          message: OPERATION_ISSUES.duplicateQueryParameters,
          path: ['allowedQueryParameters'],
          input: operation.allowedQueryParameters,
        });
      }
      if (operation.pagination === undefined) return;
      if (operation.method !== 'GET') {
        context.issues.push({ code: 'custom', message: OPERATION_ISSUES.paginationNeedsGet, path: ['pagination'], input: operation.pagination });
      }
      if (operation.pagination.maximumAccumulatedResponseBytes < operation.maximumResponseBytes) {
        context.issues.push({
          code: 'custom',
          message: OPERATION_ISSUES.accumulatedBelowPage,
          path: ['pagination', 'maximumAccumulatedResponseBytes'],
          input: operation.pagination.maximumAccumulatedResponseBytes,
        });
      }
    }),
  );
export type BusinessConnectorOperation = z.output<typeof BusinessConnectorOperationSchema>;
