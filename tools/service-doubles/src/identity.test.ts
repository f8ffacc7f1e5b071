// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { IdentityDouble } from './identity';
import { startDouble, type StartedDouble } from './server';

const INSTALLATION = '6f1c2a4e-7b3d-4e8f-9a0b-1c2d3e4f5a6b';
const DEVICE = { installationId: INSTALLATION, platform: 'macos' };

describe('identity service double', () => {
  let double: IdentityDouble;
  let started: StartedDouble;

  beforeEach(async () => {
    double = new IdentityDouble();
    started = await startDouble(0, double.routes());
  });
  afterEach(() => started.close());

  async function post(path: string, body?: unknown, token?: string, rawBody?: string) {
    const headers: Record<string, string> = {};
    if (body !== undefined || rawBody !== undefined) headers['content-type'] = 'application/json';
    if (token) headers.authorization = `Bearer ${token}`;
    const response = await fetch(`${started.url}${path}`, { method: 'POST', headers, body: rawBody ?? (body === undefined ? undefined : JSON.stringify(body)) });
    const text = await response.text();
    return { status: response.status, body: text === '' ? undefined : (JSON.parse(text) as Record<string, unknown>) };
  }

  async function codeFor(email: string): Promise<string> {
    expect((await post('/v1/auth/otp/send', { email })).body).toEqual({ specVersion: '1.0', status: 'accepted' });
    const control = await fetch(`${started.url}/control/otp?email=${encodeURIComponent(email)}`);
    return ((await control.json()) as { code: string }).code;
  }

  async function signIn(email = 'anna@example.com', installationId = INSTALLATION) {
    const otp = await codeFor(email);
    const answer = await post('/v1/auth/otp/verify', { email, otp, device: { ...DEVICE, installationId } });
    expect(answer.status).toBe(200);
    return answer.body as { accessToken: string; refreshToken: string; user: { tenantId: string }; device: { id: string } };
  }

  const codeOf = (answer: { body?: Record<string, unknown> }) => (answer.body?.error as { code?: string } | undefined)?.code;

  it('rotates refresh tokens once each: a used token is refused as revoked, an unknown one as invalid', async () => {
    double.addUser('anna@example.com');
    const session = await signIn();
    const first = await post('/v1/auth/refresh', { refreshToken: session.refreshToken, deviceInstallationId: INSTALLATION });
    expect(first.status).toBe(200);
    expect(first.body).toMatchObject({ specVersion: '1.0', tokenType: 'Bearer', device: { id: session.device.id, status: 'active' } });
    expect(first.body?.refreshToken).not.toBe(session.refreshToken);

    const reused = await post('/v1/auth/refresh', { refreshToken: session.refreshToken, deviceInstallationId: INSTALLATION });
    expect(reused.status).toBe(401);
    expect(reused.body).toEqual({ specVersion: '1.0', error: { code: 'AUTH_REVOKED', requestId: expect.any(String) } });
    expect(codeOf(await post('/v1/auth/refresh', { refreshToken: 'u'.repeat(43), deviceInstallationId: INSTALLATION }))).toBe('AUTH_INVALID');
    const next = await post('/v1/auth/refresh', { refreshToken: first.body?.refreshToken, deviceInstallationId: INSTALLATION });
    expect(next.status).toBe(200);
  });

  it('signs a known user in with a single-use code and leads an unknown one into onboarding', async () => {
    double.addUser('anna@example.com');
    const otp = await codeFor('anna@example.com');
    expect(codeOf(await post('/v1/auth/otp/verify', { email: 'anna@example.com', otp: otp === '000000' ? '111111' : '000000', device: DEVICE }))).toBe('AUTH_INVALID');
    expect((await post('/v1/auth/otp/verify', { email: 'anna@example.com', otp, device: DEVICE })).status).toBe(200);
    expect(codeOf(await post('/v1/auth/otp/verify', { email: 'anna@example.com', otp, device: DEVICE }))).toBe('AUTH_INVALID');

    double.addInvitation('ben@example.com', { workspaceName: 'Nordlicht GmbH', role: 'supervisor' });
    const benCode = await codeFor('ben@example.com');
    const onboarding = await post('/v1/auth/otp/verify', { email: 'ben@example.com', otp: benCode, device: { ...DEVICE, installationId: 'ben-installation-0001' } });
    expect(onboarding.body).toMatchObject({ status: 'onboarding_required', invitationAvailable: true });
    const onboardingToken = String(onboarding.body?.onboardingToken);
    const preview = await post('/v1/onboarding/invitation', { platform: 'macos' }, onboardingToken);
    expect(preview.body).toMatchObject({ invitation: { workspaceName: 'Nordlicht GmbH', role: 'supervisor' } });
    const invitationId = (preview.body?.invitation as { id: string }).id;
    const accepted = await post('/v1/onboarding/invitations/accept', { device: { ...DEVICE, installationId: 'ben-installation-0001' }, invitationId }, onboardingToken);
    expect(accepted.status).toBe(200);
    expect(codeOf(await post('/v1/onboarding/invitations/accept', { device: DEVICE, invitationId }, onboardingToken))).toBe('AUTH_INVALID');

    const caraCode = await codeFor('cara@example.com');
    const cara = await post('/v1/auth/otp/verify', { email: 'cara@example.com', otp: caraCode, device: { ...DEVICE, installationId: 'cara-installation-01' } });
    expect(cara.body).toMatchObject({ invitationAvailable: false });
    const created = await post(
      '/v1/onboarding/workspaces',
      { displayName: 'Cara AG', device: { ...DEVICE, installationId: 'cara-installation-01' } },
      String(cara.body?.onboardingToken),
    );
    expect(created.body).toMatchObject({ tokenType: 'Bearer' });
  });

  it('refuses an installation still bound to another account', async () => {
    double.addUser('anna@example.com');
    double.addUser('dora@example.com');
    await signIn('anna@example.com');
    const otp = await codeFor('dora@example.com');
    expect(codeOf(await post('/v1/auth/otp/verify', { email: 'dora@example.com', otp, device: DEVICE }))).toBe('CONFLICT');
  });

  it.each([
    ['an unknown key', '/v1/auth/otp/send', '{"email":"anna@example.com","name":"Anna"}'],
    ['a repeated key', '/v1/auth/otp/send', '{"email":"anna@example.com","email":"b@example.com"}'],
    ['an address that is no e-mail', '/v1/auth/otp/send', '{"email":"anna"}'],
    ['a five-digit code', '/v1/auth/otp/verify', `{"email":"anna@example.com","otp":"12345","device":${JSON.stringify(DEVICE)}}`],
    ['an unknown device key', '/v1/auth/otp/verify', `{"email":"anna@example.com","otp":"123456","device":{"installationId":"${INSTALLATION}","platform":"macos","os":"x"}}`],
    ['a short installation id', '/v1/auth/refresh', `{"refreshToken":"${'r'.repeat(43)}","deviceInstallationId":"short"}`],
    ['a short refresh token', '/v1/auth/refresh', `{"refreshToken":"${'r'.repeat(42)}","deviceInstallationId":"${INSTALLATION}"}`],
    ['no JSON', '/v1/auth/otp/send', 'email=anna'],
  ])('refuses %s with the error envelope', async (_case, path, rawBody) => {
    const answer = await post(path, undefined, undefined, rawBody);
    expect(answer.status).toBe(400);
    expect(answer.body).toEqual({ specVersion: '1.0', error: { code: 'VALIDATION_FAILED', requestId: expect.any(String) } });
  });

  it('lists, revokes and signs out devices with the access token', async () => {
    double.addUser('anna@example.com');
    const desk = await signIn('anna@example.com', INSTALLATION);
    const laptop = await signIn('anna@example.com', 'laptop-installation-01');
    const list = await fetch(`${started.url}/v1/devices`, { headers: { authorization: `Bearer ${desk.accessToken}` } });
    const devices = ((await list.json()) as { devices: Array<{ id: string; isCurrent: boolean; status: string }> }).devices;
    expect(devices.map((device) => device.isCurrent)).toEqual([true, false]);

    const revoke = await fetch(`${started.url}/v1/devices/${laptop.device.id}`, { method: 'DELETE', headers: { authorization: `Bearer ${desk.accessToken}` } });
    expect(revoke.status).toBe(204);
    expect(codeOf(await post('/v1/auth/refresh', { refreshToken: laptop.refreshToken, deviceInstallationId: 'laptop-installation-01' }))).toBe('AUTH_INVALID');
    expect(double.deviceList().map((device) => device.status)).toEqual(['active', 'revoked']);

    expect((await post('/v1/devices/sign-out-current', undefined, desk.accessToken)).status).toBe(204);
    expect(codeOf(await post('/v1/devices/sign-out-current', undefined, desk.accessToken))).toBe('AUTH_INVALID');
  });

  it('signs out every device with a one-time code', async () => {
    double.addUser('anna@example.com');
    const desk = await signIn();
    const otp = await codeFor('anna@example.com');
    expect((await post('/v1/auth/otp/devices/sign-out-all', { email: 'anna@example.com', otp })).status).toBe(204);
    expect(double.deviceList().map((device) => device.status)).toEqual(['signed_out']);
    expect(codeOf(await post('/v1/auth/refresh', { refreshToken: desk.refreshToken, deviceInstallationId: INSTALLATION }))).toBe('AUTH_INVALID');
  });

  it('switches faults on through the control API', async () => {
    double.addUser('anna@example.com');
    const session = await signIn();
    const control = (body: unknown) => fetch(`${started.url}/control/faults`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

    expect((await control({ path: '/v1/auth/refresh', fault: 'other_tenant', times: 1 })).status).toBe(204);
    const moved = await post('/v1/auth/refresh', { refreshToken: session.refreshToken, deviceInstallationId: INSTALLATION });
    expect((moved.body?.user as { tenantId: string }).tenantId).not.toBe(session.user.tenantId);

    await control({ path: '/v1/devices', fault: 'server_error', times: 1 });
    expect((await fetch(`${started.url}/v1/devices`)).status).toBe(503);
    await control({ path: '*', fault: 'auth_revoked', times: 1 });
    expect(codeOf(await post('/v1/auth/otp/send', { email: 'anna@example.com' }))).toBe('AUTH_REVOKED');
    await control({ path: '/v1/auth/otp/send', fault: 'slow', delayMs: 300, times: 1 });
    const begun = Date.now();
    await post('/v1/auth/otp/send', { email: 'anna@example.com' });
    expect(Date.now() - begun).toBeGreaterThanOrEqual(250);
  });
});
