import { z } from 'zod/mini';

export const API_ERROR_CODES = [
  'AUTH_INVALID',
  'AUTH_REVOKED',
  'RATE_LIMITED',
  'VALIDATION_FAILED',
  'DEPENDENCY_UNAVAILABLE',
  'FORBIDDEN',
  'LIMIT_EXCEEDED',
  'CONFLICT',
  'NOT_FOUND',
  'INTERNAL_ERROR',
] as const;

export const ApiErrorCodeSchema = z.enum(API_ERROR_CODES);
export type ApiErrorCode = z.infer<typeof ApiErrorCodeSchema>;

const ValidationIssueSchema = z.strictObject({
  path: z.string().check(z.minLength(1), z.maxLength(160)),
  code: z.string().check(z.minLength(1), z.maxLength(80)),
});

export const ApiErrorSchema = z.strictObject({
  specVersion: z.literal('1.0'),
  error: z.strictObject({
    code: ApiErrorCodeSchema,
    requestId: z.string().check(z.minLength(1), z.maxLength(128)),
    fields: z.optional(z.array(ValidationIssueSchema).check(z.maxLength(32))),
  }),
});
export type ApiError = z.infer<typeof ApiErrorSchema>;

export const NETWORK_ERROR = 'NETWORK_ERROR';
export type ServiceFailureCode = ApiErrorCode | typeof NETWORK_ERROR;

// How every service client reads a non-success answer: a valid envelope gives its code,
// anything else (no JSON, another shape, an unreadable body) counts as a network failure.
export async function readServiceFailureCode(response: Response): Promise<ServiceFailureCode> {
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    return NETWORK_ERROR;
  }
  const parsed = ApiErrorSchema.safeParse(body);
  return parsed.success ? parsed.data.error.code : NETWORK_ERROR;
}
