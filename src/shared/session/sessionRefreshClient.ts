import { AuthRefreshRequestSchema, AuthSessionSchema, type AuthSession } from '@rir-cti/contracts/identity';
import { NETWORK_ERROR, type ServiceFailureCode } from '../http/apiError';
import { callService, checkServiceBaseUrl, serviceEndpoint } from '../http/serviceCall';
import type { FetchFunction } from '../http/requestWithTimeout';

export class SessionRefreshError extends Error {
  readonly code: ServiceFailureCode;
  constructor(code: ServiceFailureCode) {
    super('Session refresh failed');
    this.name = 'SessionRefreshError';
    this.code = code;
  }
}

// Only the browser preview renews by itself; inside the desktop shell the native side does.
export class SessionRefreshClient {
  private readonly base: URL;
  constructor(
    baseUrl: string,
    private readonly fetchFunction: FetchFunction = (input, init) => fetch(input, init),
  ) {
    this.base = checkServiceBaseUrl(baseUrl, { refuseFragment: true, requireRootPath: true });
  }

  async refresh(refreshToken: string, deviceInstallationId: string): Promise<AuthSession> {
    const request = AuthRefreshRequestSchema.safeParse({ refreshToken, deviceInstallationId });
    if (!request.success) throw new SessionRefreshError(NETWORK_ERROR);
    return callService(
      {
        fetchFunction: this.fetchFunction,
        url: serviceEndpoint(this.base, '/v1/auth/refresh'),
        method: 'POST',
        jsonBody: request.data,
        answer: AuthSessionSchema,
      },
      (code) => new SessionRefreshError(code),
    );
  }
}
