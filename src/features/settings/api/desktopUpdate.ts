import { readAppVersion, restartProcess } from '../../../shared/shell/appOperations';
import { isInsideDesktopShell } from '../../../shared/shell/shellClient';
import { checkForUpdate, type ShellUpdateOffer } from '../../../shared/shell/updaterOperations';

export type DesktopUpdateAvailability = {
  currentVersion: string;
  nextVersion: string | null;
  releaseNotes: string | null;
  restartRequired?: boolean;
};

export type DesktopUpdateProgress = {
  phase: 'download' | 'verification' | 'installation';
  downloadedBytes: number;
  totalBytes: number | null;
};

export type DesktopUpdateFailureCode = 'check_failed' | 'download_failed' | 'verification_failed' | 'installation_failed';

export class DesktopUpdateError extends Error {
  readonly code: DesktopUpdateFailureCode;
  constructor(code: DesktopUpdateFailureCode) {
    super(`DESKTOP_UPDATE_${code.toUpperCase()}`);
    this.name = 'DesktopUpdateError';
    this.code = code;
  }
}

export type DesktopUpdatePort = {
  check(): Promise<DesktopUpdateAvailability>;
  install(onProgress: (progress: DesktopUpdateProgress) => void): Promise<void>;
  relaunch(): Promise<void>;
};

export type UpdaterPlugin = { check(timeoutMilliseconds: number): Promise<ShellUpdateOffer | null> };

export const updaterPlugin: UpdaterPlugin = { check: checkForUpdate };

export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 300_000;

export function normaliseReleaseNotes(notes: string | null | undefined): string | null {
  const trimmed = (notes ?? '').trim();
  return trimmed === '' ? null : trimmed.slice(0, 2_000);
}

function withTimeout<T>(work: Promise<T>, milliseconds: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error('Request timed out')), milliseconds);
  });
  return Promise.race([work, timeout]).finally(() => clearTimeout(timer));
}

export type DesktopUpdateDependencies = {
  insideShell: () => boolean;
  plugin: UpdaterPlugin;
  readVersion: () => Promise<unknown>;
  restart: () => Promise<unknown>;
};

// Never two checks or two installations at a time, and never an offer reused after a failed check.
export class NativeDesktopUpdatePort implements DesktopUpdatePort {
  private offer: ShellUpdateOffer | null = null;
  private checkInFlight: Promise<DesktopUpdateAvailability> | null = null;
  private installInFlight: Promise<void> | null = null;
  private readyForRestart: DesktopUpdateAvailability | null = null;
  private readonly dependencies: DesktopUpdateDependencies;

  constructor(dependencies: DesktopUpdateDependencies) {
    this.dependencies = dependencies;
  }

  async check(): Promise<DesktopUpdateAvailability> {
    if (!this.dependencies.insideShell()) return { currentVersion: 'Vorschau', nextVersion: null, releaseNotes: null };
    if (this.installInFlight) await this.installInFlight;
    if (this.readyForRestart) return this.readyForRestart;
    if (this.checkInFlight) return this.checkInFlight;
    const running = this.freshCheck().finally(() => {
      this.checkInFlight = null;
    });
    this.checkInFlight = running;
    return running;
  }

  private async freshCheck(): Promise<DesktopUpdateAvailability> {
    const previous = this.offer;
    this.offer = null;
    if (previous) await previous.close().catch(() => undefined);
    try {
      const reply = await this.dependencies.readVersion();
      if (typeof reply !== 'string') throw new Error('version unreadable');
      const currentVersion = reply.trim();
      const offer = await withTimeout(this.dependencies.plugin.check(UPDATE_CHECK_TIMEOUT_MS), UPDATE_CHECK_TIMEOUT_MS);
      this.offer = offer;
      return {
        currentVersion,
        nextVersion: offer ? offer.version : null,
        releaseNotes: offer ? normaliseReleaseNotes(offer.notes) : null,
      };
    } catch {
      throw new DesktopUpdateError('check_failed');
    }
  }

  async install(onProgress: (progress: DesktopUpdateProgress) => void): Promise<void> {
    if (this.checkInFlight) await this.checkInFlight.catch(() => undefined);
    if (this.installInFlight) return this.installInFlight;
    if (this.readyForRestart) return;
    const offer = this.offer;
    if (!offer) throw new DesktopUpdateError('check_failed');
    const running = this.runInstall(offer, onProgress).finally(() => {
      this.installInFlight = null;
    });
    this.installInFlight = running;
    return running;
  }

  private async runInstall(offer: ShellUpdateOffer, onProgress: (progress: DesktopUpdateProgress) => void): Promise<void> {
    let totalBytes: number | null = null;
    let downloadedBytes = 0;
    let finished = false;
    // A download that timed out here may still report from the shell; its step is over.
    let settled = false;
    try {
      await withTimeout(
        offer.download((event) => {
          if (settled) return;
          if (event.event === 'Started') {
            totalBytes = event.contentLength ?? null;
            downloadedBytes = 0;
          } else if (event.event === 'Progress') {
            downloadedBytes += event.chunkLength;
          } else {
            finished = true;
            if (totalBytes !== null) downloadedBytes = totalBytes;
          }
          onProgress({ phase: finished ? 'verification' : 'download', downloadedBytes, totalBytes });
        }, UPDATE_DOWNLOAD_TIMEOUT_MS),
        UPDATE_DOWNLOAD_TIMEOUT_MS,
      );
    } catch {
      throw new DesktopUpdateError(finished ? 'verification_failed' : 'download_failed');
    } finally {
      settled = true;
    }
    onProgress({ phase: 'installation', downloadedBytes, totalBytes });
    try {
      await offer.install();
    } catch {
      throw new DesktopUpdateError('installation_failed');
    }
    this.readyForRestart = {
      currentVersion: offer.currentVersion,
      nextVersion: offer.version,
      releaseNotes: normaliseReleaseNotes(offer.notes),
      restartRequired: true,
    };
  }

  async relaunch(): Promise<void> {
    if (!this.dependencies.insideShell()) return;
    await this.dependencies.restart();
  }
}

export const desktopUpdate: DesktopUpdatePort = new NativeDesktopUpdatePort({
  insideShell: isInsideDesktopShell,
  plugin: updaterPlugin,
  readVersion: readAppVersion,
  restart: restartProcess,
});
