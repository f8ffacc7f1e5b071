import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { TextField } from '@rir-cti/design-system/TextField';
import { useId, useState, type FormEvent } from 'react';
import {
  contactSearch as sharedContactSearch,
  type BusinessContactSearchResult,
  type ContactSearch,
  type ContactSearchSourceResult,
} from '../../../shared/contacts/contactSearch';
import { contactCalling as sharedContactCalling, type ContactCalling } from '../api/contactCalling';
import { useContacts } from '../hooks/useContacts';
import type { CallingState, CallState, SearchState } from '../model/contactsController';
import './contacts.css';

type ReadySource = Extract<ContactSearchSourceResult, { status: 'ready' }>;

export type ContactsContentProps = {
  accessToken: string;
  search?: ContactSearch;
  calling?: ContactCalling;
};

const names = (sources: readonly ContactSearchSourceResult[]) => sources.map((source) => source.displayName).join(', ');

// What the polite status area says, in its order.
function statusLines(search: SearchState, callState: CallState): string[] {
  const lines: string[] = [];
  if (search.status === 'invalid') lines.push('Bitte 2 bis 120 Zeichen eingeben.');
  if (search.status === 'error') lines.push('Kontakte konnten nicht gesucht werden. Bitte erneut versuchen.');
  if (callState === 'sent') lines.push('Anrufauftrag an die Telefonanlage gesendet.');
  if (callState === 'pending') lines.push('Anruf wird an die Telefonanlage übergeben …');
  if (callState === 'error') lines.push('Der Anrufstart konnte nicht bestätigt werden. Prüfe deine Telefonanlage, bevor du erneut wählst.');
  if (search.status !== 'ready') return lines;

  const unavailable = search.sources.filter((source) => source.status === 'unavailable');
  const ready = search.sources.filter((source): source is ReadySource => source.status === 'ready');
  const truncated = ready.filter((source) => source.projection.truncated);
  if (unavailable.length > 0) lines.push(`Nicht durchsucht: ${names(unavailable)}. Bitte Verbindung prüfen oder Suche erneut starten.`);
  if (truncated.length > 0) lines.push(`Weitere Treffer möglich in ${names(truncated)}. Bitte Suche eingrenzen.`);
  if (truncated.length === 0 && ready.every((source) => source.projection.results.length === 0)) {
    lines.push(unavailable.length > 0 ? 'In den erreichbaren Quellen keine wählbaren Kontakte gefunden.' : 'Keine wählbaren Kontakte gefunden.');
  }
  return lines;
}

// The contacts page of one account; its searches and calls run in the controller.
export function ContactsContent({ accessToken, search: searchPort = sharedContactSearch, calling: callingPort = sharedContactCalling }: ContactsContentProps) {
  const [query, setQuery] = useState('');
  const { search, calling, selectedProvider, callState, canCall, controller } = useContacts(accessToken, searchPort, callingPort);
  const searching = search.status === 'searching';

  const submit = (event: FormEvent) => {
    event.preventDefault();
    controller.search(query);
  };

  const lines = statusLines(search, callState);
  const found =
    search.status === 'ready'
      ? search.sources.filter((source): source is ReadySource => source.status === 'ready' && source.projection.results.length > 0)
      : [];

  return (
    <div className="page contacts">
      <header className="page-header">
        <p className="page-eyebrow">Kontakte</p>
        <h1>Suchen & anrufen</h1>
        <p className="contacts-intro">Verbundene Integrationen und lokales Telefonbuch durchsuchen. Gespräche führt deine Telefonanlage.</p>
      </header>
      <Surface className="contacts-search">
        <form className="contacts-search-form" onSubmit={submit}>
          <TextField
            label="Name oder Telefonnummer"
            value={query}
            onChange={(event) => setQuery(event.target.value)}
            maxLength={120}
            autoComplete="off"
            disabled={searching}
          />
          <Button type="submit" disabled={searching}>
            {searching ? 'Suche läuft …' : 'Suchen'}
          </Button>
        </form>
        <CallTargets
          calling={calling}
          selectedProvider={selectedProvider}
          callPending={callState === 'pending'}
          onSelect={(providerKey) => controller.select(providerKey)}
          onRecheck={() => controller.recheckTargets()}
        />
      </Surface>
      <div className="contacts-status" role="status" aria-live="polite">
        {lines.map((line) => (
          <p key={line}>{line}</p>
        ))}
      </div>
      {found.map((source) => (
        <SourceResults key={source.sourceId} source={source} canCall={canCall} onCall={(phoneNumber) => controller.call(phoneNumber)} />
      ))}
    </div>
  );
}

type CallTargetsProps = {
  calling: CallingState;
  selectedProvider: string;
  callPending: boolean;
  onSelect: (providerKey: string) => void;
  onRecheck: () => void;
};

function CallTargets({ calling, selectedProvider, callPending, onSelect, onRecheck }: CallTargetsProps) {
  const selectId = useId();
  if (calling.status === 'loading') return <p className="contacts-targets">Telefonanlage wird geprüft …</p>;
  if (calling.status === 'unavailable') {
    return (
      <div className="contacts-targets">
        <p>Telefonanlage konnte nicht geprüft werden.</p>
        <Button onClick={onRecheck}>Erneut prüfen</Button>
      </div>
    );
  }
  const [only] = calling.targets;
  if (only === undefined) {
    return <p className="contacts-targets">Zum Wählen zuerst eine Telefonanlage verbinden. Die Kontaktsuche bleibt verfügbar.</p>;
  }
  if (calling.targets.length === 1) return <p className="contacts-targets">Anrufen über {only.displayName}</p>;
  return (
    <div className="contacts-targets rir-field">
      <label htmlFor={selectId}>Telefonanlage</label>
      <select
        id={selectId}
        className="rir-input"
        value={selectedProvider}
        disabled={callPending}
        onChange={(event) => onSelect(event.target.value)}
      >
        <option value="">Telefonanlage wählen</option>
        {calling.targets.map((target) => (
          <option key={target.providerKey} value={target.providerKey}>
            {target.displayName}
          </option>
        ))}
      </select>
    </div>
  );
}

function SourceResults({ source, canCall, onCall }: { source: ReadySource; canCall: boolean; onCall: (phoneNumber: string) => void }) {
  const headingId = useId();
  return (
    <section className="contacts-source" aria-labelledby={headingId}>
      <h2 id={headingId}>{source.displayName}</h2>
      <Surface className="contacts-results">
        <ul>
          {source.projection.results.map((result) => (
            <ResultRow key={result.recordReference} result={result} canCall={canCall} onCall={onCall} />
          ))}
        </ul>
      </Surface>
    </section>
  );
}

function ResultRow({ result, canCall, onCall }: { result: BusinessContactSearchResult; canCall: boolean; onCall: (phoneNumber: string) => void }) {
  return (
    <li className="contacts-result">
      <strong>{result.displayName}</strong>
      <ul className="contacts-numbers">
        {result.phoneNumbers.map((phoneNumber) => (
          <li key={phoneNumber}>
            <span className="contacts-number">{phoneNumber}</span>
            <Button aria-label={`${result.displayName} unter ${phoneNumber} wählen`} disabled={!canCall} onClick={() => onCall(phoneNumber)}>
              Wählen
            </Button>
          </li>
        ))}
      </ul>
    </li>
  );
}
