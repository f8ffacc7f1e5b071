import { z } from 'zod/mini';

export const ActiveDesktopSessionSchema = z.strictObject({
  specVersion: z.literal('1.0'),
  tokenType: z.literal('Bearer'),
  accessToken: z.string().check(z.minLength(43), z.maxLength(512)),
  accessExpiresInSeconds: z.int().check(z.minimum(1), z.maximum(3600)),
  refreshExpiresAt: z.iso.datetime({ offset: true }),
  user: z.strictObject({ id: z.uuid(), tenantId: z.uuid() }),
  device: z.strictObject({ id: z.uuid(), status: z.literal('active') }),
});

export type ActiveDesktopSession = z.infer<typeof ActiveDesktopSessionSchema>;

export type DesktopSessionState =
  | { status: 'restoring' }
  | { status: 'restore_failed'; reason: 'network' | 'vault' }
  | { status: 'anonymous' }
  | { status: 'authenticated'; session: ActiveDesktopSession };
