import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { BookUser, UserPlus } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState, type ChangeEvent } from 'react';
import type { ContactActions } from '../../../shared/contacts/contactActions';
import type { BusinessContactTarget, ContactDestinationPreference } from '../../../shared/contacts/contactDestination';
import './contactSettings.css';

// The two contact cards of the settings page: the one capture switch for unknown callers and the
// destination of new contacts. Both work through the contact actions and show no codes.

export type CaptureSettingsPort = Pick<ContactActions, 'getCaptureEnabled' | 'setCaptureEnabled'>;
export type DestinationSettingsPort = Pick<ContactActions, 'getPreference' | 'setPreference' | 'targets'>;

function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

type CaptureState = { status: 'loading' } | { status: 'load_error' } | { status: 'ready'; enabled: boolean; saving: boolean; saveError: boolean };

export function UnknownCallerSettings({ port }: { port: CaptureSettingsPort }) {
  const [state, setState] = useState<CaptureState>({ status: 'loading' });
  const mounted = useMounted();

  useEffect(() => {
    let current = true;
    port.getCaptureEnabled().then(
      (enabled) => current && setState({ status: 'ready', enabled, saving: false, saveError: false }),
      () => current && setState({ status: 'load_error' }),
    );
    return () => {
      current = false;
    };
  }, [port]);

  const toggle = async () => {
    if (state.status !== 'ready' || state.saving) return;
    const kept = state.enabled;
    setState({ status: 'ready', enabled: kept, saving: true, saveError: false });
    try {
      const enabled = await port.setCaptureEnabled(!kept);
      if (mounted.current) setState({ status: 'ready', enabled, saving: false, saveError: false });
    } catch {
      if (mounted.current) setState({ status: 'ready', enabled: kept, saving: false, saveError: true });
    }
  };

  if (state.status === 'loading') return null;
  return (
    <Surface className="settings-card">
      <div className="settings-card-icon" aria-hidden="true">
        <UserPlus size={18} strokeWidth={1.8} />
      </div>
      <div className="settings-card-body">
        {state.status === 'load_error' ? (
          <p className="settings-alert" role="alert">
            Unbekannte-Anrufer-Einstellung konnte nicht geladen werden
          </p>
        ) : (
          <>
            <div className="settings-card-heading">
              <div>
                <h2>Unbekannte Anrufer ergänzen</h2>
                <p className="settings-card-subtitle">Nach erfolgloser Kontaktsuche ein kompaktes Formular anbieten</p>
              </div>
              <button
                type="button"
                role="switch"
                className="storage-switch"
                aria-label="Unbekannte Anrufer ergänzen"
                aria-checked={state.enabled}
                disabled={state.saving}
                onClick={() => void toggle()}
              >
                <span className="storage-switch-knob" />
              </button>
            </div>
            <p className="settings-text">
              Speichern erfolgt erst nach deiner Bestätigung im unten gewählten Ziel. „Kontakt hinzufügen“ in der Anruf-Historie bleibt
              unabhängig davon verfügbar.
            </p>
            {state.saveError ? (
              <p className="settings-alert" role="alert">
                Einstellung konnte nicht gespeichert werden. Die bisherige Auswahl bleibt erhalten.
              </p>
            ) : null}
          </>
        )}
      </div>
    </Surface>
  );
}

type DestinationState =
  | { status: 'loading' }
  | { status: 'load_error' }
  | {
      status: 'ready';
      // None when the stored choice cannot be read: a new choice replaces it.
      preference: ContactDestinationPreference | null;
      targets: readonly BusinessContactTarget[];
      saving: boolean;
      saveError: boolean;
    };

const BUSINESS_PREFIX = 'business:';

function selectionValue(preference: ContactDestinationPreference | null): string {
  if (preference === null) return '';
  return preference.mode === 'business' ? `${BUSINESS_PREFIX}${preference.providerKey}` : preference.mode;
}

function chosenPreference(
  value: string,
  previous: ContactDestinationPreference | null,
  targets: readonly BusinessContactTarget[],
): ContactDestinationPreference | null {
  if (value === 'automatic' || value === 'local') return { specVersion: '1.0', mode: value };
  if (value.startsWith(BUSINESS_PREFIX)) {
    const providerKey = value.slice(BUSINESS_PREFIX.length);
    if (targets.some((target) => target.providerKey === providerKey)) return { specVersion: '1.0', mode: 'business', providerKey };
  }
  return previous;
}

export function ContactDestinationSettings({ port }: { port: DestinationSettingsPort }) {
  const [state, setState] = useState<DestinationState>({ status: 'loading' });
  const mounted = useMounted();
  const loads = useRef(0);
  const selectId = useId();

  // Loads the preference and targets; whoever starts it has shown the card as loading (the first state does).
  const fetchDestination = useCallback(() => {
    const attempt = ++loads.current;
    // A stored choice that cannot be read still offers the selection, so that a new choice can replace it.
    const preference = port.getPreference().catch(() => null);
    Promise.all([preference, port.targets()]).then(
      ([preference, targets]) =>
        mounted.current && attempt === loads.current && setState({ status: 'ready', preference, targets, saving: false, saveError: false }),
      () => mounted.current && attempt === loads.current && setState({ status: 'load_error' }),
    );
  }, [port, mounted]);

  const load = () => {
    setState({ status: 'loading' });
    fetchDestination();
  };

  // Another port's destination is loading from the render that hands the port in, not one render later.
  const [loadedPort, setLoadedPort] = useState(port);
  if (loadedPort !== port) {
    setLoadedPort(port);
    setState({ status: 'loading' });
  }

  useEffect(() => {
    fetchDestination();
  }, [fetchDestination]);

  const choose = async (event: ChangeEvent<HTMLSelectElement>) => {
    if (state.status !== 'ready' || state.saving) return;
    const { preference: previous, targets } = state;
    const next = chosenPreference(event.target.value, previous, targets);
    if (next === null) return;
    setState({ ...state, saving: true, saveError: false });
    try {
      const saved = await port.setPreference(next);
      if (mounted.current) setState({ status: 'ready', preference: saved, targets, saving: false, saveError: false });
    } catch {
      if (mounted.current) setState({ status: 'ready', preference: previous, targets, saving: false, saveError: true });
    }
  };

  return (
    <Surface className="settings-card">
      <div className="settings-card-icon" aria-hidden="true">
        <BookUser size={18} strokeWidth={1.8} />
      </div>
      <div className="settings-card-body">
        <div>
          <h2>Neue Kontakte speichern</h2>
          <p className="settings-card-subtitle">Gemeinsames Ziel für Anruf-Historie und Kontaktformular im Popup</p>
        </div>
        {state.status === 'loading' ? <p className="settings-text">Speicherziel wird geladen</p> : null}
        {state.status === 'load_error' || (state.status === 'ready' && state.preference === null) ? (
          <div className="settings-alert-box">
            <p role="alert">Speicherziel konnte nicht geladen werden</p>
            <Button onClick={load}>Erneut versuchen</Button>
          </div>
        ) : null}
        {state.status === 'ready' ? (
          <>
            <div className="contact-destination-field">
              <label htmlFor={selectId}>Speicherziel für neue Kontakte</label>
              <select
                id={selectId}
                className="contact-destination-select"
                value={selectionValue(state.preference)}
                disabled={state.saving}
                onChange={(event) => void choose(event)}
              >
                {state.preference === null ? <option value="" disabled /> : null}
                <option value="automatic">Automatisch: Business-Software, sonst lokal</option>
                <option value="local">Lokales Rir-Kontaktbuch</option>
                {state.preference?.mode === 'business' &&
                !state.targets.some((target) => state.preference?.mode === 'business' && target.providerKey === state.preference.providerKey) ? (
                  <option value={selectionValue(state.preference)} disabled>
                    Gewählte Integration nicht verfügbar
                  </option>
                ) : null}
                {state.targets.map((target) => (
                  <option key={target.providerKey} value={`${BUSINESS_PREFIX}${target.providerKey}`}>
                    {target.displayName}
                  </option>
                ))}
              </select>
            </div>
            <p className="settings-text">
              Automatisch verwendet eine verbundene Integration mit Schreibzugriff. Ist keine verfügbar, wird das verschlüsselte lokale
              Kontaktbuch verwendet. Ein ausdrücklich gewähltes Business-System wird bei einem Fehler nicht durch ein anderes Ziel ersetzt.
            </p>
            <p className="settings-text">Kontakte werden ausschließlich nach deiner Bestätigung gespeichert. Die Einstellung aktiviert keine automatischen Popups.</p>
            {state.saveError ? (
              <p className="settings-alert" role="alert">
                Speicherziel konnte nicht gespeichert werden. Die bisherige Auswahl bleibt erhalten.
              </p>
            ) : null}
          </>
        ) : null}
      </div>
    </Surface>
  );
}
