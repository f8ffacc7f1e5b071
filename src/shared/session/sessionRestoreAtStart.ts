import { publicServiceOrigins } from '../config/serviceOrigins';
import { invoke, isInsideDesktopShell } from '../shell/shellClient';
import type { ActiveDesktopSession } from './activeSession';

// The session restore the entry module begins before the app's modules run. Reading and evaluating
// them, about half a megabyte, and React's first render took most of the time from the page's first
// script to its first question; the restore's round trips now run meanwhile. The first question goes
// out before even the schemas that check the answers are read. The session provider's first restore
// takes it; any later one asks anew.
let begun: Promise<ActiveDesktopSession | null> | null = null;

// Inside the shell only: a plain browser has no stored session to restore at start.
export function beginSessionRestoreAtStart(): void {
  if (begun !== null || !isInsideDesktopShell()) return;
  const installationAnswer = invoke<unknown>('get_or_create_installation_id');
  // A refusal is the restore's to report once the check below has read it, not an unhandled rejection.
  installationAnswer.catch(() => undefined);
  const restore = Promise.all([import('./nativeSessionRefresh'), import('../installation/installationId')]).then(
    ([{ refreshNativeSession }, { checkedInstallationId }]) =>
      refreshNativeSession(publicServiceOrigins.identity, checkedInstallationId(installationAnswer)),
  );
  // Its failure is the session provider's to show once it takes the restore.
  restore.catch(() => undefined);
  begun = restore;
}

export function takeSessionRestoreBegunAtStart(): Promise<ActiveDesktopSession | null> | null {
  const taken = begun;
  begun = null;
  return taken;
}
