import type { CallJournalStoragePreferenceCode, VaultKind } from '../api/callJournalStoragePreference';

export type VaultPresentation = {
  label: string;
  actionLabel: string;
  unavailableTitle: string;
  unavailableText: string;
};

export const VAULT_PRESENTATION: Readonly<Record<VaultKind, VaultPresentation>> = {
  macos_keychain: {
    label: 'macOS-Schlüsselbund',
    actionLabel: 'Schlüsselbund anzeigen',
    unavailableTitle: 'macOS-Schlüsselbund konnte nicht verwendet werden',
    unavailableText:
      'In der Schlüsselbundverwaltung gibt es dafür keinen separaten Schalter. Beende Vir-Evazove vollständig, starte deinen Mac neu und versuche die Aktivierung erneut. Bleibt der Fehler bestehen, lass den Schlüsselbund prüfen und setze ihn nicht zurück.',
  },
  windows_credential_manager: {
    label: 'Windows-Anmeldeinformationsverwaltung',
    actionLabel: 'Tresor öffnen',
    unavailableTitle: 'System-Tresor ist gesperrt oder nicht verfügbar',
    unavailableText:
      'Öffne die Windows-Anmeldeinformationsverwaltung und stelle sicher, dass sie verfügbar ist. Versuche die Aktivierung danach erneut.',
  },
  system_vault: {
    label: 'System-Tresor',
    actionLabel: 'System-Tresor öffnen',
    unavailableTitle: 'System-Tresor ist gesperrt oder nicht verfügbar',
    unavailableText: 'Öffne den System-Tresor und entsperre ihn. Versuche die Aktivierung danach erneut.',
  },
};

export const RECOVERY_TITLE = 'Speicherwechsel muss geprüft werden';
export const RECOVERY_TEXT =
  'Einige Anrufe könnten bereits dauerhaft gespeichert sein. Lass die App geöffnet und kontaktiere den Support, bevor du die Speicherung erneut änderst oder die App neu startest.';

export function saveErrorPresentation(code: CallJournalStoragePreferenceCode, vaultKind: VaultKind): { title: string; text: string } {
  switch (code) {
    case 'vault_unavailable':
      return { title: VAULT_PRESENTATION[vaultKind].unavailableTitle, text: VAULT_PRESENTATION[vaultKind].unavailableText };
    case 'migration_rollback_failed':
      return { title: RECOVERY_TITLE, text: RECOVERY_TEXT };
    case 'preference_unavailable':
    case 'unknown':
      return {
        title: 'Einstellung konnte nicht gespeichert werden',
        text: 'Die bisherige Auswahl bleibt unverändert. Versuche es erneut.',
      };
  }
}
