import {
  AcceptWorkspaceInvitationRequestSchema,
  AuthOtpSendRequestSchema,
  AuthOtpSendResponseSchema,
  AuthOtpSignOutAllDevicesRequestSchema,
  AuthOtpVerifyRequestSchema,
  AuthOtpVerifyResponseSchema,
  AuthSessionSchema,
  CreateWorkspaceOnboardingRequestSchema,
  OnboardingInvitationRequestSchema,
  OnboardingInvitationResponseSchema,
  type AuthOtpVerifyResponse,
  type AuthSession,
  type DeviceClaim,
  type DevicePlatform,
} from '@rir-cti/contracts/identity';
import type { z } from 'zod/mini';
import { publicServiceOrigins } from '../../../shared/config/serviceOrigins';
import type { ServiceFailureCode } from '../../../shared/http/apiError';
import type { FetchFunction } from '../../../shared/http/requestWithTimeout';
import { callService, checkServiceBaseUrl, serviceEndpoint } from '../../../shared/http/serviceCall';

export class IdentityApiError extends Error {
  readonly code: ServiceFailureCode;
  constructor(code: ServiceFailureCode) {
    super('Identity request failed');
    this.name = 'IdentityApiError';
    this.code = code;
  }
}

// Nothing leaves that breaks its contract: the check runs before any request.
function checked<T>(schema: z.ZodMiniType<T>, body: unknown): T {
  const parsed = schema.safeParse(body);
  if (!parsed.success) throw new Error('Identity request breaks its contract');
  return parsed.data;
}

export class IdentityApiClient {
  private readonly base: URL;

  constructor(
    baseUrl: string,
    private readonly fetchFunction: FetchFunction = (input, init) => fetch(input, init),
  ) {
    this.base = checkServiceBaseUrl(baseUrl, { refuseFragment: false, requireRootPath: false });
  }

  private post<T>(path: string, body: unknown, answer: z.ZodMiniType<T> | null, bearer?: string): Promise<T> {
    return callService(
      { fetchFunction: this.fetchFunction, url: serviceEndpoint(this.base, path), method: 'POST', jsonBody: body, answer, bearer },
      (code) => new IdentityApiError(code),
    );
  }

  async requestOtp(email: string): Promise<void> {
    await this.post('/v1/auth/otp/send', checked(AuthOtpSendRequestSchema, { email }), AuthOtpSendResponseSchema);
  }

  async verifyOtp(input: { email: string; otp: string; device: DeviceClaim }): Promise<AuthOtpVerifyResponse> {
    return this.post('/v1/auth/otp/verify', checked(AuthOtpVerifyRequestSchema, input), AuthOtpVerifyResponseSchema);
  }

  async previewWorkspaceInvitation(input: { onboardingToken: string; platform: DevicePlatform }) {
    return this.post(
      '/v1/onboarding/invitation',
      checked(OnboardingInvitationRequestSchema, { platform: input.platform }),
      OnboardingInvitationResponseSchema,
      input.onboardingToken,
    );
  }

  async createWorkspace(input: { onboardingToken: string; displayName: string; device: DeviceClaim }): Promise<AuthSession> {
    return this.post(
      '/v1/onboarding/workspaces',
      checked(CreateWorkspaceOnboardingRequestSchema, { displayName: input.displayName, device: input.device }),
      AuthSessionSchema,
      input.onboardingToken,
    );
  }

  async acceptWorkspaceInvitation(input: { onboardingToken: string; invitationId: string; device: DeviceClaim }): Promise<AuthSession> {
    return this.post(
      '/v1/onboarding/invitations/accept',
      checked(AcceptWorkspaceInvitationRequestSchema, { device: input.device, invitationId: input.invitationId }),
      AuthSessionSchema,
      input.onboardingToken,
    );
  }

  async signOutAllDevicesWithOtp(email: string, otp: string): Promise<void> {
    return this.post('/v1/auth/otp/devices/sign-out-all', checked(AuthOtpSignOutAllDevicesRequestSchema, { email, otp }), null);
  }
}

export const identityApiClient = new IdentityApiClient(publicServiceOrigins.identity);
