import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import logoUrl from '@rir-cti/design-system/brand/vir-evazove-logo.svg';
import { LogOut, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { useSession } from '../shared/session/SessionProvider';

const DESCRIPTIONS = {
  vault:
    'Der macOS-Anmeldeschlüsselbund ist nicht verfügbar. Beende Vir-Evazove vollständig und starte deinen Mac neu. Deine gespeicherte Anmeldung bleibt erhalten.',
  network: 'Der Dienst ist gerade nicht erreichbar. Deine gespeicherte Anmeldung bleibt erhalten.',
} as const;

export function SessionRestoreGate({ reason }: { reason: 'network' | 'vault' }) {
  const { retryRestore, clear } = useSession();
  const [action, setAction] = useState<'idle' | 'retrying' | 'clearing'>('idle');
  const [failed, setFailed] = useState(false);
  const busy = action !== 'idle';

  const retry = async () => {
    setAction('retrying');
    setFailed(false);
    try {
      await retryRestore();
    } catch {
      setFailed(true);
    } finally {
      setAction('idle');
    }
  };

  const useOtherAccount = async () => {
    setAction('clearing');
    setFailed(false);
    try {
      await clear();
    } catch {
      setAction('idle');
      setFailed(true);
    }
  };

  return (
    <div className="restore-gate">
      <Surface className="restore-gate-card">
        <img className="restore-gate-logo" src={logoUrl} alt="Vir-Evazove" />
        <h1>Anmeldung wird wiederhergestellt</h1>
        <p>{DESCRIPTIONS[reason]}</p>
        <div className="restore-gate-actions">
          <Button onClick={retry} disabled={busy}>
            <RefreshCw size={15} aria-hidden="true" />
            {action === 'retrying' ? 'Wird versucht' : 'Erneut versuchen'}
          </Button>
          {reason === 'network' ? (
            <button type="button" className="text-button" onClick={useOtherAccount} disabled={busy}>
              <LogOut size={15} aria-hidden="true" />
              Andere E-Mail verwenden
            </button>
          ) : null}
        </div>
        {failed ? <p className="restore-gate-failure">Aktion fehlgeschlagen</p> : null}
      </Surface>
    </div>
  );
}
