import { Link } from '@tanstack/react-router';
import { Surface } from '@rir-cti/design-system/Surface';
import { ExternalLink, TriangleAlert } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { contactActions } from '../../../shared/contacts/contactActions';
import { appVersion, type AppVersionPort } from '../api/appVersion';
import {
  callJournalStoragePreference,
  CallJournalStoragePreferenceError,
  type CallJournalStorageMode,
  type CallJournalStoragePreferenceCode,
  type CallJournalStoragePreferencePort,
  type CallJournalStorageProjection,
} from '../api/callJournalStoragePreference';
import { desktopUpdate, type DesktopUpdatePort } from '../api/desktopUpdate';
import type { StorageRecordSource } from '../model/desktopUpdateController';
import { RECOVERY_TEXT, RECOVERY_TITLE } from '../model/storageTexts';
import { AppVersionFooter } from './AppVersionFooter';
import {
  ContactDestinationSettings,
  UnknownCallerSettings,
  type CaptureSettingsPort,
  type DestinationSettingsPort,
} from './ContactSettingsCards';
import { DistributionUpdateSettings } from './DistributionUpdateSettings';
import { StorageCard } from './StorageCard';

type PageState =
  | { status: 'loading' }
  | { status: 'load_error' }
  | { status: 'recovery_required' }
  | {
      status: 'ready';
      record: CallJournalStorageProjection;
      saveError: { code: CallJournalStoragePreferenceCode; requested: CallJournalStorageMode } | null;
    }
  | { status: 'saving'; record: CallJournalStorageProjection };

export type SettingsContentProps = {
  preferencePort?: CallJournalStoragePreferencePort;
  contactCapturePort?: CaptureSettingsPort;
  contactDestinationPort?: DestinationSettingsPort;
  desktopUpdatePort?: DesktopUpdatePort;
  appVersionPort?: AppVersionPort;
  telephonySetupLink?: { to: string; label: string };
};

function failureCode(error: unknown): CallJournalStoragePreferenceCode {
  return error instanceof CallJournalStoragePreferenceError ? error.code : 'unknown';
}

// While a storage change is unresolved no update may install or restart the program.
const unresolvedStorage: StorageRecordSource = {
  get: () => Promise.reject(new CallJournalStoragePreferenceError('migration_rollback_failed')),
};

export function SettingsContent({
  preferencePort = callJournalStoragePreference,
  contactCapturePort = contactActions,
  contactDestinationPort = contactActions,
  desktopUpdatePort = desktopUpdate,
  appVersionPort = appVersion,
  telephonySetupLink,
}: SettingsContentProps) {
  const [state, setState] = useState<PageState>({ status: 'loading' });
  const [vaultOpenFailed, setVaultOpenFailed] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    preferencePort.get().then(
      (record) => mounted.current && setState({ status: 'ready', record, saveError: null }),
      (error: unknown) =>
        mounted.current && setState({ status: failureCode(error) === 'migration_rollback_failed' ? 'recovery_required' : 'load_error' }),
    );
    return () => {
      mounted.current = false;
    };
  }, [preferencePort]);

  const changeMode = async (mode: CallJournalStorageMode) => {
    if (state.status !== 'ready') return;
    const kept = state.record;
    setState({ status: 'saving', record: kept });
    try {
      const record = await preferencePort.set(mode);
      if (mounted.current) setState({ status: 'ready', record, saveError: null });
    } catch (error) {
      if (!mounted.current) return;
      const code = failureCode(error);
      setState(
        code === 'migration_rollback_failed'
          ? { status: 'recovery_required' }
          : { status: 'ready', record: kept, saveError: { code, requested: mode } },
      );
    }
  };

  const openVault = async () => {
    setVaultOpenFailed(false);
    try {
      await preferencePort.openVaultManagement();
    } catch {
      if (mounted.current) setVaultOpenFailed(true);
    }
  };

  const record = state.status === 'ready' || state.status === 'saving' ? state.record : null;
  const updateStoragePort = useMemo(
    () => (state.status === 'recovery_required' ? unresolvedStorage : preferencePort),
    [state.status, preferencePort],
  );

  return (
    <div className="settings">
      <header className="page-header">
        <p className="page-eyebrow">App</p>
        <h1>Einstellungen</h1>
      </header>
      {state.status === 'loading' ? <p className="settings-loading">Wird geladen</p> : null}
      {state.status === 'load_error' ? (
        <Surface className="settings-card">
          <div className="settings-card-icon settings-card-icon--danger" aria-hidden="true">
            <TriangleAlert size={18} strokeWidth={1.8} />
          </div>
          <div className="settings-card-body">
            <p className="settings-alert" role="alert">
              Einstellung konnte nicht geladen werden
            </p>
          </div>
        </Surface>
      ) : null}
      {state.status === 'recovery_required' ? (
        <Surface className="settings-card">
          <div className="settings-card-icon settings-card-icon--danger" aria-hidden="true">
            <TriangleAlert size={18} strokeWidth={1.8} />
          </div>
          <div className="settings-card-body" role="alert">
            <h2>{RECOVERY_TITLE}</h2>
            <p className="settings-text">{RECOVERY_TEXT}</p>
          </div>
        </Surface>
      ) : null}
      {record ? (
        <StorageCard
          record={record}
          saving={state.status === 'saving'}
          saveError={state.status === 'ready' ? (state.saveError?.code ?? null) : null}
          vaultOpenFailed={vaultOpenFailed}
          onToggle={() => void changeMode(record.mode === 'system_vault' ? 'session_only' : 'system_vault')}
          // A retry asks again for what the user chose, never for the mode already in force.
          onRetry={() => state.status === 'ready' && state.saveError && void changeMode(state.saveError.requested)}
          onOpenVault={() => void openVault()}
        />
      ) : null}
      <UnknownCallerSettings port={contactCapturePort} />
      <ContactDestinationSettings port={contactDestinationPort} />
      {telephonySetupLink ? (
        <Surface className="settings-card">
          <div className="settings-card-icon" aria-hidden="true">
            <ExternalLink size={18} strokeWidth={1.8} />
          </div>
          <div className="settings-card-body">
            <h2>Telefonnummern-Links</h2>
            <p className="settings-text">Telefonnummern-Links direkt mit der App deiner Telefonanlage öffnen, zum Beispiel Webex.</p>
            <Link className="settings-link" to={telephonySetupLink.to}>
              {telephonySetupLink.label}
            </Link>
          </div>
        </Surface>
      ) : null}
      <DistributionUpdateSettings port={desktopUpdatePort} storagePreferencePort={updateStoragePort} storageMode={record?.mode ?? null} />
      <AppVersionFooter port={appVersionPort} />
    </div>
  );
}
