import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import type { ReactNode } from 'react';
import { callJournalStorageStatus, type CallJournalStorageStatusPort } from '../../../shared/call-journal/callJournalStorageStatus';
import { historyContactActions, type HistoryContactActions } from '../../../shared/contacts/historyContactActions';
import { telephonyDialer, type TelephonyDialer } from '../../../shared/dialer/telephonyDialer';
import { localCallJournal, type LocalCallJournalPort } from '../api/localCallJournal';
import { useCallHistory } from '../hooks/useCallHistory';
import type { StorageState } from '../model/callHistoryController';
import { MAXIMUM_HISTORY_RECORDS, rangeText } from '../model/historyFormat';
import { HistoryRecord } from './HistoryRecord';
import './callHistory.css';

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
  const { insideShell, dateFrom, dateTo, loadStatus, records, storage, page, visible, resolutions, rowProps, controller } = useCallHistory(
    { journal, storageStatus, contacts },
    { dateFrom: initialFrom, dateTo: initialTo },
  );
  const reload = () => controller.reload();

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
            <input type="date" className="rir-input" value={dateFrom} max={dateTo || undefined} onChange={(event) => controller.setDateFrom(event.target.value)} />
          </label>
          <label>
            <span>Bis</span>
            <input type="date" className="rir-input" value={dateTo} min={dateFrom || undefined} onChange={(event) => controller.setDateTo(event.target.value)} />
          </label>
          <Button className="history-text-button" disabled={!dateSet} onClick={() => controller.resetDates()}>
            Zurücksetzen
          </Button>
        </div>
      </Surface>
      {loadStatus === 'error' ? (
        <div className="history-alert" role="alert">
          <p>Anruf-Historie konnte nicht geladen werden. Das bedeutet nicht, dass die Anrufe gelöscht wurden.</p>
          {storage.status !== 'recovery_required' ? <Button onClick={reload}>Erneut versuchen</Button> : null}
        </div>
      ) : null}
      {storage.status === 'error' && loadStatus !== 'error' && insideShell ? (
        <Button className="history-text-button" onClick={reload}>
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
              <Button className="history-text-button" disabled={loading} onClick={() => controller.refreshContacts()}>
                Kontakte aktualisieren
              </Button>
              {page.count > 1 ? (
                <>
                  <Button className="history-text-button" disabled={page.index === 0} onClick={() => controller.showPage(page.index - 1)}>
                    Vorherige Seite
                  </Button>
                  <Button
                    className="history-text-button"
                    disabled={page.index === page.count - 1}
                    onClick={() => controller.showPage(page.index + 1)}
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
