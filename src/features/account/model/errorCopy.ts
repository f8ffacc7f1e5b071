import { IdentitySessionNativeError } from '../../../shared/session/sessionPort';
import { IdentityApiError } from '../api/identityApiClient';

const NATIVE_TEXTS = {
  LOCAL_HISTORY_RECOVERY_REQUIRED:
    'Die vorhandene Anrufhistorie konnte deinem Konto nicht sicher zugeordnet werden. Sie wurde nicht gelöscht. Bitte wende dich an den Support, bevor du lokale App-Daten entfernst.',
  VAULT_ERROR: 'Der macOS-Anmeldeschlüsselbund ist nicht verfügbar. Vir-Evazove vollständig beenden, den Mac neu starten und erneut anmelden.',
  LOCAL_ACCOUNT_DATA_ERROR: 'Lokale Kontodaten konnten nicht sicher gewechselt werden. App neu starten und erneut anmelden.',
} as const;

const SERVICE_TEXTS = {
  RATE_LIMITED: 'Zu viele Code-Anfragen. Bitte in 15 Minuten erneut versuchen.',
  AUTH_INVALID: 'Code prüfen',
  CONFLICT: 'Dieses Gerät ist noch mit einem anderen Konto verbunden. Andere E-Mail wählen und erneut anmelden.',
} as const;

export const SERVICE_UNREACHABLE = 'Dienst nicht erreichbar';

function isKey<T extends object>(table: T, key: string): key is Extract<keyof T, string> {
  return Object.prototype.hasOwnProperty.call(table, key);
}

// Sign-in steps: no server detail and no native code ever reaches the screen.
export function toErrorCopy(error: unknown): string {
  if (error instanceof IdentitySessionNativeError && isKey(NATIVE_TEXTS, error.code)) return NATIVE_TEXTS[error.code];
  if (error instanceof IdentityApiError && isKey(SERVICE_TEXTS, error.code)) return SERVICE_TEXTS[error.code];
  return SERVICE_UNREACHABLE;
}

export type OnboardingAction = 'create' | 'join';

export function toOnboardingErrorCopy(error: unknown, action: OnboardingAction): string {
  if (error instanceof IdentitySessionNativeError) return toErrorCopy(error);
  if (error instanceof IdentityApiError) {
    if (error.code === 'AUTH_INVALID') return 'Anmeldung abgelaufen. Bitte erneut mit deiner E-Mail-Adresse anmelden.';
    if (action === 'join' && error.code === 'NOT_FOUND') return 'Die Einladung wurde geändert oder ist nicht mehr gültig. Bitte erneut prüfen.';
    if (error.code === 'CONFLICT') return action === 'create' ? 'Dieser Workspace konnte nicht angelegt werden.' : 'Die Einladung wurde bereits verwendet.';
  }
  return 'Einrichtung konnte nicht abgeschlossen werden.';
}
