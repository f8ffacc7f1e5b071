import {
  BusinessOAuthHandoffResponseSchema,
  BusinessOAuthRefreshRequestSchema,
  BusinessOAuthRefreshResponseSchema,
  BusinessOAuthStartRequestSchema,
  BusinessOAuthStartResponseSchema,
  BusinessProviderKeySchema,
  type BusinessOAuthHandoffResponse,
  type BusinessOAuthRefreshRequest,
  type BusinessOAuthRefreshResponse,
  type BusinessOAuthStartRequest,
  type BusinessOAuthStartResponse,
} from '@rir-cti/contracts/businessOAuth';
import { UuidSchema } from '@rir-cti/contracts/identity';
import type { z } from 'zod/mini';
import { publicServiceOrigins } from '../config/serviceOrigins';
import { BUSINESS_OAUTH_REQUEST_TIMEOUT_MILLISECONDS, type FetchFunction } from '../http/requestWithTimeout';
import { callService, checkCloudServiceOrigin } from '../http/serviceCall';
import { BusinessOAuthApiError, ProviderRequestInvalidError } from './providerErrors';

export const BUSINESS_OAUTH_MAXIMUM_RESPONSE_BYTES = 2_097_152;

function checked<T>(schema: z.ZodMiniType<T>, value: unknown): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new ProviderRequestInvalidError();
  return parsed.data;
}

// The business OAuth broker. It holds nothing but its origin; every answer is a closed record.
export class BusinessOAuthApiClient {
  private readonly origin: URL;

  constructor(
    origin: string,
    private readonly fetchFunction: FetchFunction = (input, init) => fetch(input, init),
  ) {
    this.origin = checkCloudServiceOrigin(origin, { insecure: 'OAuth Broker must use HTTPS', invalid: 'OAuth Broker origin is invalid' });
  }

  async start(providerKey: string, accessToken: string, request: BusinessOAuthStartRequest): Promise<BusinessOAuthStartResponse> {
    const body = checked(BusinessOAuthStartRequestSchema, request);
    return this.send('POST', `${this.providerPath(providerKey)}/oauth/start`, accessToken, BusinessOAuthStartResponseSchema, body);
  }

  async handoff(providerKey: string, contextId: string, accessToken: string): Promise<BusinessOAuthHandoffResponse> {
    return this.send('GET', this.attemptPath(providerKey, contextId), accessToken, BusinessOAuthHandoffResponseSchema);
  }

  // Succeeds on 204 only.
  async acknowledge(providerKey: string, contextId: string, accessToken: string): Promise<void> {
    await this.send('DELETE', this.attemptPath(providerKey, contextId), accessToken, null);
  }

  async refresh(providerKey: string, accessToken: string, request: BusinessOAuthRefreshRequest): Promise<BusinessOAuthRefreshResponse> {
    const body = checked(BusinessOAuthRefreshRequestSchema, request);
    return this.send('POST', `${this.providerPath(providerKey)}/oauth/refresh`, accessToken, BusinessOAuthRefreshResponseSchema, body);
  }

  private providerPath(providerKey: string): string {
    return `/v1/providers/${checked(BusinessProviderKeySchema, providerKey)}`;
  }

  private attemptPath(providerKey: string, contextId: string): string {
    return `${this.providerPath(providerKey)}/oauth/attempts/${checked(UuidSchema, contextId)}`;
  }

  private send<T>(
    method: 'GET' | 'POST' | 'DELETE',
    path: string,
    accessToken: string,
    answer: z.ZodMiniType<T> | null,
    jsonBody?: unknown,
  ): Promise<T> {
    return callService(
      {
        fetchFunction: this.fetchFunction,
        url: new URL(path, this.origin.origin).toString(),
        method,
        bearer: accessToken,
        jsonBody,
        answer,
        timeoutMilliseconds: BUSINESS_OAUTH_REQUEST_TIMEOUT_MILLISECONDS,
        maxResponseBytes: BUSINESS_OAUTH_MAXIMUM_RESPONSE_BYTES,
      },
      (code) => new BusinessOAuthApiError(code),
    );
  }
}

let sharedClient: BusinessOAuthApiClient | null = null;

// Built on first use, so that a page that never connects anything never checks the origin.
export function businessOAuthApiClient(): BusinessOAuthApiClient {
  sharedClient ??= new BusinessOAuthApiClient(publicServiceOrigins.businessOAuth);
  return sharedClient;
}
