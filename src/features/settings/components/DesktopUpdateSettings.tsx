import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { Check, Download, RefreshCw, RotateCw, TriangleAlert } from 'lucide-react';
import { useDesktopUpdate } from '../hooks/useDesktopUpdate';
import type { CallJournalStorageMode } from '../api/callJournalStoragePreference';
import type { DesktopUpdateFailureCode, DesktopUpdatePort, DesktopUpdateProgress } from '../api/desktopUpdate';
import type { CardState, Gate, GateAction, HistoryLoss, StorageRecordSource } from '../model/desktopUpdateController';

export type DesktopUpdateSettingsProps = {
  port: DesktopUpdatePort;
  storagePreferencePort: StorageRecordSource;
  storageMode: CallJournalStorageMode | null;
};

export const UPDATE_FAILURE_TEXTS: Readonly<Record<DesktopUpdateFailureCode, { label: string; detail: string }>> = {
  check_failed: {
    label: 'Updateprüfung derzeit nicht möglich',
    detail: 'Die Updatequelle konnte nicht geprüft werden. Versuche es erneut.',
  },
  download_failed: {
    label: 'Update konnte nicht heruntergeladen werden',
    detail: 'Der Download wurde unterbrochen. Versuche es erneut, sobald die Verbindung verfügbar ist.',
  },
  verification_failed: {
    label: 'Update konnte nicht sicher geprüft werden',
    detail:
      'Die Sicherheitsprüfung wurde nicht abgeschlossen. Das Update wird nicht installiert. Versuche es erneut oder kontaktiere den Support.',
  },
  installation_failed: {
    label: 'Update konnte nicht installiert werden',
    detail: 'Die Installation wurde nicht abgeschlossen. Die App bleibt geöffnet. Versuche es erneut oder kontaktiere den Support.',
  },
};

const STORAGE_LINES: Record<CallJournalStorageMode | 'none', string> = {
  system_vault: 'Die Anruf-Historie wird dauerhaft verschlüsselt gespeichert.',
  session_only: 'Die Anruf-Historie wird nur bis zum nächsten App-Neustart gespeichert.',
  none: 'Die Speicherart der Anruf-Historie wird vor Installation und Neustart geprüft.',
};

function downloadPercent(progress: DesktopUpdateProgress): number | null {
  if (progress.totalBytes === null || progress.totalBytes === 0) return null;
  return Math.min(100, Math.round((progress.downloadedBytes / progress.totalBytes) * 100));
}

export function DesktopUpdateSettings({ port, storagePreferencePort, storageMode }: DesktopUpdateSettingsProps) {
  const { card: state, gate, controller } = useDesktopUpdate(port);
  const runCheck = () => controller.runCheck();
  const runGated = (action: GateAction, loss: HistoryLoss) => controller.runGated(action, loss, storagePreferencePort);

  const inView = state.status === 'error' ? state.previous : state.status === 'checking' ? null : state.availability;
  const heading = headingRow(state);
  const gateIdle = gate.status === 'idle';

  return (
    <Surface className="settings-card update-card">
      <div className="settings-card-icon" aria-hidden="true">
        <Download size={18} strokeWidth={1.8} />
      </div>
      <div className="settings-card-body">
        <div className="settings-card-heading">
          <div>
            <h2>App-Updates</h2>
            <p className="settings-card-subtitle">{heading}</p>
          </div>
          {state.status === 'ready' && state.availability.nextVersion === null ? (
            <Button onClick={runCheck}>
              <RefreshCw size={15} aria-hidden="true" />
              Erneut prüfen
            </Button>
          ) : null}
          {state.status === 'ready' && state.availability.nextVersion !== null ? (
            <Button onClick={() => void runGated('install', 'not_accepted')} disabled={!gateIdle}>
              <Download size={15} aria-hidden="true" />
              Update installieren
            </Button>
          ) : null}
          {state.status === 'restart_ready' ? (
            <Button onClick={() => void runGated('relaunch', 'not_accepted')} disabled={!gateIdle}>
              <RotateCw size={15} aria-hidden="true" />
              App neu starten
            </Button>
          ) : null}
          {state.status === 'error' ? (
            <Button onClick={runCheck}>
              <RefreshCw size={15} aria-hidden="true" />
              Erneut versuchen
            </Button>
          ) : null}
        </div>
        {state.status === 'installing' ? <InstallProgress progress={state.progress} /> : null}
        {state.status !== 'installing' && inView?.nextVersion && inView.releaseNotes ? (
          <p className="update-notes">{inView.releaseNotes}</p>
        ) : null}
        {state.status === 'error' ? (
          <p className="settings-alert" role="alert">
            {UPDATE_FAILURE_TEXTS[state.code].detail}
          </p>
        ) : null}
        <GateMessage
          gate={gate}
          onCancel={() => controller.cancelGate()}
          onConfirm={(action) => void runGated(action, 'accepted')}
          onRetry={(action) => void runGated(action, 'not_accepted')}
        />
        <p className="update-line">
          <Check size={14} aria-hidden="true" />
          Konten, Verbindungen und Einstellungen bleiben erhalten.
        </p>
        <p className="update-line update-line--secondary">{STORAGE_LINES[storageMode ?? 'none']}</p>
      </div>
    </Surface>
  );
}

function headingRow(state: CardState): string {
  switch (state.status) {
    case 'checking':
      return 'Suche nach Updates';
    case 'ready':
      return state.availability.nextVersion === null
        ? `Version ${state.availability.currentVersion} ist aktuell`
        : `Version ${state.availability.nextVersion} ist verfügbar`;
    case 'installing': {
      const suffix =
        state.progress.phase === 'download' ? 'wird heruntergeladen' : state.progress.phase === 'verification' ? 'wird sicher geprüft' : 'wird installiert';
      return `Version ${state.availability.nextVersion ?? ''} ${suffix}`;
    }
    case 'restart_ready':
      return `Version ${state.availability.nextVersion ?? ''} ist bereit`;
    case 'error':
      return UPDATE_FAILURE_TEXTS[state.code].label;
  }
}

function InstallProgress({ progress }: { progress: DesktopUpdateProgress }) {
  if (progress.phase === 'verification') return <p className="update-progress-line">Sicherheitsprüfung läuft</p>;
  if (progress.phase === 'installation') return <p className="update-progress-line">Installation läuft</p>;
  const percent = downloadPercent(progress);
  return (
    <div className="update-progress">
      <p className="update-progress-line">
        <span>Update wird heruntergeladen</span>
        <span>{percent === null ? 'Wird geladen' : `${percent} %`}</span>
      </p>
      {percent === null ? (
        <progress className="update-progress-bar" aria-label="Update wird heruntergeladen" />
      ) : (
        <progress className="update-progress-bar" aria-label="Update wird heruntergeladen" max={100} value={percent} />
      )}
    </div>
  );
}

function GateMessage({
  gate,
  onCancel,
  onConfirm,
  onRetry,
}: {
  gate: Gate;
  onCancel: () => void;
  onConfirm: (action: GateAction) => void;
  onRetry: (action: GateAction) => void;
}) {
  switch (gate.status) {
    case 'idle':
      return null;
    case 'checking':
      return (
        <p className="update-gate" role="status">
          Speicherung der Anruf-Historie wird geprüft
        </p>
      );
    case 'confirmation':
      return (
        <div className="settings-warning update-gate">
          <TriangleAlert size={16} aria-hidden="true" />
          <div>
            <strong>Anruf-Historie nur für diese Sitzung</strong>
            <p>
              Beim Update-Neustart wird diese Historie gelöscht. Aktiviere oben die dauerhafte Speicherung, um die Anrufe zu behalten,
              oder bestätige den Verlust ausdrücklich.
            </p>
            <div className="settings-actions">
              <button type="button" className="secondary-button" onClick={onCancel}>
                Abbrechen
              </button>
              <Button onClick={() => onConfirm(gate.action)}>
                {gate.action === 'install' ? 'Trotzdem installieren' : 'Trotzdem neu starten'}
              </Button>
            </div>
          </div>
        </div>
      );
    case 'unavailable':
      return (
        <div className="settings-alert-box update-gate" role="alert">
          <strong>Speicherung der Anruf-Historie konnte nicht geprüft werden</strong>
          <p>Das Update bleibt angehalten, damit keine Anruf-Historie unbemerkt verloren geht.</p>
          <Button onClick={() => onRetry(gate.action)}>Erneut versuchen</Button>
        </div>
      );
    case 'relaunch_failed':
      return (
        <div className="settings-alert-box update-gate" role="alert">
          <strong>App konnte nicht neu gestartet werden</strong>
          <p>Die App bleibt geöffnet. Versuche den Neustart erneut.</p>
          <Button onClick={() => onRetry('relaunch')}>Erneut versuchen</Button>
        </div>
      );
    case 'recovery_required':
      return (
        <div className="settings-alert-box update-gate" role="alert">
          <strong>Update wegen unvollständiger Speicherung angehalten</strong>
          <p>
            Einige Anrufe könnten bereits dauerhaft gespeichert sein. Lass die App geöffnet und kontaktiere den Support. Ein erneuter
            Versuch oder Neustart behebt diesen Zustand nicht automatisch.
          </p>
        </div>
      );
  }
}
