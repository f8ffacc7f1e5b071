import { randomUUID } from 'node:crypto';
import type { z } from 'zod/mini';
import type { KeptContainers } from './persistence';
import { readJsonObject, type DoubleRequest, type DoubleResponse } from './server';

// What the configuration double and its sections share: the caller, failures as error envelopes,
// strict request bodies and the section contract.

/** The signed-in user behind a bearer token, as the identity double of the same process knows it. */
export type Caller = { userId: string; tenantId: string };
export type AccessTokenResolver = (accessToken: string) => Caller | null;

export class ServiceFailure extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
  ) {
    super(code);
  }
}

export function envelope(status: number, code: string): DoubleResponse {
  return { status, body: { specVersion: '1.0', error: { code, requestId: randomUUID() } } };
}

/** A JSON request body checked against its contract: anything else, an unknown key included, is "VALIDATION_FAILED". */
export function parseBody<T>(request: DoubleRequest, schema: z.ZodMiniType<T>): T {
  if (!String(request.headers['content-type'] ?? '').startsWith('application/json')) throw new ServiceFailure(415, 'VALIDATION_FAILED');
  let record: Record<string, unknown>;
  try {
    record = readJsonObject(request.body);
  } catch {
    throw new ServiceFailure(400, 'VALIDATION_FAILED');
  }
  const parsed = schema.safeParse(record);
  if (!parsed.success) throw new ServiceFailure(400, 'VALIDATION_FAILED');
  return parsed.data;
}

export function requireNoBody(request: DoubleRequest): void {
  if (request.body !== '') throw new ServiceFailure(400, 'VALIDATION_FAILED');
}

/** A control body; control requests are loose on content type but strict on JSON. */
export function controlBody(request: DoubleRequest): Record<string, unknown> {
  if (request.body === '') return {};
  try {
    return readJsonObject(request.body);
  } catch {
    throw new ServiceFailure(400, 'VALIDATION_FAILED');
  }
}

/**
 * One area of the configuration service (pop-up configurations now, connector desired state later).
 * A section answers the service paths it owns for a signed-in caller and its own control paths,
 * both by returning undefined for a path that is not its own.
 */
export interface ConfigurationSection {
  serve(request: DoubleRequest, caller: Caller): DoubleResponse | undefined;
  control(request: DoubleRequest): DoubleResponse | undefined;
  reset(): void;
  /** What a `make run` keeps between runs. */
  keptState(): KeptContainers;
}
