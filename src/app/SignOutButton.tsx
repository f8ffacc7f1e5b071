import { LogOut } from 'lucide-react';
import { useState } from 'react';
import { useSession } from '../shared/session/SessionProvider';

export function SignOutButton() {
  const { clear } = useSession();
  const [state, setState] = useState<'idle' | 'submitting' | 'failed'>('idle');

  const signOut = async () => {
    setState('submitting');
    try {
      await clear();
    } catch {
      // The failure itself stays hidden: native details could tell about the stored credentials.
      setState('failed');
    }
  };

  return (
    <div className="sign-out">
      <button type="button" className="sign-out-button" onClick={signOut} disabled={state === 'submitting'}>
        <LogOut size={16} strokeWidth={1.8} aria-hidden="true" />
        <span className="sign-out-label">{state === 'submitting' ? 'Wird abgemeldet' : 'Abmelden'}</span>
      </button>
      {state === 'failed' ? (
        <p className="sign-out-error" role="alert">
          Abmelden nicht möglich
        </p>
      ) : null}
    </div>
  );
}
