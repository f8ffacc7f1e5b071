import { Button } from '@rir-cti/design-system/Button';
import { X } from 'lucide-react';
import { useId, type FormEvent, type InputHTMLAttributes, type ReactNode } from 'react';

export const SAVE_FAILED_TEXT = 'Kontakt konnte nicht gespeichert werden. Das Formular bleibt geöffnet; bitte versuche es erneut.';

export function CaptureField({ label, optional = false, ...input }: InputHTMLAttributes<HTMLInputElement> & { label: string; optional?: boolean }) {
  const id = useId();
  return (
    <div className="rir-field">
      <label htmlFor={id}>
        {label}
        {optional ? <span className="call-popup-optional">Optional</span> : null}
      </label>
      <input {...input} id={id} className="rir-input" />
    </div>
  );
}

// The frame both capture forms share: header with its close button, the fields, an error line
// and the two buttons.
export function CaptureFrame({
  children,
  saving,
  error,
  onSubmit,
  onCancel,
}: {
  children: ReactNode;
  saving: boolean;
  error: string | null;
  onSubmit: () => void;
  onCancel: () => void;
}) {
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSubmit();
  };
  return (
    <form className="call-popup-capture" onSubmit={submit} noValidate>
      <header className="call-popup-capture__header">
        <h1>Anrufnummer konnte nicht zugeordnet werden</h1>
        <button type="button" className="call-popup-capture__close" aria-label="Abbrechen" onClick={onCancel}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="call-popup-capture__body">
        {children}
        {error ? (
          <p className="call-popup-capture__error" role="alert">
            {error}
          </p>
        ) : null}
      </div>
      <div className="call-popup-capture__actions">
        <Button onClick={onCancel}>Abbrechen</Button>
        <Button type="submit" className="call-popup-capture__save" disabled={saving}>
          {saving ? 'Wird gespeichert' : 'Speichern'}
        </Button>
      </div>
    </form>
  );
}
