import { errorCode } from '@rir-cti/contracts/failureCode';
import { ObservableState } from '../../../shared/state/observableState';
import type { CallJournalStorageProjection } from '../api/callJournalStoragePreference';
import {
  DesktopUpdateError,
  type DesktopUpdateAvailability,
  type DesktopUpdateFailureCode,
  type DesktopUpdatePort,
  type DesktopUpdateProgress,
} from '../api/desktopUpdate';

export type StorageRecordSource = { get(): Promise<CallJournalStorageProjection> };

export type CardState =
  | { status: 'checking' }
  | { status: 'ready'; availability: DesktopUpdateAvailability }
  | { status: 'installing'; availability: DesktopUpdateAvailability; progress: DesktopUpdateProgress }
  | { status: 'restart_ready'; availability: DesktopUpdateAvailability }
  | { status: 'error'; code: DesktopUpdateFailureCode; previous: DesktopUpdateAvailability | null };

export type GateAction = 'install' | 'relaunch';
export type Gate =
  | { status: 'idle' }
  | { status: 'checking' | 'confirmation' | 'unavailable' | 'recovery_required'; action: GateAction }
  | { status: 'relaunch_failed'; action: 'relaunch' };

export type DesktopUpdateState = { readonly card: CardState; readonly gate: Gate };

// Whether the user has accepted that a session-only call history is lost by the restart.
export type HistoryLoss = 'accepted' | 'not_accepted';

function failureCode(error: unknown, fallback: DesktopUpdateFailureCode): DesktopUpdateFailureCode {
  return error instanceof DesktopUpdateError ? error.code : fallback;
}

// The update card's flow: the check, the install with its progress, the restart, and the gate in
// front of both that reads the call history's storage mode. One check, install or gate runs at a
// time; an answer while detached (the card gone) changes nothing the card shows.
export class DesktopUpdateController extends ObservableState<DesktopUpdateState> {
  private busy = false;
  private attached = false;

  constructor(private readonly port: DesktopUpdatePort) {
    super({ card: { status: 'checking' }, gate: { status: 'idle' } });
  }

  // The first state shows the check as running; attaching starts it.
  attach(): () => void {
    this.attached = true;
    void this.check();
    return () => {
      this.attached = false;
    };
  }

  runCheck(): void {
    if (this.busy) return;
    this.update({ card: { status: 'checking' } });
    void this.check();
  }

  cancelGate(): void {
    this.update({ gate: { status: 'idle' } });
  }

  async runGated(action: GateAction, loss: HistoryLoss, storage: StorageRecordSource): Promise<void> {
    if (this.busy) return;
    const { card } = this.getState();
    if (card.status !== (action === 'install' ? 'ready' : 'restart_ready')) return;
    if (card.status !== 'ready' && card.status !== 'restart_ready') return;
    const availability = card.availability;
    this.busy = true;
    try {
      this.update({ gate: { status: 'checking', action } });
      // Read anew before every install and restart: a mode changed meanwhile must never slip through.
      let record: CallJournalStorageProjection;
      try {
        record = await storage.get();
      } catch (error) {
        this.update({ gate: { status: errorCode(error) === 'migration_rollback_failed' ? 'recovery_required' : 'unavailable', action } });
        return;
      }
      if (record.mode === 'session_only' && loss !== 'accepted') {
        this.update({ gate: { status: 'confirmation', action } });
        return;
      }
      this.update({ gate: { status: 'idle' } });
      if (action === 'install') {
        await this.install(availability);
      } else {
        try {
          await this.port.relaunch();
        } catch {
          if (this.attached) this.update({ gate: { status: 'relaunch_failed', action: 'relaunch' } });
        }
      }
    } finally {
      this.busy = false;
    }
  }

  private async check(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const availability = await this.port.check();
      if (this.attached) this.update({ card: { status: availability.restartRequired ? 'restart_ready' : 'ready', availability } });
    } catch (error) {
      if (this.attached) this.update({ card: { status: 'error', code: failureCode(error, 'check_failed'), previous: null } });
    } finally {
      this.busy = false;
    }
  }

  private async install(availability: DesktopUpdateAvailability): Promise<void> {
    this.update({ card: { status: 'installing', availability, progress: { phase: 'download', downloadedBytes: 0, totalBytes: null } } });
    try {
      await this.port.install((progress) => {
        if (this.attached) this.update({ card: { status: 'installing', availability, progress } });
      });
      if (this.attached) this.update({ card: { status: 'restart_ready', availability } });
    } catch (error) {
      if (this.attached) this.update({ card: { status: 'error', code: failureCode(error, 'installation_failed'), previous: availability } });
    }
  }
}
