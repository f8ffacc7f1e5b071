import { publicServiceOrigins } from '../config/serviceOrigins';
import type { ServiceFailureCode } from '../http/apiError';
import { callService, checkServiceBaseUrl, serviceEndpoint } from '../http/serviceCall';
import type { FetchFunction } from '../http/requestWithTimeout';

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
