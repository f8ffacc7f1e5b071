import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { CallJournalEntry } from '../../../shared/call-journal/callJournalBridge';
import {
  callJournalStorageStatus,
  CallJournalStorageStatusError,
  type CallJournalStorageProjection,
  type CallJournalStorageStatusPort,
} from '../../../shared/call-journal/callJournalStorageStatus';
import { historyContactActions, type HistoryContactActions } from '../../../shared/contacts/historyContactActions';
import { telephonyDialer, type TelephonyDialer } from '../../../shared/dialer/telephonyDialer';
import { localCallJournal, type LocalCallJournalPort } from '../api/localCallJournal';
import { HistoryContactResolutionQueue, type HistoryResolutions } from '../model/historyContactResolutionQueue';
import { endTimeFormatter, historyFilter, historyPage, MAXIMUM_HISTORY_RECORDS, rangeText } from '../model/historyFormat';
import { HistoryRecord } from './HistoryRecord';
import './callHistory.css';

type LoadStatus = 'loading' | 'ready' | 'error' | 'unavailable';
type StorageState =
  | { status: 'loading' }
  | { status: 'ready'; record: CallJournalStorageProjection }
  | { status: 'recovery_required' }
  | { status: 'error' };

export type CallHistoryContentProps = {
  dateFrom: string;
  dateTo: string;
  settingsLink?: ReactNode;
  journal?: LocalCallJournalPort;
  storageStatus?: CallJournalStorageStatusPort;
  contacts?: HistoryContactActions;
  dialer?: Pick<TelephonyDialer, 'dial'>;
};

export function CallHistoryContent({
  dateFrom: initialFrom,
  dateTo: initialTo,
  settingsLink,
  journal = localCallJournal,
  storageStatus = callJournalStorageStatus,
  contacts = historyContactActions,
  dialer = telephonyDialer,
}: CallHistoryContentProps) {
  const insideShell = journal.isAvailable();
  const [dateFrom, setDateFrom] = useState(initialFrom);
  const [dateTo, setDateTo] = useState(initialTo);
  const [revision, setRevision] = useState(0);
  const [loadStatus, setLoadStatus] = useState<LoadStatus>('loading');
  const [records, setRecords] = useState<CallJournalEntry[]>([]);
  const [storage, setStorage] = useState<StorageState>({ status: 'loading' });
  const [pageIndex, setPageIndex] = useState(0);
  const [resolutions, setResolutions] = useState<HistoryResolutions>(new Map());
  const queue = useRef<HistoryContactResolutionQueue | null>(null);
  if (queue.current === null) queue.current = new HistoryContactResolutionQueue(setResolutions);
  const bump = () => setRevision((current) => current + 1);

  useEffect(() => {
    let active = true;
    const timer = setTimeout(() => {
      setLoadStatus('loading');
      if (!journal.isAvailable()) {
        setLoadStatus('unavailable');
        setRecords([]);
        return;
      }
      journal.list(historyFilter(dateFrom, dateTo)).then(
        (listed) => {
          if (!active) return;
          setRecords(listed);
          setLoadStatus('ready');
        },
        () => {
          if (active) setLoadStatus('error');
        },
      );
    }, 0);
    return () => {
      active = false;
      clearTimeout(timer);
    };
  }, [journal, dateFrom, dateTo, revision]);

  useEffect(() => {
    let active = true;
    storageStatus.get().then(
      (record) => {
        if (active) setStorage({ status: 'ready', record });
      },
      (error: unknown) => {
        if (!active) return;
        const rollbackFailed = error instanceof CallJournalStorageStatusError && error.code === 'migration_rollback_failed';
        setStorage(rollbackFailed ? { status: 'recovery_required' } : { status: 'error' });
      },
    );
    return () => {
      active = false;
    };
  }, [storageStatus, revision]);

  useEffect(() => {
    let active = true;
    let stop: (() => void) | null = null;
    journal.subscribe(() => setRevision((current) => current + 1)).then(
      (unsubscribe) => {
        if (active) stop = unsubscribe;
        else unsubscribe();
      },
      () => undefined,
    );
    return () => {
      active = false;
      stop?.();
    };
  }, [journal]);

  const page = historyPage(records.length, pageIndex);
  const visible = useMemo(() => records.slice(page.first, page.last), [records, page.first, page.last]);
  const visibleKey = visible.map((record) => `${record.journalId}:${record.remoteNumber}`).join('|');
  const lookup = useCallback((journalId: string) => contacts.prepareHistoryContact(journalId), [contacts]);
  // The same props for a row on every render, so a published result re-renders only its own rows.
  const rowProps = useMemo(() => {
    const formatEndTime = endTimeFormatter();
    return new Map(
      visible.map((record) => [
        record.journalId,
        {
          formatEndTime,
          completionFor: () => (queue.current as HistoryContactResolutionQueue).completionFor(record.remoteNumber),
          onRecheck: () => queue.current?.refresh(record.remoteNumber),
        },
      ]),
    );
  }, [visible]);

  // Keyed by the rows it shows: a reload that lists the same rows keeps the rows shown and looks nothing up again.
  const [shown, setShown] = useState({ key: visibleKey, rows: visible });
  if (shown.key !== visibleKey) setShown({ key: visibleKey, rows: visible });

  useEffect(() => {
    const current = queue.current;
    current?.show(shown.rows, lookup);
    return () => current?.dispose();
  }, [shown.rows, lookup]);

  const changeFrom = (value: string) => {
    setDateFrom(value);
    setPageIndex(0);
  };
  const changeTo = (value: string) => {
    setDateTo(value);
    setPageIndex(0);
  };
  const reset = () => {
    setDateFrom('');
    setDateTo('');
    setPageIndex(0);
  };

  const loading = loadStatus === 'loading';
  const dateSet = dateFrom !== '' || dateTo !== '';

  return (
    <div className="page call-history">
      <header className="page-header">
        <p className="page-eyebrow">Anrufe</p>
        <h1>Anruf-Historie</h1>
      </header>
      {insideShell ? <StorageLine storage={storage} settingsLink={settingsLink} /> : null}
      <Surface className="history-filter">
        <h2>Zeitraum</h2>
        <div className="history-filter-fields">
          <label>
            <span>Von</span>
            <input type="date" className="rir-input" value={dateFrom} max={dateTo || undefined} onChange={(event) => changeFrom(event.target.value)} />
          </label>
          <label>
            <span>Bis</span>
            <input type="date" className="rir-input" value={dateTo} min={dateFrom || undefined} onChange={(event) => changeTo(event.target.value)} />
          </label>
          <Button className="history-text-button" disabled={!dateSet} onClick={reset}>
            Zurücksetzen
          </Button>
        </div>
      </Surface>
      {loadStatus === 'error' ? (
        <div className="history-alert" role="alert">
          <p>Anruf-Historie konnte nicht geladen werden. Das bedeutet nicht, dass die Anrufe gelöscht wurden.</p>
          {storage.status !== 'recovery_required' ? <Button onClick={bump}>Erneut versuchen</Button> : null}
        </div>
      ) : null}
      {storage.status === 'error' && loadStatus !== 'error' && insideShell ? (
        <Button className="history-text-button" onClick={bump}>
          Speicherart erneut prüfen
        </Button>
      ) : null}
      {records.length === MAXIMUM_HISTORY_RECORDS ? (
        <p className="history-notice">Es werden höchstens 1.000 Anrufe angezeigt. Grenze den Zeitraum ein.</p>
      ) : null}
      {records.length === 0 && loadStatus !== 'error' ? (
        <Surface className="history-empty">
          <h2>
            {loading
              ? 'Anrufe werden geladen'
              : loadStatus === 'unavailable'
                ? 'Anruf-Historie nur in der Desktop-App verfügbar'
                : dateSet
                  ? 'Keine Anrufe in diesem Zeitraum'
                  : 'Noch keine lokalen Anrufe'}
          </h2>
          <p>
            {loadStatus === 'ready' && dateSet
              ? 'Setze den Zeitraum zurück, um alle gespeicherten Anrufe anzuzeigen.'
              : 'Nach der Desktop-Zustellung erscheinen abgeschlossene Anrufe verschlüsselt hier.'}
          </p>
        </Surface>
      ) : null}
      {records.length > 0 ? (
        <Surface className="history-records">
          <nav className="history-pages" aria-label="Historienseiten">
            <span>{rangeText(page, records.length)}</span>
            <div className="history-pages-actions">
              <Button className="history-text-button" disabled={loading} onClick={() => queue.current?.show(visible)}>
                Kontakte aktualisieren
              </Button>
              {page.count > 1 ? (
                <>
                  <Button className="history-text-button" disabled={page.index === 0} onClick={() => setPageIndex(page.index - 1)}>
                    Vorherige Seite
                  </Button>
                  <Button
                    className="history-text-button"
                    disabled={page.index === page.count - 1}
                    onClick={() => setPageIndex(page.index + 1)}
                  >
                    Nächste Seite
                  </Button>
                </>
              ) : null}
            </div>
          </nav>
          <ul className="history-record-list" aria-label="Lokale Anrufe">
            {visible.map((record) => (
              <HistoryRecord
                key={record.journalId}
                record={record}
                resolution={resolutions.get(record.journalId) ?? { status: 'checking' }}
                dialer={dialer}
                contacts={contacts}
                {...rowProps.get(record.journalId)}
              />
            ))}
          </ul>
        </Surface>
      ) : null}
    </div>
  );
}

function StorageLine({ storage, settingsLink }: { storage: StorageState; settingsLink: ReactNode }) {
  switch (storage.status) {
    case 'loading':
      return <p className="history-storage">Speicherart wird geprüft</p>;
    case 'error':
      return <p className="history-storage">Speicherart konnte nicht geprüft werden. Dauerhafte Speicherung ist derzeit nicht bestätigt.</p>;
    case 'recovery_required':
      return (
        <p className="history-storage history-storage--warning">
          Speicherung muss geprüft werden. Einige Anrufe könnten bereits dauerhaft gespeichert sein. Lass die App geöffnet und kontaktiere den
          Support.
        </p>
      );
    case 'ready':
      return storage.record.mode === 'system_vault' ? (
        <p className="history-storage">Dauerhaft verschlüsselt · Anrufe bleiben bei App-Neustarts erhalten.</p>
      ) : (
        <p className="history-storage history-storage--warning">
          Nur diese Sitzung · Beim Beenden oder Update-Neustart wird diese Historie gelöscht. Dauerhafte Speicherung kannst du in den
          Einstellungen aktivieren. {settingsLink ?? null}
        </p>
      );
  }
}
