import { z } from 'zod/mini';

// Contracts of the identity service. Every object refuses unknown keys; "date-time" means
// ISO 8601 with a time-zone offset. The small build of zod keeps the eagerly loaded session code light.

export const CONTRACT_SPEC_VERSION = '1.0';

const specVersion = z.literal(CONTRACT_SPEC_VERSION);
const dateTime = z.iso.datetime({ offset: true });

// Hyphenated only, RFC 9562 versions and variant, plus the nil and max values.
export const UuidSchema = z.uuid();

export const OpaqueTokenSchema = z.string().check(z.minLength(43), z.maxLength(512));

export const InstallationIdSchema = z.string().check(z.regex(/^[A-Za-z0-9_-]{16,128}$/u));

export const NormalizedEmailSchema = z.pipe(
  z.string().check(z.trim(), z.toLowerCase()),
  z.email().check(z.maxLength(254)),
);

export const OtpCodeSchema = z.string().check(z.regex(/^[0-9]{6}$/u));

export const DevicePlatformSchema = z.enum(['macos', 'windows', 'web']);
export type DevicePlatform = z.infer<typeof DevicePlatformSchema>;

export const MembershipRoleSchema = z.enum(['admin', 'supervisor', 'member']);
export type MembershipRole = z.infer<typeof MembershipRoleSchema>;

const trimmedText = (maximum: number) => z.string().check(z.trim(), z.minLength(1), z.maxLength(maximum));

export const DeviceClaimSchema = z.strictObject({
  installationId: InstallationIdSchema,
  platform: DevicePlatformSchema,
  displayName: z.optional(trimmedText(80)),
});
export type DeviceClaim = z.infer<typeof DeviceClaimSchema>;

const SessionUserSchema = z.strictObject({ id: UuidSchema, tenantId: UuidSchema });
const SessionDeviceSchema = z.strictObject({ id: UuidSchema, status: z.literal('active') });

export const AuthSessionSchema = z.strictObject({
  specVersion,
  tokenType: z.literal('Bearer'),
  accessToken: OpaqueTokenSchema,
  refreshToken: OpaqueTokenSchema,
  accessExpiresInSeconds: z.int().check(z.minimum(1), z.maximum(3600)),
  refreshExpiresAt: dateTime,
  user: SessionUserSchema,
  device: SessionDeviceSchema,
});
export type AuthSession = z.infer<typeof AuthSessionSchema>;

export const ActiveDesktopSessionSchema = z.strictObject({
  specVersion,
  tokenType: z.literal('Bearer'),
  accessToken: OpaqueTokenSchema,
  accessExpiresInSeconds: z.int().check(z.minimum(1), z.maximum(3600)),
  refreshExpiresAt: dateTime,
  user: SessionUserSchema,
  device: SessionDeviceSchema,
});
export type ActiveDesktopSession = z.infer<typeof ActiveDesktopSessionSchema>;

// The issued session without its refresh token, which never enters the web UI's state.
export function rendererSession(issued: AuthSession): ActiveDesktopSession {
  return ActiveDesktopSessionSchema.parse({
    specVersion: issued.specVersion,
    tokenType: issued.tokenType,
    accessToken: issued.accessToken,
    accessExpiresInSeconds: issued.accessExpiresInSeconds,
    refreshExpiresAt: issued.refreshExpiresAt,
    user: issued.user,
    device: issued.device,
  });
}

export const AuthRefreshRequestSchema = z.strictObject({
  refreshToken: OpaqueTokenSchema,
  deviceInstallationId: InstallationIdSchema,
});
export type AuthRefreshRequest = z.infer<typeof AuthRefreshRequestSchema>;

export const AuthOtpSendRequestSchema = z.strictObject({ email: NormalizedEmailSchema });
export const AuthOtpSendResponseSchema = z.strictObject({ specVersion, status: z.literal('accepted') });

export const AuthOtpVerifyRequestSchema = z.strictObject({
  email: NormalizedEmailSchema,
  otp: OtpCodeSchema,
  device: DeviceClaimSchema,
});

export const AuthOnboardingRequiredResponseSchema = z.strictObject({
  specVersion,
  status: z.literal('onboarding_required'),
  onboardingToken: OpaqueTokenSchema,
  onboardingExpiresAt: dateTime,
  invitationAvailable: z.boolean(),
});
export type AuthOnboardingRequiredResponse = z.infer<typeof AuthOnboardingRequiredResponseSchema>;

export const AuthOtpVerifyResponseSchema = z.union([AuthSessionSchema, AuthOnboardingRequiredResponseSchema]);
export type AuthOtpVerifyResponse = z.infer<typeof AuthOtpVerifyResponseSchema>;

export const AuthOtpSignOutAllDevicesRequestSchema = z.strictObject({ email: NormalizedEmailSchema, otp: OtpCodeSchema });

export const CreateWorkspaceOnboardingRequestSchema = z.strictObject({
  displayName: trimmedText(120),
  device: DeviceClaimSchema,
});

export const AcceptWorkspaceInvitationRequestSchema = z.strictObject({
  device: DeviceClaimSchema,
  invitationId: z.optional(UuidSchema),
});

export const OnboardingInvitationRequestSchema = z.strictObject({ platform: DevicePlatformSchema });

export const WorkspaceInvitationSchema = z.strictObject({
  id: UuidSchema,
  workspaceName: trimmedText(120),
  role: MembershipRoleSchema,
  expiresAt: dateTime,
});
export type WorkspaceInvitation = z.infer<typeof WorkspaceInvitationSchema>;

export const OnboardingInvitationResponseSchema = z.strictObject({
  specVersion,
  invitation: z.nullable(WorkspaceInvitationSchema),
});

export const DeviceStatusSchema = z.enum(['active', 'signed_out', 'revoked']);
export type DeviceStatus = z.infer<typeof DeviceStatusSchema>;

export const DeviceSummarySchema = z.strictObject({
  id: UuidSchema,
  platform: DevicePlatformSchema,
  displayName: z.nullable(z.string().check(z.minLength(1), z.maxLength(80))),
  status: DeviceStatusSchema,
  lastSeenAt: dateTime,
  isCurrent: z.boolean(),
});
export type DeviceSummary = z.infer<typeof DeviceSummarySchema>;

export const MAXIMUM_LISTED_DEVICES = 250;

export const DeviceListResponseSchema = z.strictObject({
  specVersion,
  devices: z.array(DeviceSummarySchema).check(z.maxLength(MAXIMUM_LISTED_DEVICES)),
});
export type DeviceListResponse = z.infer<typeof DeviceListResponseSchema>;

export const DeviceRouteParametersSchema = z.strictObject({ deviceId: UuidSchema });
