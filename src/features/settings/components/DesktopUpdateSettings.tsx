import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { Check, Download, RefreshCw, RotateCw, TriangleAlert } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { CallJournalStorageMode, CallJournalStorageProjection } from '../infrastructure/callJournalStoragePreference';
import {
  DesktopUpdateError,
  type DesktopUpdateAvailability,
  type DesktopUpdateFailureCode,
  type DesktopUpdatePort,
  type DesktopUpdateProgress,
} from '../infrastructure/desktopUpdate';

export type StorageRecordSource = { get(): Promise<CallJournalStorageProjection> };

export type DesktopUpdateSettingsProps = {
  port: DesktopUpdatePort;
  storagePreferencePort: StorageRecordSource;
  storageMode: CallJournalStorageMode | null;
};

type CardState =
  | { status: 'checking' }
  | { status: 'ready'; availability: DesktopUpdateAvailability }
  | { status: 'installing'; availability: DesktopUpdateAvailability; progress: DesktopUpdateProgress }
  | { status: 'restart_ready'; availability: DesktopUpdateAvailability }
  | { status: 'error'; code: DesktopUpdateFailureCode; previous: DesktopUpdateAvailability | null };

type GateAction = 'install' | 'relaunch';
type Gate =
  | { status: 'idle' }
  | { status: 'checking' | 'confirmation' | 'unavailable' | 'recovery_required'; action: GateAction }
  | { status: 'relaunch_failed'; action: 'relaunch' };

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

function failureCode(error: unknown, fallback: DesktopUpdateFailureCode): DesktopUpdateFailureCode {
  return error instanceof DesktopUpdateError ? error.code : fallback;
}

function downloadPercent(progress: DesktopUpdateProgress): number | null {
  if (progress.totalBytes === null || progress.totalBytes === 0) return null;
  return Math.min(100, Math.round((progress.downloadedBytes / progress.totalBytes) * 100));
}

export function DesktopUpdateSettings({ port, storagePreferencePort, storageMode }: DesktopUpdateSettingsProps) {
  const [state, setState] = useState<CardState>({ status: 'checking' });
  const [gate, setGate] = useState<Gate>({ status: 'idle' });
  const busy = useRef(false);
  const mounted = useRef(true);

  // The check itself; whoever starts it has shown the card as checking (the first state does).
  const check = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      const availability = await port.check();
      if (mounted.current) setState({ status: availability.restartRequired ? 'restart_ready' : 'ready', availability });
    } catch (error) {
      if (mounted.current) setState({ status: 'error', code: failureCode(error, 'check_failed'), previous: null });
    } finally {
      busy.current = false;
    }
  }, [port]);

  const runCheck = () => {
    if (busy.current) return;
    setState({ status: 'checking' });
    void check();
  };

  // Another port's check shows from the render that hands the port in, not one render later.
  const [checkedPort, setCheckedPort] = useState(port);
  if (checkedPort !== port) {
    setCheckedPort(port);
    setState({ status: 'checking' });
  }

  useEffect(() => {
    mounted.current = true;
    // check sets state only after its await; this plugin version still counts that as synchronous.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void check();
    return () => {
      mounted.current = false;
    };
  }, [check]);

  const install = async (availability: DesktopUpdateAvailability) => {
    setState({ status: 'installing', availability, progress: { phase: 'download', downloadedBytes: 0, totalBytes: null } });
    try {
      await port.install((progress) => {
        if (mounted.current) setState({ status: 'installing', availability, progress });
      });
      if (mounted.current) setState({ status: 'restart_ready', availability });
    } catch (error) {
      if (mounted.current) setState({ status: 'error', code: failureCode(error, 'installation_failed'), previous: availability });
    }
  };

  const runGated = async (action: GateAction, lossAccepted: boolean) => {
    if (busy.current) return;
    if (state.status !== (action === 'install' ? 'ready' : 'restart_ready')) return;
    if (state.status !== 'ready' && state.status !== 'restart_ready') return;
    const availability = state.availability;
    busy.current = true;
    try {
      setGate({ status: 'checking', action });
      // Read anew before every install and restart: a mode changed meanwhile must never slip through.
      let record: CallJournalStorageProjection;
      try {
        record = await storagePreferencePort.get();
      } catch (error) {
        const code = typeof error === 'object' && error !== null && 'code' in error ? (error as { code: unknown }).code : null;
        setGate({ status: code === 'migration_rollback_failed' ? 'recovery_required' : 'unavailable', action });
        return;
      }
      if (record.mode === 'session_only' && !lossAccepted) {
        setGate({ status: 'confirmation', action });
        return;
      }
      setGate({ status: 'idle' });
      if (action === 'install') {
        await install(availability);
      } else {
        try {
          await port.relaunch();
        } catch {
          if (mounted.current) setGate({ status: 'relaunch_failed', action: 'relaunch' });
        }
      }
    } finally {
      busy.current = false;
    }
  };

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
            <Button onClick={() => void runGated('install', false)} disabled={!gateIdle}>
              <Download size={15} aria-hidden="true" />
              Update installieren
            </Button>
          ) : null}
          {state.status === 'restart_ready' ? (
            <Button onClick={() => void runGated('relaunch', false)} disabled={!gateIdle}>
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
          onCancel={() => setGate({ status: 'idle' })}
          onConfirm={(action) => void runGated(action, true)}
          onRetry={(action) => void runGated(action, false)}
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
