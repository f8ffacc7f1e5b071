import { DeviceListResponseSchema, DeviceRouteParametersSchema, type DeviceListResponse } from '@rir-cti/contracts/identity';
import { publicServiceOrigins } from '../../../shared/config/serviceOrigins';
import { NETWORK_ERROR, type ServiceFailureCode } from '../../../shared/http/apiError';
import type { FetchFunction } from '../../../shared/http/requestWithTimeout';
import { callService, checkServiceBaseUrl, serviceEndpoint } from '../../../shared/http/serviceCall';

export class DeviceApiError extends Error {
  readonly code: ServiceFailureCode;
  constructor(code: ServiceFailureCode) {
    super('Device request failed');
    this.name = 'DeviceApiError';
    this.code = code;
  }
}

export class DeviceApiClient {
  private readonly base: URL;

  constructor(
    baseUrl: string,
    private readonly fetchFunction: FetchFunction = (input, init) => fetch(input, init),
  ) {
    this.base = checkServiceBaseUrl(baseUrl, { refuseFragment: true, requireRootPath: true });
  }

  listDevices(accessToken: string): Promise<DeviceListResponse> {
    return callService(
      { fetchFunction: this.fetchFunction, url: serviceEndpoint(this.base, '/v1/devices'), method: 'GET', bearer: accessToken, answer: DeviceListResponseSchema },
      (code) => new DeviceApiError(code),
    );
  }

  async revokeDevice(accessToken: string, deviceId: string): Promise<void> {
    if (!DeviceRouteParametersSchema.safeParse({ deviceId }).success) throw new DeviceApiError(NETWORK_ERROR);
    return callService(
      {
        fetchFunction: this.fetchFunction,
        url: serviceEndpoint(this.base, `/v1/devices/${encodeURIComponent(deviceId)}`),
        method: 'DELETE',
        bearer: accessToken,
        answer: null,
      },
      (code) => new DeviceApiError(code),
    );
  }

  signOutAllDevices(accessToken: string): Promise<void> {
    return callService(
      { fetchFunction: this.fetchFunction, url: serviceEndpoint(this.base, '/v1/devices/sign-out-all'), method: 'POST', bearer: accessToken, answer: null },
      (code) => new DeviceApiError(code),
    );
  }
}

export const deviceApiClient = new DeviceApiClient(publicServiceOrigins.identity);
