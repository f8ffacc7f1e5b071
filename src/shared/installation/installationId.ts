import { UuidSchema } from '@rir-cti/contracts/identity';
import { invoke, isInsideDesktopShell } from '../shell/shellClient';

export class InstallationIdError extends Error {
  constructor() {
    super('Installation identifier unavailable');
    this.name = 'InstallationIdError';
  }
}

// A plain browser (preview) has no installation of its own: one random id per page load, memory only.
let previewInstallationId: string = crypto.randomUUID();

export async function getInstallationId(): Promise<string> {
  if (!isInsideDesktopShell()) return previewInstallationId;
  return checkedInstallationId(invoke<unknown>('get_or_create_installation_id'));
}

// The shell's answer to "get_or_create_installation_id", asked by whoever holds the promise.
export async function checkedInstallationId(answer: Promise<unknown>): Promise<string> {
  let reply: unknown;
  try {
    reply = await answer;
  } catch {
    throw new InstallationIdError();
  }
  // The native side accepts more spellings than the contract; only the contract's form is sent on.
  const parsed = UuidSchema.safeParse(reply);
  if (!parsed.success) throw new InstallationIdError();
  return parsed.data;
}

// Another account in the preview must not look like the same device to the identity service.
export function rotateBrowserPreviewInstallationIdForAccountChange(): void {
  if (isInsideDesktopShell()) return;
  previewInstallationId = crypto.randomUUID();
}
