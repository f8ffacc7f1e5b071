import type { ActiveDesktopSession } from '../activeSession';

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
