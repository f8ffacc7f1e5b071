import { Button } from '@rir-cti/design-system/Button';
import { TextField } from '@rir-cti/design-system/TextField';
import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import type { ContactDestination } from '../../../shared/contacts/contactDestination';
import {
  ContactActionError,
  localHistoryContactName,
  LocalHistoryContactNameSchema,
  type ExistingHistoryContact,
  type HistoryContactActions,
  type HistoryContactPreparation,
} from '../../../shared/contacts/historyContactActions';
import type { HistoryContactCompletion, HistoryContactResolution } from '../model/historyContactResolutionQueue';

const NAME_LIMIT = 160;

type FormState =
  | { status: 'checking' }
  | { status: 'ready'; destination: ContactDestination; phoneNumber: string }
  | { status: 'existing'; matches: readonly ExistingHistoryContact[] }
  | { status: 'unavailable' }
  | { status: 'saving'; destination: ContactDestination; phoneNumber: string }
  | { status: 'saved' }
  | { status: 'already_present' }
  | { status: 'failed'; message: string };

const LOCAL_NAME_TEXT = 'Im lokalen Telefonbuch darf der Name höchstens 160 Zeichen lang sein und keine Steuerzeichen enthalten.';
const LOCAL_NAME_REFUSED_TEXT = `${LOCAL_NAME_TEXT} Es wurde kein Kontakt gespeichert.`;

const UNAVAILABLE_TEXT =
  'Kontakt oder Speicherziel konnte nicht sicher geprüft werden. Prüfe deine Integrationen und das Speicherziel in den Einstellungen.';

function failureText(error: unknown): string {
  const code = error instanceof ContactActionError ? error.code : null;
  switch (code) {
    case 'destination_unavailable':
      return 'Das Speicherziel ist nicht mehr verfügbar oder wurde geändert. Bitte prüfe die Einstellungen und öffne das Formular erneut.';
    case 'lookup_unavailable':
      return 'Die erneute Kontaktsuche ist nicht verfügbar. Es wurde kein Kontakt gespeichert.';
    case 'record_unavailable':
      return 'Dieser lokale Anruf ist nicht mehr verfügbar.';
    case 'busy':
      return 'Für diesen Anruf läuft bereits eine Kontaktanlage. Bitte warte auf deren Ergebnis.';
    case 'name_invalid':
      return LOCAL_NAME_REFUSED_TEXT;
    case 'book_full':
      return 'Das lokale Telefonbuch ist mit 10.000 Kontakten voll. Es wurde kein Kontakt gespeichert.';
    default:
      return 'Das Speicherergebnis konnte nicht bestätigt werden. Bitte prüfe zuerst das Zielsystem. Es wird nicht automatisch erneut gespeichert.';
  }
}

function fromPreparation(preparation: HistoryContactPreparation): FormState {
  switch (preparation.status) {
    case 'ready':
      return { status: 'ready', destination: preparation.destination, phoneNumber: preparation.phoneNumber };
    case 'existing':
      return { status: 'existing', matches: preparation.matches };
    case 'unavailable':
      return { status: 'unavailable' };
  }
}

function sourceOf(destination: ContactDestination): ExistingHistoryContact['source'] {
  return destination.kind === 'local'
    ? { kind: 'local', displayName: destination.displayName }
    : { kind: 'business', providerKey: destination.providerKey, displayName: destination.displayName };
}

export type HistoryContactFormProps = {
  journalId: string;
  resolution: HistoryContactResolution | null;
  actions: HistoryContactActions;
  // Taken when the work starts: a report after the page changed then reaches nobody.
  takeCompletion: () => HistoryContactCompletion;
  onClose: () => void;
};

export function HistoryContactForm({ journalId, resolution, actions, takeCompletion, onClose }: HistoryContactFormProps) {
  const [state, setState] = useState<FormState>(() =>
    resolution === null || resolution.status === 'checking' ? { status: 'checking' } : fromPreparation(resolution),
  );
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [companyName, setCompanyName] = useState('');
  const headingId = useId();
  const mounted = useRef(true);
  const needsPreparation = useRef(state.status === 'checking');

  useEffect(() => {
    mounted.current = true;
    if (needsPreparation.current) {
      needsPreparation.current = false;
      const completion = takeCompletion();
      actions.prepareHistoryContact(journalId).then(
        (preparation) => {
          if (!mounted.current) return;
          setState(fromPreparation(preparation));
          if (preparation.status === 'existing') completion(preparation);
        },
        () => {
          if (mounted.current) setState({ status: 'unavailable' });
        },
      );
    }
    return () => {
      mounted.current = false;
    };
  }, [actions, journalId, takeCompletion]);

  const saving = state.status === 'saving';
  const fields = state.status === 'ready' || state.status === 'saving' ? state : null;
  const offers = (field: 'last-name' | 'company-name') =>
    fields !== null && fields.destination.kind === 'business' && fields.destination.optionalFields.includes(field);

  const name = firstName.trim();
  const last = offers('last-name') ? lastName.trim() : '';
  const company = offers('company-name') ? companyName.trim() : '';
  // The local book stores first and last name as one name; one that it would refuse is never sent.
  const localNameRefused =
    fields?.destination.kind === 'local' &&
    name !== '' &&
    !LocalHistoryContactNameSchema.safeParse(localHistoryContactName({ firstName: name, ...(last === '' ? {} : { lastName: last }) })).success;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (state.status !== 'ready' || name === '' || localNameRefused) return;
    const { destination, phoneNumber } = state;
    const completion = takeCompletion();
    setState({ status: 'saving', destination, phoneNumber });
    actions
      .saveHistoryContact({
        journalId,
        expectedDestination: destination,
        contact: {
          phoneNumber,
          firstName: name,
          ...(last === '' ? {} : { lastName: last }),
          ...(company === '' ? {} : { companyName: company }),
        },
      })
      .then(
        ({ outcome }) => {
          if (outcome === 'created') {
            const displayName = last === '' ? name : `${name} ${last}`;
            completion({ status: 'existing', matches: [{ source: sourceOf(destination), displayName }] });
          } else {
            completion();
          }
          if (mounted.current) setState({ status: outcome === 'created' ? 'saved' : 'already_present' });
        },
        (error: unknown) => {
          if (mounted.current) setState({ status: 'failed', message: failureText(error) });
        },
      );
  };

  return (
    <form className="history-contact-form" aria-label="Kontakt hinzufügen" onSubmit={submit}>
      <div className="history-contact-form-heading">
        <h3 id={headingId}>{state.status === 'existing' ? 'Kontakt gefunden' : 'Kontakt hinzufügen'}</h3>
        <Button className="history-text-button" disabled={saving} onClick={onClose}>
          Schließen
        </Button>
      </div>
      {state.status === 'checking' ? <p>Kontakt und Speicherziel werden geprüft</p> : null}
      {state.status === 'unavailable' ? <p>{UNAVAILABLE_TEXT}</p> : null}
      {state.status === 'existing' ? (
        <div>
          <p>Diese Rufnummer ist bereits vorhanden:</p>
          <ul className="history-contact-matches">
            {state.matches.map((match, index) => (
              <li key={index}>
                {match.source.displayName}: {match.displayName ?? 'Kein Name verfügbar'}
              </li>
            ))}
          </ul>
          <p>Vorhandene Kontakte werden hier nicht überschrieben oder doppelt angelegt.</p>
        </div>
      ) : null}
      {fields !== null ? (
        <div className="history-contact-fields">
          <p>Speichern in {fields.destination.displayName}</p>
          <TextField
            label={fields.destination.kind === 'local' ? 'Name' : 'Vorname'}
            value={firstName}
            onChange={(event) => setFirstName(event.target.value)}
            maxLength={NAME_LIMIT}
            error={localNameRefused ? LOCAL_NAME_TEXT : undefined}
            required
            autoFocus
            autoComplete="off"
            disabled={saving}
          />
          {offers('last-name') ? (
            <TextField
              label="Nachname (optional)"
              value={lastName}
              onChange={(event) => setLastName(event.target.value)}
              maxLength={NAME_LIMIT}
              autoComplete="off"
              disabled={saving}
            />
          ) : null}
          {offers('company-name') ? (
            <TextField
              label="Unternehmen (optional)"
              value={companyName}
              onChange={(event) => setCompanyName(event.target.value)}
              maxLength={NAME_LIMIT}
              autoComplete="off"
              disabled={saving}
            />
          ) : null}
          <TextField label="Telefonnummer" value={fields.phoneNumber} readOnly />
          <Button type="submit" disabled={saving || name === '' || localNameRefused}>
            {saving ? 'Wird gespeichert' : 'Kontakt speichern'}
          </Button>
        </div>
      ) : null}
      {state.status === 'saved' ? <p role="status">Kontakt gespeichert</p> : null}
      {state.status === 'already_present' ? <p role="status">Die Rufnummer ist inzwischen vorhanden. Es wurde kein zweiter Kontakt angelegt.</p> : null}
      {state.status === 'failed' ? <p role="alert">{state.message}</p> : null}
    </form>
  );
}
