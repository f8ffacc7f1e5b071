import type { AuthSession } from '@rir-cti/contracts/identity';
import type { ActiveDesktopSession } from '../activeSession';

export const TEST_INSTALLATION_ID = '6f1c2a4e-7b3d-4e8f-9a0b-1c2d3e4f5a6b';

export function testSession(token = 'a'.repeat(43)): ActiveDesktopSession {
  return {
    specVersion: '1.0',
    tokenType: 'Bearer',
    accessToken: token,
    accessExpiresInSeconds: 900,
    refreshExpiresAt: '2030-01-01T00:00:00+00:00',
    user: { id: '0b9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', tenantId: '1c9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e' },
    device: { id: '2d9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', status: 'active' },
  };
}

export function issuedSession(accessToken = 'a'.repeat(43), refreshToken = 'r'.repeat(43)): AuthSession {
  const session = testSession(accessToken);
  return {
    specVersion: session.specVersion,
    tokenType: session.tokenType,
    accessToken: session.accessToken,
    refreshToken,
    accessExpiresInSeconds: session.accessExpiresInSeconds,
    refreshExpiresAt: session.refreshExpiresAt,
    user: session.user,
    device: session.device,
  };
}

export function apiErrorResponse(status: number, code: string): Response {
  return new Response(JSON.stringify({ specVersion: '1.0', error: { code, requestId: 'req-1' } }), {
    status,
    headers: { 'content-type': 'application/json' },
  });
}

export function jsonResponse(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
}
