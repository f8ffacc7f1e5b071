import { createPortal } from 'react-dom';
import { Button } from '@rir-cti/design-system/Button';
import { X } from 'lucide-react';
import { useId, type FormEvent } from 'react';
import type { IntegrationCatalogEntry, SetupErrorReason } from '../model/integrationCatalog';
import { IntegrationMark } from './IntegrationMark';

export const CREDENTIAL_MINIMUM_LENGTH = 20;
export const CREDENTIAL_MAXIMUM_LENGTH = 512;

export type BusinessCredentialDialogProps = {
  entry: IntegrationCatalogEntry;
  // Set when a previous key was refused.
  reason: Extract<SetupErrorReason, 'credential' | 'secure_storage'> | null;
  onClose: () => void;
  onSubmit: (secret: string) => void;
  onManageKeys: (setupUrl: string) => void;
};

export function BusinessCredentialDialog({ entry, reason, onClose, onSubmit, onManageKeys }: BusinessCredentialDialogProps) {
  const titleId = useId();
  const fieldId = useId();
  const alertId = useId();
  if (entry.setup.strategy !== 'edge_private_app_token') return null;
  const { secretLabel, requiredScopes, setupUrl } = entry.setup;

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    const value = new FormData(form).get('credential');
    const secret = typeof value === 'string' ? value : '';
    if (secret === '' || secret.length < CREDENTIAL_MINIMUM_LENGTH || secret.length > CREDENTIAL_MAXIMUM_LENGTH) return;
    form.reset();
    onSubmit(secret);
  };

  // On the body, as the page's content column contains its layout and paint (app.css).
  return createPortal(
    <div className="integration-dialog-backdrop">
      <div className="integration-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <header className="integration-dialog-header">
          <IntegrationMark entry={entry} size={32} />
          <h2 id={titleId}>{entry.name} verbinden</h2>
          <button type="button" className="integration-icon-button" aria-label="Dialog schließen" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <form className="integration-dialog-form" onSubmit={submit} noValidate={false}>
          <div className="rir-field">
            <label htmlFor={fieldId}>{secretLabel}</label>
            <input
              id={fieldId}
              className="rir-input"
              type="password"
              name="credential"
              placeholder="API-Schlüssel einfügen"
              autoComplete="off"
              autoFocus
              required
              minLength={CREDENTIAL_MINIMUM_LENGTH}
              maxLength={CREDENTIAL_MAXIMUM_LENGTH}
              aria-describedby={reason === null ? undefined : alertId}
            />
          </div>
          {reason === 'secure_storage' ? (
            <p id={alertId} className="integration-alert" role="alert">
              Der API-Schlüssel konnte nicht dauerhaft im System-Tresor gespeichert werden. Bitte erlaube den Zugriff auf den
              Schlüsselbund und verbinde {entry.name} erneut.
            </p>
          ) : null}
          {reason === 'credential' ? (
            <p id={alertId} className="integration-alert" role="alert">
              API-Schlüssel oder Berechtigungen konnten nicht bestätigt werden.
            </p>
          ) : null}
          <details className="integration-scopes">
            <summary>Benötigte Berechtigungen</summary>
            <ul>
              {requiredScopes.map((scope) => (
                <li key={scope}>
                  <code>{scope}</code>
                </li>
              ))}
            </ul>
          </details>
          <div className="integration-dialog-actions">
            <button type="button" className="integration-link-button" onClick={() => onManageKeys(setupUrl)}>
              API-Schlüssel verwalten
            </button>
            <Button type="submit">Verbinden</Button>
          </div>
        </form>
      </div>
    </div>,
    document.body,
  );
}
