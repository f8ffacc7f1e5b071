import {
  ConnectorDesiredStateResponseSchema,
  UpdateConnectorDesiredStateRequestSchema,
  type ConnectorDesiredStateResponse,
  type UpdateConnectorDesiredStateRequest,
} from '@rir-cti/contracts/connectorConfiguration';
import { publicServiceOrigins } from '../../../shared/config/serviceOrigins';
import type { FetchFunction } from '../../../shared/http/requestWithTimeout';
import { callService, checkCloudServiceOrigin } from '../../../shared/http/serviceCall';
import { ConnectorConfigurationApiError, ProviderRequestInvalidError } from '../../../shared/provider-connections/providerErrors';

const DESIRED_STATE_PATH = '/v1/connector-desired-state';

export type ConnectorConfigurationClient = {
  get(accessToken: string): Promise<ConnectorDesiredStateResponse>;
  update(accessToken: string, request: UpdateConnectorDesiredStateRequest): Promise<ConnectorDesiredStateResponse>;
};

// The configuration service's connector desired state of the signed-in user's organisation.
export class ConnectorConfigurationApiClient implements ConnectorConfigurationClient {
  private readonly endpoint: string;

  constructor(
    origin: string,
    private readonly fetchFunction: FetchFunction = (input, init) => fetch(input, init),
  ) {
    const checked = checkCloudServiceOrigin(origin, {
      insecure: 'Configuration Service must use HTTPS outside local development',
      invalid: 'Configuration Service origin is invalid',
    });
    this.endpoint = new URL(DESIRED_STATE_PATH, checked.origin).toString();
  }

  get(accessToken: string): Promise<ConnectorDesiredStateResponse> {
    return this.send('GET', accessToken);
  }

  // The request is checked against its record before anything is sent.
  update(accessToken: string, request: UpdateConnectorDesiredStateRequest): Promise<ConnectorDesiredStateResponse> {
    const parsed = UpdateConnectorDesiredStateRequestSchema.safeParse(request);
    if (!parsed.success) return Promise.reject(new ProviderRequestInvalidError());
    return this.send('PUT', accessToken, parsed.data);
  }

  private send(method: 'GET' | 'PUT', accessToken: string, jsonBody?: unknown): Promise<ConnectorDesiredStateResponse> {
    return callService(
      { fetchFunction: this.fetchFunction, url: this.endpoint, method, bearer: accessToken, jsonBody, answer: ConnectorDesiredStateResponseSchema },
      (code) => new ConnectorConfigurationApiError(code),
    );
  }
}

let sharedClient: ConnectorConfigurationApiClient | null = null;

export const connectorConfigurationApiClient: ConnectorConfigurationClient = {
  get: (accessToken) => (sharedClient ??= new ConnectorConfigurationApiClient(publicServiceOrigins.configuration)).get(accessToken),
  update: (accessToken, request) =>
    (sharedClient ??= new ConnectorConfigurationApiClient(publicServiceOrigins.configuration)).update(accessToken, request),
};
