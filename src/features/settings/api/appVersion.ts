import { CodedError } from '@rir-cti/contracts/failureCode';
import { readAppVersion } from '../../../shared/shell/appOperations';
import { isInsideDesktopShell } from '../../../shared/shell/shellClient';

export type AppVersionPort = { get(): Promise<string> };

// Reads the configured version from the shell; it never asks the update feed.
export class NativeAppVersionPort implements AppVersionPort {
  async get(): Promise<string> {
    if (!isInsideDesktopShell()) return 'Vorschau';
    const reply = await readAppVersion();
    const version = typeof reply === 'string' ? reply.trim() : '';
    if (version.length === 0 || version.length > 64) throw new CodedError('APP_VERSION_INVALID');
    return version;
  }
}

export const appVersion: AppVersionPort = new NativeAppVersionPort();
