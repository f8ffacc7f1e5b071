import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { ExternalLink, KeyRound, RotateCw, TriangleAlert } from 'lucide-react';
import type { CallJournalStoragePreferenceCode, CallJournalStorageProjection } from '../api/callJournalStoragePreference';
import { saveErrorPresentation, VAULT_PRESENTATION } from '../model/storageTexts';

export type StorageCardProps = {
  record: CallJournalStorageProjection;
  saving: boolean;
  saveError: CallJournalStoragePreferenceCode | null;
  vaultOpenFailed: boolean;
  onToggle: () => void;
  onRetry: () => void;
  onOpenVault: () => void;
};

export function StorageCard({ record, saving, saveError, vaultOpenFailed, onToggle, onRetry, onOpenVault }: StorageCardProps) {
  const vault = VAULT_PRESENTATION[record.vaultKind];
  const persistent = record.mode === 'system_vault';
  const error = saveError ? saveErrorPresentation(saveError, record.vaultKind) : null;
  return (
    <Surface className="settings-card">
      <div className="settings-card-icon" aria-hidden="true">
        <KeyRound size={18} strokeWidth={1.8} />
      </div>
      <div className="settings-card-body">
        <div className="settings-card-heading">
          <div>
            <h2>Lokale Datenspeicherung</h2>
            <p className="settings-card-subtitle">{vault.label}</p>
          </div>
          <button
            type="button"
            role="switch"
            className="storage-switch"
            aria-label="System-Tresor für die Anruf-Historie verwenden"
            aria-checked={persistent}
            disabled={saving}
            onClick={onToggle}
          >
            <span className="storage-switch-knob" />
          </button>
        </div>
        <div className="settings-row">
          <span>Anruf-Historie</span>
          <span className="settings-row-value">{persistent ? 'Dauerhaft verschlüsselt' : 'Nur diese Sitzung'}</span>
        </div>
        <p className="settings-text">
          {persistent
            ? `Der Schlüssel für die dauerhafte Anruf-Historie wird im ${vault.label} gespeichert. Ein vorübergehender Tresorfehler ändert diese Auswahl nicht.`
            : 'Unkritische App-Daten werden weiterhin lokal gespeichert. Nur die Anruf-Historie wird beim Beenden der App verworfen.'}
        </p>
        <div className="storage-classes" role="group" aria-label="Lokale Datenklassen">
          <div className="storage-class">
            <strong>Immer lokal</strong>
            <span>Einstellungen und Verknüpfungsstatus</span>
          </div>
          <div className="storage-class">
            <strong>Immer geschützt</strong>
            <span>API-Schlüssel, Zugangsdaten und importierte Kontakte</span>
          </div>
        </div>
        {!persistent ? (
          <div className="settings-warning">
            <TriangleAlert size={16} aria-hidden="true" />
            <div>
              <strong>Dauerhafte Speicherung deaktiviert</strong>
              <p>
                Die Anruf-Historie bleibt verschlüsselt, wird aber beim Beenden der App gelöscht. API-Schlüssel und Schlüssel für
                importierte Kontaktdaten bleiben unabhängig davon im System-Tresor.
              </p>
            </div>
          </div>
        ) : null}
        {error && !saving ? (
          <div className="settings-alert-box" role="alert">
            <strong>{error.title}</strong>
            <p>{error.text}</p>
            <div className="settings-actions">
              {saveError === 'vault_unavailable' ? (
                <button type="button" className="secondary-button" onClick={onOpenVault}>
                  <ExternalLink size={15} aria-hidden="true" />
                  {vault.actionLabel}
                </button>
              ) : null}
              <Button onClick={onRetry}>
                <RotateCw size={15} aria-hidden="true" />
                Erneut versuchen
              </Button>
            </div>
            {vaultOpenFailed ? <p className="settings-alert-detail">System-Tresor konnte nicht geöffnet werden</p> : null}
          </div>
        ) : null}
      </div>
    </Surface>
  );
}
