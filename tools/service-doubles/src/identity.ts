import { randomBytes, randomInt, randomUUID } from 'node:crypto';
import {
  AcceptWorkspaceInvitationRequestSchema,
  AuthOtpSendRequestSchema,
  AuthOtpSignOutAllDevicesRequestSchema,
  AuthOtpVerifyRequestSchema,
  AuthRefreshRequestSchema,
  CreateWorkspaceOnboardingRequestSchema,
  OnboardingInvitationRequestSchema,
  UuidSchema,
  type DeviceClaim,
  type DevicePlatform,
  type MembershipRole,
} from '@rir-cti/contracts/identity';
import type { z } from 'zod/mini';
import type { KeptContainers } from './persistence';
import { readJsonObject, type DoubleRequest, type DoubleResponse, type Route } from './server';

export const IDENTITY_PORT = 3101;

type Fault = 'slow' | 'server_error' | 'auth_revoked' | 'other_tenant';
type FaultSwitch = { fault: Fault; remaining: number; delayMs: number };

type User = { id: string; email: string; tenantId: string };
type Device = {
  id: string;
  userId: string;
  tenantId: string;
  installationId: string;
  platform: DevicePlatform;
  displayName: string | null;
  status: 'active' | 'signed_out' | 'revoked';
  lastSeenAt: string;
};
type Invitation = { id: string; email: string; tenantId: string; workspaceName: string; role: MembershipRole; expiresAt: string; used: boolean };
type RefreshTokenRecord = { deviceId: string; used: boolean };
type AccessTokenRecord = { deviceId: string; expiresAtMs: number };
type Onboarding = { email: string; expiresAtMs: number };

const ONBOARDING_LIFETIME_MS = 15 * 60_000;

class ApiFailure extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
  ) {
    super(code);
  }
}

function token(): string {
  return randomBytes(48).toString('base64url');
}

function envelope(status: number, code: string): DoubleResponse {
  return { status, body: { specVersion: '1.0', error: { code, requestId: randomUUID() } } };
}

function parseBody<T>(request: DoubleRequest, schema: z.ZodMiniType<T>): T {
  if (!String(request.headers['content-type'] ?? '').startsWith('application/json')) throw new ApiFailure(415, 'VALIDATION_FAILED');
  let record: Record<string, unknown>;
  try {
    record = readJsonObject(request.body);
  } catch {
    throw new ApiFailure(400, 'VALIDATION_FAILED');
  }
  const parsed = schema.safeParse(record);
  if (!parsed.success) throw new ApiFailure(400, 'VALIDATION_FAILED');
  return parsed.data;
}

function requireNoBody(request: DoubleRequest): void {
  if (request.body !== '') throw new ApiFailure(400, 'VALIDATION_FAILED');
}

function bearer(request: DoubleRequest): string {
  const header = request.headers.authorization;
  const match = typeof header === 'string' ? /^Bearer (\S+)$/u.exec(header) : null;
  if (!match?.[1]) throw new ApiFailure(401, 'AUTH_INVALID');
  return match[1];
}

/**
 * The identity service's stand-in: one-time codes, onboarding, single-use rotating refresh tokens
 * and devices, all in memory. Control endpoints (loopback only, like the double itself):
 * - GET "/control/otp?email=…" → {code}: the last code sent to that address;
 * - POST "/control/users" {email, workspaceName?}: a known account, so its code signs in directly;
 * - POST "/control/invitations" {email, workspaceName?, role?, expiresAt?}: an invitation for a new address;
 * - POST "/control/faults" {path ("/v1/…" or "*"), fault ("slow" | "server_error" | "auth_revoked" |
 *   "other_tenant" | "none"), times?, delayMs?}: the next answers of that path;
 * - POST "/control/access-lifetime" {seconds}: the lifetime of access tokens issued from now on;
 * - POST "/control/reset": forget everything.
 */
export class IdentityDouble {
  private users = new Map<string, User>();
  private tenants = new Map<string, string>();
  private devices = new Map<string, Device>();
  private invitations: Invitation[] = [];
  private codes = new Map<string, string>();
  private onboardings = new Map<string, Onboarding>();
  private refreshTokens = new Map<string, RefreshTokenRecord>();
  private accessTokens = new Map<string, AccessTokenRecord>();
  private faults = new Map<string, FaultSwitch>();
  accessExpiresInSeconds = 900;

  routes(): Route[] {
    return [(request) => (request.path.startsWith('/v1/') || request.path.startsWith('/control/') ? this.handle(request) : undefined)];
  }

  // Accounts, devices and sessions; not the one-time codes or faults.
  keptState(): KeptContainers {
    return {
      users: this.users,
      tenants: this.tenants,
      devices: this.devices,
      invitations: this.invitations,
      onboardings: this.onboardings,
      refreshTokens: this.refreshTokens,
      accessTokens: this.accessTokens,
    };
  }

  reset(): void {
    this.users.clear();
    this.tenants.clear();
    this.devices.clear();
    this.invitations = [];
    this.codes.clear();
    this.onboardings.clear();
    this.refreshTokens.clear();
    this.accessTokens.clear();
    this.faults.clear();
    this.accessExpiresInSeconds = 900;
  }

  // Seeding for tests and the control API.
  addUser(email: string, workspaceName = 'Testfirma'): User {
    const tenantId = randomUUID();
    this.tenants.set(tenantId, workspaceName);
    const user = { id: randomUUID(), email, tenantId };
    this.users.set(email, user);
    return user;
  }

  addInvitation(email: string, options: { workspaceName?: string; role?: MembershipRole; expiresAt?: string } = {}): Invitation {
    const tenantId = randomUUID();
    const workspaceName = options.workspaceName ?? 'Eingeladene Firma';
    this.tenants.set(tenantId, workspaceName);
    const invitation: Invitation = {
      id: randomUUID(),
      email,
      tenantId,
      workspaceName,
      role: options.role ?? 'member',
      expiresAt: options.expiresAt ?? new Date(Date.now() + 7 * 86_400_000).toISOString(),
      used: false,
    };
    this.invitations.push(invitation);
    return invitation;
  }

  lastCode(email: string): string | undefined {
    return this.codes.get(email);
  }

  setFault(path: string, fault: Fault | 'none', options: { times?: number; delayMs?: number } = {}): void {
    if (fault === 'none') this.faults.delete(path);
    else this.faults.set(path, { fault, remaining: options.times ?? Number.POSITIVE_INFINITY, delayMs: options.delayMs ?? 9_000 });
  }

  deviceList(): Device[] {
    return [...this.devices.values()];
  }

  /** Who an access token belongs to, for the other doubles of the process; null when unknown, expired or its device ended. */
  resolveAccessToken(accessToken: string): { userId: string; tenantId: string } | null {
    const record = this.accessTokens.get(accessToken);
    if (!record || record.expiresAtMs <= Date.now()) return null;
    const device = this.devices.get(record.deviceId);
    if (!device || device.status !== 'active') return null;
    return { userId: device.userId, tenantId: device.tenantId };
  }

  private async handle(request: DoubleRequest): Promise<DoubleResponse> {
    try {
      if (request.path.startsWith('/control/')) return this.control(request);
      const fault = this.takeFault(request.path);
      if (fault?.fault === 'slow') await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
      if (fault?.fault === 'server_error') return { status: 503, body: '<html>unavailable</html>', headers: { 'content-type': 'text/html' } };
      if (fault?.fault === 'auth_revoked') return envelope(401, 'AUTH_REVOKED');
      return this.serve(request, fault?.fault === 'other_tenant');
    } catch (error) {
      if (error instanceof ApiFailure) return envelope(error.status, error.code);
      throw error;
    }
  }

  private takeFault(path: string): FaultSwitch | undefined {
    const found = this.faults.get(path) ?? this.faults.get('*');
    if (!found) return undefined;
    found.remaining -= 1;
    if (found.remaining <= 0) this.faults.delete(this.faults.get(path) === found ? path : '*');
    return found;
  }

  private serve(request: DoubleRequest, otherTenant: boolean): DoubleResponse {
    const { method, path } = request;
    if (method === 'POST' && path === '/v1/auth/refresh') return this.refresh(request, otherTenant);
    if (method === 'POST' && path === '/v1/auth/otp/send') return this.sendCode(request);
    if (method === 'POST' && path === '/v1/auth/otp/verify') return this.verifyCode(request);
    if (method === 'POST' && path === '/v1/auth/otp/devices/sign-out-all') return this.signOutAllWithCode(request);
    if (method === 'POST' && path === '/v1/onboarding/invitation') return this.previewInvitation(request);
    if (method === 'POST' && path === '/v1/onboarding/workspaces') return this.createWorkspace(request);
    if (method === 'POST' && path === '/v1/onboarding/invitations/accept') return this.acceptInvitation(request);
    if (method === 'POST' && path === '/v1/devices/sign-out-current') return this.signOutCurrent(request);
    if (method === 'GET' && path === '/v1/devices') return this.listDevices(request);
    if (method === 'POST' && path === '/v1/devices/sign-out-all') return this.signOutAll(request);
    if (method === 'DELETE' && path.startsWith('/v1/devices/')) return this.revokeDevice(request, decodeURIComponent(path.slice('/v1/devices/'.length)));
    return envelope(404, 'NOT_FOUND');
  }

  private control(request: DoubleRequest): DoubleResponse {
    const { method, path } = request;
    if (method === 'GET' && path === '/control/otp') {
      const code = this.codes.get(request.query.get('email') ?? '');
      return code ? { status: 200, body: { code } } : envelope(404, 'NOT_FOUND');
    }
    if (method === 'POST' && path === '/control/reset') {
      this.reset();
      return { status: 204 };
    }
    const body = request.body === '' ? {} : readJsonObject(request.body);
    if (method === 'POST' && path === '/control/users' && typeof body.email === 'string') {
      const user = this.addUser(body.email, typeof body.workspaceName === 'string' ? body.workspaceName : undefined);
      return { status: 201, body: user };
    }
    if (method === 'POST' && path === '/control/invitations' && typeof body.email === 'string') {
      const invitation = this.addInvitation(body.email, {
        workspaceName: typeof body.workspaceName === 'string' ? body.workspaceName : undefined,
        role: body.role === 'admin' || body.role === 'supervisor' || body.role === 'member' ? body.role : undefined,
        expiresAt: typeof body.expiresAt === 'string' ? body.expiresAt : undefined,
      });
      return { status: 201, body: invitation };
    }
    if (method === 'POST' && path === '/control/faults' && typeof body.path === 'string' && typeof body.fault === 'string') {
      const fault = body.fault as Fault | 'none';
      if (!['slow', 'server_error', 'auth_revoked', 'other_tenant', 'none'].includes(fault)) return envelope(400, 'VALIDATION_FAILED');
      this.setFault(body.path, fault, {
        times: typeof body.times === 'number' ? body.times : undefined,
        delayMs: typeof body.delayMs === 'number' ? body.delayMs : undefined,
      });
      return { status: 204 };
    }
    if (method === 'POST' && path === '/control/access-lifetime' && typeof body.seconds === 'number') {
      this.accessExpiresInSeconds = body.seconds;
      return { status: 204 };
    }
    return envelope(404, 'NOT_FOUND');
  }

  private consumeCode(email: string, otp: string): void {
    if (this.codes.get(email) !== otp) throw new ApiFailure(401, 'AUTH_INVALID');
    this.codes.delete(email);
  }

  private sendCode(request: DoubleRequest): DoubleResponse {
    const { email } = parseBody(request, AuthOtpSendRequestSchema);
    this.codes.set(email, String(randomInt(0, 1_000_000)).padStart(6, '0'));
    return { status: 200, body: { specVersion: '1.0', status: 'accepted' } };
  }

  private verifyCode(request: DoubleRequest): DoubleResponse {
    const { email, otp, device } = parseBody(request, AuthOtpVerifyRequestSchema);
    this.consumeCode(email, otp);
    const user = this.users.get(email);
    if (user) return { status: 200, body: this.issue(user, device) };
    const onboardingToken = token();
    const expiresAtMs = Date.now() + ONBOARDING_LIFETIME_MS;
    this.onboardings.set(onboardingToken, { email, expiresAtMs });
    return {
      status: 200,
      body: {
        specVersion: '1.0',
        status: 'onboarding_required',
        onboardingToken,
        onboardingExpiresAt: new Date(expiresAtMs).toISOString(),
        invitationAvailable: this.openInvitation(email) !== undefined,
      },
    };
  }

  private signOutAllWithCode(request: DoubleRequest): DoubleResponse {
    const { email, otp } = parseBody(request, AuthOtpSignOutAllDevicesRequestSchema);
    this.consumeCode(email, otp);
    const user = this.users.get(email);
    if (user) this.endDevices(user.id, 'signed_out');
    return { status: 204 };
  }

  private onboarding(request: DoubleRequest): Onboarding & { token: string } {
    const onboardingToken = bearer(request);
    const found = this.onboardings.get(onboardingToken);
    if (!found || found.expiresAtMs <= Date.now()) throw new ApiFailure(401, 'AUTH_INVALID');
    return { ...found, token: onboardingToken };
  }

  private openInvitation(email: string): Invitation | undefined {
    return this.invitations.find((invitation) => invitation.email === email && !invitation.used && Date.parse(invitation.expiresAt) > Date.now());
  }

  private previewInvitation(request: DoubleRequest): DoubleResponse {
    const { email } = this.onboarding(request);
    parseBody(request, OnboardingInvitationRequestSchema);
    const invitation = this.openInvitation(email);
    return {
      status: 200,
      body: {
        specVersion: '1.0',
        invitation: invitation
          ? { id: invitation.id, workspaceName: invitation.workspaceName, role: invitation.role, expiresAt: invitation.expiresAt }
          : null,
      },
    };
  }

  private createWorkspace(request: DoubleRequest): DoubleResponse {
    const onboarding = this.onboarding(request);
    const { displayName, device } = parseBody(request, CreateWorkspaceOnboardingRequestSchema);
    if (this.users.has(onboarding.email)) throw new ApiFailure(409, 'CONFLICT');
    this.onboardings.delete(onboarding.token);
    const user = this.addUser(onboarding.email, displayName);
    return { status: 200, body: this.issue(user, device) };
  }

  private acceptInvitation(request: DoubleRequest): DoubleResponse {
    const onboarding = this.onboarding(request);
    const { device, invitationId } = parseBody(request, AcceptWorkspaceInvitationRequestSchema);
    const invitation = this.invitations.find(
      (candidate) => candidate.email === onboarding.email && (invitationId === undefined || candidate.id === invitationId),
    );
    if (!invitation || Date.parse(invitation.expiresAt) <= Date.now()) throw new ApiFailure(404, 'NOT_FOUND');
    if (invitation.used || this.users.has(onboarding.email)) throw new ApiFailure(409, 'CONFLICT');
    invitation.used = true;
    this.onboardings.delete(onboarding.token);
    const user = { id: randomUUID(), email: onboarding.email, tenantId: invitation.tenantId };
    this.users.set(user.email, user);
    return { status: 200, body: this.issue(user, device) };
  }

  // A device claim binds an installation to one account; another account's active device is a conflict.
  private issue(user: User, claim: DeviceClaim): unknown {
    const existing = [...this.devices.values()].find((device) => device.installationId === claim.installationId && device.status === 'active');
    if (existing && existing.userId !== user.id) throw new ApiFailure(409, 'CONFLICT');
    const device: Device = existing ?? {
      id: randomUUID(),
      userId: user.id,
      tenantId: user.tenantId,
      installationId: claim.installationId,
      platform: claim.platform,
      displayName: claim.displayName ?? null,
      status: 'active',
      lastSeenAt: new Date().toISOString(),
    };
    this.devices.set(device.id, device);
    return this.sessionFor(user, device);
  }

  private sessionFor(user: User, device: Device): unknown {
    const refreshToken = token();
    const accessToken = token();
    this.refreshTokens.set(refreshToken, { deviceId: device.id, used: false });
    this.accessTokens.set(accessToken, { deviceId: device.id, expiresAtMs: Date.now() + this.accessExpiresInSeconds * 1000 });
    device.lastSeenAt = new Date().toISOString();
    return {
      specVersion: '1.0',
      tokenType: 'Bearer',
      accessToken,
      refreshToken,
      accessExpiresInSeconds: this.accessExpiresInSeconds,
      refreshExpiresAt: new Date(Date.now() + 30 * 86_400_000).toISOString(),
      user: { id: user.id, tenantId: user.tenantId },
      device: { id: device.id, status: 'active' },
    };
  }

  private refresh(request: DoubleRequest, otherTenant: boolean): DoubleResponse {
    const { refreshToken, deviceInstallationId } = parseBody(request, AuthRefreshRequestSchema);
    const record = this.refreshTokens.get(refreshToken);
    if (!record) throw new ApiFailure(401, 'AUTH_INVALID');
    // Single use: a token presented again was rotated away already.
    if (record.used) throw new ApiFailure(401, 'AUTH_REVOKED');
    const device = this.devices.get(record.deviceId);
    if (!device || device.status !== 'active') throw new ApiFailure(401, 'AUTH_REVOKED');
    if (device.installationId !== deviceInstallationId) throw new ApiFailure(401, 'AUTH_INVALID');
    record.used = true;
    const user = [...this.users.values()].find((candidate) => candidate.id === device.userId);
    if (!user) throw new ApiFailure(401, 'AUTH_REVOKED');
    if (otherTenant) {
      user.tenantId = randomUUID();
      this.tenants.set(user.tenantId, 'Andere Firma');
      device.tenantId = user.tenantId;
    }
    return { status: 200, body: this.sessionFor(user, device) };
  }

  private currentDevice(request: DoubleRequest): Device {
    const record = this.accessTokens.get(bearer(request));
    if (!record || record.expiresAtMs <= Date.now()) throw new ApiFailure(401, 'AUTH_INVALID');
    const device = this.devices.get(record.deviceId);
    if (!device || device.status !== 'active') throw new ApiFailure(401, 'AUTH_REVOKED');
    device.lastSeenAt = new Date().toISOString();
    return device;
  }

  private endDevice(device: Device, status: 'signed_out' | 'revoked'): void {
    device.status = status;
    for (const [key, record] of this.refreshTokens) if (record.deviceId === device.id) this.refreshTokens.delete(key);
    for (const [key, record] of this.accessTokens) if (record.deviceId === device.id) this.accessTokens.delete(key);
  }

  private endDevices(userId: string, status: 'signed_out' | 'revoked'): void {
    for (const device of this.devices.values()) if (device.userId === userId && device.status === 'active') this.endDevice(device, status);
  }

  private signOutCurrent(request: DoubleRequest): DoubleResponse {
    const device = this.currentDevice(request);
    requireNoBody(request);
    this.endDevice(device, 'signed_out');
    return { status: 204 };
  }

  private listDevices(request: DoubleRequest): DoubleResponse {
    const current = this.currentDevice(request);
    requireNoBody(request);
    const devices = [...this.devices.values()]
      .filter((device) => device.userId === current.userId)
      .map((device) => ({
        id: device.id,
        platform: device.platform,
        displayName: device.displayName,
        status: device.status,
        lastSeenAt: device.lastSeenAt,
        isCurrent: device.id === current.id,
      }));
    return { status: 200, body: { specVersion: '1.0', devices } };
  }

  private revokeDevice(request: DoubleRequest, deviceId: string): DoubleResponse {
    const current = this.currentDevice(request);
    requireNoBody(request);
    if (!UuidSchema.safeParse(deviceId).success) throw new ApiFailure(400, 'VALIDATION_FAILED');
    const device = this.devices.get(deviceId);
    if (!device || device.userId !== current.userId) throw new ApiFailure(404, 'NOT_FOUND');
    if (device.status === 'active') this.endDevice(device, 'revoked');
    return { status: 204 };
  }

  private signOutAll(request: DoubleRequest): DoubleResponse {
    const current = this.currentDevice(request);
    requireNoBody(request);
    this.endDevices(current.userId, 'signed_out');
    return { status: 204 };
  }
}
