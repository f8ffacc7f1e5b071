import {
  CreateAndSelectPopupConfigurationRequestSchema,
  PopupConfigurationDetailsResponseSchema,
  PopupConfigurationIdSchema,
  PopupConfigurationListResponseSchema,
  PopupEffectiveConfigurationResponseSchema,
  PopupPersonalConfigurationSelectionResponseSchema,
  PopupPreferenceCommandSchema,
  PopupPreferenceResponseSchema,
  UpdatePopupConfigurationRequestSchema,
  type CreateAndSelectPopupConfigurationRequest,
  type PopupConfigurationDetailsResponse,
  type PopupConfigurationListResponse,
  type PopupEffectiveConfigurationResponse,
  type PopupPersonalConfigurationSelectionResponse,
  type PopupPreferenceCommand,
  type PopupPreferenceResponse,
  type UpdatePopupConfigurationRequest,
} from '@rir-cti/contracts/popupConfiguration';
import type { z } from 'zod/mini';
import { publicServiceOrigins } from '../../../shared/config/serviceOrigins';
import { ApiErrorSchema, NETWORK_ERROR, type ServiceFailureCode } from '../../../shared/http/apiError';
import { requestWithTimeout, SERVICE_REQUEST_TIMEOUT_MILLISECONDS, type FetchFunction } from '../../../shared/http/requestWithTimeout';
import { readBoundedText } from '../../../shared/http/serviceCall';

export const POPUP_CONFIGURATION_MAXIMUM_RESPONSE_BYTES = 131_072;
export const POPUP_CONFIGURATION_REQUEST_TIMEOUT_MILLISECONDS = SERVICE_REQUEST_TIMEOUT_MILLISECONDS;

export type PopupConfigurationFailureCode = ServiceFailureCode;

// Carries only the code: no text of the service, no URL and no token.
export class PopupConfigurationApiError extends Error {
  readonly code: PopupConfigurationFailureCode;
  constructor(code: PopupConfigurationFailureCode) {
    super('Popup configuration request failed');
    this.name = 'PopupConfigurationApiError';
    this.code = code;
  }
}

// A request this client refuses to send: it breaks its contract or names no UUID.
export class PopupConfigurationRequestError extends Error {
  constructor() {
    super('Popup configuration request is invalid');
    this.name = 'PopupConfigurationRequestError';
  }
}

const COLLECTION_PATH = '/v1/popup-configurations';

function checkedBaseUrl(baseUrl: string): URL {
  let url: URL;
  try {
    url = new URL(baseUrl);
  } catch {
    throw new Error('Configuration Service origin is invalid');
  }
  const loopback = url.hostname === '127.0.0.1' || url.hostname === 'localhost';
  if (url.protocol !== 'https:' && !(loopback && url.protocol === 'http:')) {
    if (!loopback) throw new Error('Configuration Service must use HTTPS outside local development');
    throw new Error('Configuration Service origin is invalid');
  }
  // An empty "?" or "#" leaves search and hash empty, so the text itself is looked at too.
  const queryOrFragment = url.search !== '' || url.hash !== '' || url.href.includes('?') || url.href.includes('#');
  if (url.username !== '' || url.password !== '' || url.pathname !== '/' || queryOrFragment) {
    throw new Error('Configuration Service origin is invalid');
  }
  return url;
}

function checked<T>(schema: z.ZodMiniType<T>, value: unknown): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new PopupConfigurationRequestError();
  return parsed.data;
}

function configurationIdSegment(configurationId: string): string {
  return encodeURIComponent(checked(PopupConfigurationIdSchema, configurationId));
}

type Request = { method: 'GET' | 'POST' | 'PUT' | 'DELETE'; path: string; accessToken: string; body?: unknown };

// One deadline per request, from its start until its body has been read.
const deadlineFromNow = () => Date.now() + POPUP_CONFIGURATION_REQUEST_TIMEOUT_MILLISECONDS;

// The client of the configuration service's pop-up configurations. It holds nothing but its base URL.
export class PopupConfigurationApiClient {
  private readonly base: URL;

  constructor(
    baseUrl: string,
    private readonly fetchFunction: FetchFunction = (input, init) => fetch(input, init),
  ) {
    this.base = checkedBaseUrl(baseUrl);
  }

  effective(accessToken: string): Promise<PopupEffectiveConfigurationResponse> {
    return this.read({ method: 'GET', path: `${COLLECTION_PATH}/effective`, accessToken }, PopupEffectiveConfigurationResponseSchema);
  }

  list(accessToken: string): Promise<PopupConfigurationListResponse> {
    return this.read({ method: 'GET', path: COLLECTION_PATH, accessToken }, PopupConfigurationListResponseSchema);
  }

  async get(accessToken: string, configurationId: string): Promise<PopupConfigurationDetailsResponse> {
    const path = `${COLLECTION_PATH}/${configurationIdSegment(configurationId)}`;
    return this.read({ method: 'GET', path, accessToken }, PopupConfigurationDetailsResponseSchema);
  }

  async createAndSelectPersonal(
    accessToken: string,
    request: CreateAndSelectPopupConfigurationRequest,
  ): Promise<PopupPersonalConfigurationSelectionResponse> {
    const body = checked(CreateAndSelectPopupConfigurationRequestSchema, request);
    return this.read(
      { method: 'POST', path: `${COLLECTION_PATH}/personal/selection`, accessToken, body },
      PopupPersonalConfigurationSelectionResponseSchema,
    );
  }

  async revisePersonal(accessToken: string, configurationId: string, request: UpdatePopupConfigurationRequest): Promise<PopupConfigurationDetailsResponse> {
    const path = `${COLLECTION_PATH}/personal/${configurationIdSegment(configurationId)}`;
    const body = checked(UpdatePopupConfigurationRequestSchema, request);
    return this.read({ method: 'PUT', path, accessToken, body }, PopupConfigurationDetailsResponseSchema);
  }

  async selectPersonal(accessToken: string, configurationId: string, command: PopupPreferenceCommand): Promise<PopupPreferenceResponse> {
    const path = `${COLLECTION_PATH}/personal/${configurationIdSegment(configurationId)}/select`;
    const body = checked(PopupPreferenceCommandSchema, command);
    return this.read({ method: 'POST', path, accessToken, body }, PopupPreferenceResponseSchema);
  }

  async deletePersonal(accessToken: string, configurationId: string, expectedRevision: number): Promise<void> {
    const segment = configurationIdSegment(configurationId);
    if (!Number.isSafeInteger(expectedRevision) || expectedRevision < 1) throw new PopupConfigurationApiError('VALIDATION_FAILED');
    const deadline = deadlineFromNow();
    const response = await this.send({
      method: 'DELETE',
      path: `${COLLECTION_PATH}/personal/${segment}?expectedRevision=${expectedRevision}`,
      accessToken,
    });
    if (response.status === 204) {
      await response.body?.cancel().catch(() => undefined);
      return;
    }
    const { status, json } = await this.answerOf(response, deadline);
    throw new PopupConfigurationApiError(status >= 200 && status < 300 ? NETWORK_ERROR : failureCode(json));
  }

  private async read<T>(request: Request, answer: z.ZodMiniType<T>): Promise<T> {
    const deadline = deadlineFromNow();
    const { status, json } = await this.answerOf(await this.send(request), deadline);
    if (status < 200 || status > 299) throw new PopupConfigurationApiError(failureCode(json));
    const parsed = answer.safeParse(json);
    if (!parsed.success) throw new PopupConfigurationApiError(NETWORK_ERROR);
    return parsed.data;
  }

  private async send(request: Request): Promise<Response> {
    const headers: Record<string, string> = { authorization: `Bearer ${request.accessToken}` };
    if (request.body !== undefined) headers['content-type'] = 'application/json';
    let response: Response;
    try {
      response = await requestWithTimeout(
        this.fetchFunction,
        new URL(request.path, this.base).toString(),
        {
          method: request.method,
          headers,
          body: request.body === undefined ? undefined : JSON.stringify(request.body),
          credentials: 'omit',
          redirect: 'error',
          cache: 'no-store',
        },
        POPUP_CONFIGURATION_REQUEST_TIMEOUT_MILLISECONDS,
      );
    } catch {
      throw new PopupConfigurationApiError(NETWORK_ERROR);
    }
    if (response.redirected || response.type === 'opaqueredirect') {
      await response.body?.cancel().catch(() => undefined);
      throw new PopupConfigurationApiError(NETWORK_ERROR);
    }
    return response;
  }

  // The whole answer, bounded and within the request's one deadline: a larger declared length, no body or more bytes on the wire, a body
  // that is not UTF-8 or not JSON are all "NETWORK_ERROR".
  private async answerOf(response: Response, deadline: number): Promise<{ status: number; json: unknown }> {
    try {
      const text = await readBoundedText(response, POPUP_CONFIGURATION_MAXIMUM_RESPONSE_BYTES, deadline);
      return { status: response.status, json: JSON.parse(text) as unknown };
    } catch {
      throw new PopupConfigurationApiError(NETWORK_ERROR);
    }
  }
}

function failureCode(json: unknown): PopupConfigurationFailureCode {
  const parsed = ApiErrorSchema.safeParse(json);
  return parsed.success ? parsed.data.error.code : NETWORK_ERROR;
}

// One client per web UI, made when the designer's code is first loaded.
export const popupConfigurationApiClient = new PopupConfigurationApiClient(publicServiceOrigins.configuration);
