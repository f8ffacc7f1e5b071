import type { ServiceFailureCode } from '../http/apiError';

export type CloudService = 'business_oauth' | 'relay' | 'configuration';

// A failed call to one of the cloud services of the integrations: the service and the code of its
// error body, or NETWORK_ERROR. Carries no text of the service, no URL and no token.
export class CloudServiceError extends Error {
  readonly service: CloudService;
  readonly code: ServiceFailureCode;

  constructor(service: CloudService, code: ServiceFailureCode, message: string) {
    super(message);
    this.service = service;
    this.code = code;
  }
}

export class BusinessOAuthApiError extends CloudServiceError {
  constructor(code: ServiceFailureCode) {
    super('business_oauth', code, 'Business OAuth broker request failed');
    this.name = 'BusinessOAuthApiError';
  }
}

export class ProviderConnectionApiError extends CloudServiceError {
  constructor(code: ServiceFailureCode) {
    super('relay', code, 'Provider connection request failed');
    this.name = 'ProviderConnectionApiError';
  }
}

export class ConnectorConfigurationApiError extends CloudServiceError {
  constructor(code: ServiceFailureCode) {
    super('configuration', code, 'Connector configuration request failed');
    this.name = 'ConnectorConfigurationApiError';
  }
}

export const NATIVE_ERROR = 'NATIVE_ERROR';
export const BUSINESS_OAUTH_NATIVE_UNAVAILABLE = 'BUSINESS_OAUTH_NATIVE_UNAVAILABLE';

// A native OAuth command that failed: its code when it is one of the business codes, else NATIVE_ERROR.
export class BusinessOAuthNativeError extends Error {
  readonly code: string;

  constructor(code: string) {
    super(code);
    this.name = 'BusinessOAuthNativeError';
    this.code = code;
  }
}

// A request that breaks its record, refused before anything is sent.
export class ProviderRequestInvalidError extends Error {
  constructor() {
    super('Provider request is invalid');
    this.name = 'ProviderRequestInvalidError';
  }
}

export class ProviderSetupUrlRejectedError extends Error {
  constructor() {
    super('Provider setup URL was rejected');
    this.name = 'ProviderSetupUrlRejectedError';
  }
}

export class ProviderBrowserOpenError extends Error {
  constructor() {
    super('The system browser could not be opened');
    this.name = 'ProviderBrowserOpenError';
  }
}

export class ProviderAuthorizationTimeoutError extends Error {
  constructor() {
    super('The provider authorization was not completed in time');
    this.name = 'ProviderAuthorizationTimeoutError';
  }
}

export const isExpiredSessionFailure = (error: unknown): boolean =>
  error instanceof CloudServiceError && (error.code === 'AUTH_INVALID' || error.code === 'AUTH_REVOKED');
