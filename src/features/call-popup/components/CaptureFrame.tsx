import { Button } from '@rir-cti/design-system/Button';
import { X } from 'lucide-react';
import { useEffect, useId, useRef, type FormEvent, type InputHTMLAttributes, type ReactNode } from 'react';

export const SAVE_FAILED_TEXT = 'Kontakt konnte nicht gespeichert werden. Das Formular bleibt geöffnet; bitte versuche es erneut.';

// The pop-up appears without the keyboard, which stays where the user is typing: the form's first
// field takes the focus once the window has the keyboard (the user clicked into it), unless the click
// put it into another field. Focusing it at once would not reach the user.
function useFocusWhenWindowFocused(first: boolean) {
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!first) return;
    const focusFirst = () => {
      const active = document.activeElement;
      if (active === null || active === document.body) field.current?.focus();
    };
    if (document.hasFocus()) focusFirst();
    window.addEventListener('focus', focusFirst);
    return () => window.removeEventListener('focus', focusFirst);
  }, [first]);
  return field;
}

export function CaptureField({
  label,
  optional = false,
  first = false,
  ...input
}: Omit<InputHTMLAttributes<HTMLInputElement>, 'autoFocus'> & { label: string; optional?: boolean; first?: boolean }) {
  const id = useId();
  const field = useFocusWhenWindowFocused(first);
  return (
    <div className="rir-field">
      <label htmlFor={id}>
        {label}
        {optional ? <span className="call-popup-optional">Optional</span> : null}
      </label>
      <input {...input} ref={field} id={id} className="rir-input" />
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
