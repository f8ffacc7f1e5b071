import type { ServiceFailureCode } from '../http/apiError';

export type ProviderConnectionStatus = {
  specVersion: '1.0';
  providerKey: string;
  status: 'not_connected' | 'connecting' | 'connected' | 'reauthorization_required';
};

export class ProviderConnectionApiError extends Error {
  readonly code: ServiceFailureCode;
  constructor(code: ServiceFailureCode) {
    super('Provider connection request failed');
    this.name = 'ProviderConnectionApiError';
    this.code = code;
  }
}

export type ProviderConnectionApiClient = {
  status(providerKey: string, accessToken: string): Promise<ProviderConnectionStatus>;
};

// Filled in by the provider-connection subsystem (relay client); until then every status read fails.
export const providerConnectionApiClient: ProviderConnectionApiClient = {
  status: () => Promise.reject(new ProviderConnectionApiError('NETWORK_ERROR')),
};
