import { z } from 'zod/mini';
import { StableIdentifierSchema } from './names';
import type { BusinessWidgetProjection } from './widgets';

// What an adapter asks the runtime to run, and what it gets back to map.

export type JsonValue = null | boolean | number | string | readonly JsonValue[] | { readonly [key: string]: JsonValue };

export type OperationFailureMode = 'required' | 'optional';

export type OperationRequest = {
  // An operation id of the provider's catalog entry.
  readonly operationId: string;
  // A required failure fails the whole task; an optional one drops only its answer.
  readonly failureMode: OperationFailureMode;
  readonly body?: JsonValue;
  // Each name one of the operation's allowed query parameters.
  readonly query?: Readonly<Record<string, string>>;
};

export type OperationPlan = readonly OperationRequest[];

export const MAXIMUM_PLAN_REQUESTS = 5;

export const OperationRequestSchema = z.strictObject({
  operationId: StableIdentifierSchema,
  failureMode: z.enum(['required', 'optional']),
  body: z.optional(z.json()),
  query: z.optional(z.record(z.string(), z.string())),
});

// The payload is the operation's JSON answer exactly as the native side returned it.
export type OperationResponse = {
  readonly operationId: string;
  readonly payload: unknown;
};

export type CallerLookupCandidate = {
  readonly recordReference: string;
  readonly widgets: readonly BusinessWidgetProjection[];
};

export type CallerLookupProjection = {
  readonly status: 'resolved' | 'ambiguous' | 'not-found';
  // The provider's id of the matched record; without it no contact can be created against it.
  readonly recordReference?: string;
  // Empty unless resolved.
  readonly widgets: readonly BusinessWidgetProjection[];
  // Only with "ambiguous" and exactly two matches.
  readonly candidates?: readonly CallerLookupCandidate[];
};
