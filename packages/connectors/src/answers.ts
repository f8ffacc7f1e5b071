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

// Caller numbers every adapter accepts: "+", a first digit 1 to 9, 8 to 15 digits in all.
export const CALLER_NUMBER = /^\+[1-9]\d{7,14}$/u;

export function isCallerNumber(value: unknown): value is string {
  return typeof value === 'string' && CALLER_NUMBER.test(value);
}

// A quick test, before a whole-book reader runs its normaliser on every stored text, that a text may
// normalise to the caller's number. Those normalisers keep the digits in order and drop only
// invisible format characters, a leading "00" or trunk 0 (for "49"), one 0 right after a country
// code of at most three digits, and trailing extension digits: the caller's digits after its first
// three are always a run of the text's digits. False for every text when the number is no caller number, as the normalisers'
// comparison would be.
export function mayNormaliseTo(phoneNumber: unknown): (text: string) => boolean {
  if (!isCallerNumber(phoneNumber)) return () => false;
  const run = phoneNumber.slice(4);
  // Runs for every text of a whole book: char codes compared in place, without the string a pattern
  // would make of the digits (the run is at most 12 digits long).
  return (text) => {
    for (let start = 0; start < text.length; start++) {
      let at = start;
      let matched = 0;
      while (at < text.length && matched < run.length) {
        const code = text.charCodeAt(at++);
        if (code < 48 || code > 57) {
          if (matched === 0) break;
          continue;
        }
        if (code !== run.charCodeAt(matched)) break;
        matched += 1;
      }
      if (matched === run.length) return true;
    }
    return false;
  };
}

// Orders texts as a German reader expects ("Ä" beside "A").
export const germanCollator = new Intl.Collator('de');
