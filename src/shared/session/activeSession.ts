import type { ActiveDesktopSession } from '@rir-cti/contracts/identity';

export { ActiveDesktopSessionSchema, type ActiveDesktopSession } from '@rir-cti/contracts/identity';

export type DesktopSessionState =
  | { status: 'restoring' }
  | { status: 'restore_failed'; reason: 'network' | 'vault' }
  | { status: 'anonymous' }
  | { status: 'authenticated'; session: ActiveDesktopSession };
