import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { useState } from 'react';
import { phoneDefaultSettings, type PhoneDefaultSettingsPort } from '../api/phoneDefaultSettings';
import './dialer.css';

type PageState = 'ready' | 'opening' | 'unavailable';

export function DialerContent({ port = phoneDefaultSettings }: { port?: PhoneDefaultSettingsPort }) {
  const [state, setState] = useState<PageState>('ready');
  const available = port.isAvailable();
  const opening = state === 'opening';

  const open = () => {
    if (opening || !available) return;
    setState('opening');
    port.open().then(
      () => setState('ready'),
      () => setState('unavailable'),
    );
  };

  return (
    <div className="page dialer">
      <header className="page-header">
        <p className="page-eyebrow">Telefonie</p>
        <h1>Telefonnummern-Links</h1>
      </header>
      <Surface className="dialer-card">
        <h2>Direkt in der Telefonie-App öffnen</h2>
        <p>
          Wähle deine Telefonie-App, zum Beispiel Webex, als Standard für Telefonnummern-Links. Anruf und Audio laufen dann über diese App,
          nicht über Vir-Evazove.
        </p>
        <div className="dialer-instructions">
          <div className="dialer-instruction">
            <strong>Windows</strong>
            <p>
              Einstellungen → Apps → Standard-Apps: Für TEL deine Telefonie-App auswählen. CALLTO ebenfalls zuordnen, sofern die App dieses
              Protokoll anbietet.
            </p>
          </div>
          <div className="dialer-instruction">
            <strong>macOS</strong>
            <p>
              In Webex: Einstellungen → Anrufe → „Anrufe starten mit“ → Webex. Alternativ die Telefonie-App in den Einstellungen von Telefon
              oder FaceTime auswählen.
            </p>
          </div>
        </div>
        <p className="dialer-hint">Auf dem Mac öffnet die Systemauswahl Telefon oder FaceTime. Dort die Einstellungen öffnen.</p>
        <Button disabled={opening || !available} onClick={open}>
          {opening ? 'Systemauswahl wird geöffnet …' : 'Systemauswahl öffnen'}
        </Button>
        <details className="dialer-details">
          <summary>Konto und Tischtelefon</summary>
          <p>
            Verwendet wird das Konto deiner Telefonie-App. Die Verbindung in Vir-Evazove stellt weder dieses Konto noch deine Standard-App um.
          </p>
          <p>
            Für ein Tischtelefon muss ein unterstütztes Gerät in Webex gekoppelt und zum Anrufen ausgewählt sein. Browser, Betriebssystem oder
            Telefonie-App können vor dem Anruf noch eine Bestätigung verlangen.
          </p>
        </details>
        {state === 'unavailable' ? (
          <p className="dialer-alert" role="alert">
            Bitte die Systemauswahl über die oben genannten Einstellungen öffnen.
          </p>
        ) : null}
      </Surface>
    </div>
  );
}
