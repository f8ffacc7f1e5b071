import { publicServiceOrigins } from '../config/serviceOrigins';
import type { ServiceFailureCode } from '../http/apiError';
import { SERVICE_REQUEST_TIMEOUT_MILLISECONDS, type FetchFunction } from '../http/requestWithTimeout';
import { callService, checkServiceBaseUrl, MAX_RESPONSE_BYTES, serviceEndpoint } from '../http/serviceCall';

// The bounds every session client works with; `callService` applies them.
export const REQUEST_TIMEOUT_MILLISECONDS = SERVICE_REQUEST_TIMEOUT_MILLISECONDS;
export const MAXIMUM_RESPONSE_BYTES = MAX_RESPONSE_BYTES;
export const MAXIMUM_ERROR_BYTES = MAX_RESPONSE_BYTES;

export class CurrentDeviceSignOutError extends Error {
  readonly code: ServiceFailureCode;
  constructor(code: ServiceFailureCode) {
    super('Current device sign-out failed');
    this.name = 'CurrentDeviceSignOutError';
    this.code = code;
  }
}

// Tells the identity service that this device leaves; the service finds the device from the token.
export class CurrentDeviceSignOutClient {
  private readonly base: URL;
  constructor(
    baseUrl: string,
    private readonly fetchFunction: FetchFunction = (input, init) => fetch(input, init),
  ) {
    this.base = checkServiceBaseUrl(baseUrl, { refuseFragment: true, requireRootPath: true });
  }

  signOut(accessToken: string): Promise<void> {
    return callService(
      {
        fetchFunction: this.fetchFunction,
        url: serviceEndpoint(this.base, '/v1/devices/sign-out-current'),
        method: 'POST',
        bearer: accessToken,
        answer: null,
      },
      (code) => new CurrentDeviceSignOutError(code),
    );
  }
}

export const currentDeviceSignOutClient = new CurrentDeviceSignOutClient(publicServiceOrigins.identity);
