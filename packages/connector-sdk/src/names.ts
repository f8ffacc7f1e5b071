import { z } from 'zod/mini';
import { utf16UnitsBetween } from './text';

// The name rules shared by the adapters' manifests and the connector catalog. Lengths count
// UTF-16 code units; every pattern is ASCII.

// Runs of a-z and 0-9 joined by single '.', '_' or '-': "contact.latest-note", "lookup-contact".
export const StableIdentifierSchema = z.string().check(z.maxLength(120), z.regex(/^[a-z0-9]+(?:[._-][a-z0-9]+)*$/u));

export const QueryParameterNameSchema = z.string().check(z.maxLength(80), z.regex(/^[A-Za-z][A-Za-z0-9_.-]*$/u));

// Continuation parameters may be OData system options such as "$skiptoken".
export const ContinuationParameterNameSchema = z.string().check(z.maxLength(80), z.regex(/^\$?[A-Za-z][A-Za-z0-9_.-]*$/u));

export const JsonPropertyNameSchema = z.string().check(z.maxLength(80), z.regex(/^@?[A-Za-z][A-Za-z0-9@._-]*$/u));

function isAbsoluteUrl(value: string): boolean {
  try {
    new URL(value);
    return true;
  } catch {
    return false;
  }
}

// The URL constructor without a base accepts only absolute URLs.
export const AbsoluteUrlSchema = z.string().check(z.refine(isAbsoluteUrl, { message: 'Expected an absolute URL' }));

export const trimmedText = (maximum: number) => z.string().check(z.trim(), utf16UnitsBetween(1, maximum));

export const integerBetween = (minimum: number, maximum: number) => z.int().check(z.minimum(minimum), z.maximum(maximum));

export const ScopeSchema = trimmedText(120);

export function hasDistinctValues(values: readonly unknown[]): boolean {
  return new Set(values).size === values.length;
}
