import { z } from 'zod/mini';
import type { OperationResponse } from '@rir-cti/connector-sdk/plans';

// Business systems' answers are read loosely: members that are not listed are ignored, and a list
// is read entry by entry, so one record outside its schema is left out instead of failing the
// whole answer. The list itself must still be a list within its bound.

// With `wanted`, an entry it turns down is dropped unread: a caller lookup need not read a whole
// book to find one number. It sees the entry as the answer holds it, so it must keep every entry
// whose read form the caller could want; those are read as without it.
export function eachOf<T extends z.ZodMiniType>(entry: T, maximum?: number, wanted?: (candidate: unknown) => boolean) {
  const list = maximum === undefined ? z.array(z.unknown()) : z.array(z.unknown()).check(z.maxLength(maximum));
  return z.pipe(
    list,
    z.transform((entries): z.output<T>[] =>
      entries.flatMap((candidate) => {
        if (wanted !== undefined && !wanted(candidate)) return [];
        const read = z.safeParse(entry, candidate);
        return read.success ? [read.data] : [];
      }),
    ),
  );
}

// A `wanted` filter for eachOf that counts the entries it keeps, so that a caller lookup can tell a
// record it could not read from one it never had: a kept entry that eachOf then drops was unreadable.
export function countingFilter(wanted: (candidate: unknown) => boolean): { readonly wanted: (candidate: unknown) => boolean; kept(): number } {
  let kept = 0;
  return {
    wanted: (candidate) => {
      const keep = wanted(candidate);
      if (keep) kept += 1;
      return keep;
    },
    kept: () => kept,
  };
}

// The texts an answer's member holds before it is read: itself when it is a text, the texts among
// its entries when it is a list, else none.
export function textsOf(value: unknown): string[] {
  if (typeof value === 'string') return [value];
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

export function memberOf(value: unknown, key: string): unknown {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>)[key] : undefined;
}

// A list read entry by entry that also tells how many entries the answer held, so that a caller
// lookup can tell an unreadable hit from no hit.
export function eachOfCounted<T extends z.ZodMiniType>(entry: T, maximum: number) {
  return z.pipe(
    z.array(z.unknown()).check(z.maxLength(maximum)),
    z.transform((entries) => ({ read: z.parse(eachOf(entry), entries), answered: entries.length })),
  );
}

// A text member that may also be null or missing.
export const optionalText = (maximum: number) => z.optional(z.nullable(z.string().check(z.maxLength(maximum))));

export const trimmedText = (minimum: number, maximum: number) => z.string().check(z.trim(), z.minLength(minimum), z.maxLength(maximum));

export const IsoDateTimeSchema = z.iso.datetime({ offset: true });

export function findResponse(responses: readonly OperationResponse[], operationId: string): OperationResponse | undefined {
  return responses.find((response) => response.operationId === operationId);
}

// An optional answer that is missing or cannot be read counts as absent.
export function readOptional<T extends z.ZodMiniType>(schema: T, responses: readonly OperationResponse[], operationId: string): z.output<T> | null {
  const response = findResponse(responses, operationId);
  if (response === undefined) return null;
  const read = z.safeParse(schema, response.payload);
  return read.success ? read.data : null;
}

// The trimmed, non-empty texts joined by the separator; null when none is left.
export function joinPresent(parts: readonly (string | null | undefined)[], separator: string): string | null {
  const present = parts.map((part) => (part ?? '').trim()).filter((part) => part.length > 0);
  return present.length > 0 ? present.join(separator) : null;
}

export function presentText(value: string | null | undefined): string | null {
  const trimmed = (value ?? '').trim();
  return trimmed.length > 0 ? trimmed : null;
}

// Orders texts as a German reader expects ("Ä" beside "A").
export const germanCollator = new Intl.Collator('de');
