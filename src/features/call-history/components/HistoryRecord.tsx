import { Button } from '@rir-cti/design-system/Button';
import { memo, useCallback, useRef, useState } from 'react';
import type { CallJournalEntry } from '../../../shared/call-journal/callJournalBridge';
import type { HistoryContactActions, HistoryContactPreparation } from '../../../shared/contacts/historyContactActions';
import type { TelephonyDialer } from '../../../shared/dialer/telephonyDialer';
import type { HistoryContactCompletion, HistoryContactResolution } from '../model/historyContactResolutionQueue';
import { durationText, endTimeText } from '../model/historyFormat';
import { HistoryContactForm } from './HistoryContactForm';

type CallBack = 'idle' | 'dialing' | 'started' | 'failed';

const CALL_BACK_TEXT: Record<Exclude<CallBack, 'idle'>, string> = {
  dialing: 'Rückruf wird gestartet',
  started: 'Rückruf an die Telefonanlage übergeben',
  failed: 'Rückruf konnte nicht bestätigt werden. Prüfe deine Telefonanlage, bevor du erneut wählst. Es wird nicht automatisch erneut angerufen.',
};

export type HistoryRecordProps = {
  record: CallJournalEntry;
  resolution: HistoryContactResolution | null;
  dialer: Pick<TelephonyDialer, 'dial'>;
  contacts: HistoryContactActions;
  // On the page: the queue's callback for this number. Without it the row keeps the report itself.
  completionFor?: () => HistoryContactCompletion;
  onRecheck?: () => void;
  // On the page: one formatter for all its rows.
  formatEndTime?: (epochMs: number) => string;
};

// Memoised: the page publishes every lookup's result, and only the rows of that number change.
export const HistoryRecord = memo(function HistoryRecord({
  record,
  resolution,
  dialer,
  contacts,
  completionFor,
  onRecheck,
  formatEndTime = endTimeText,
}: HistoryRecordProps) {
  const [callBack, setCallBack] = useState<CallBack>('idle');
  const [formOpen, setFormOpen] = useState(false);
  const [saved, setSaved] = useState(false);
  const [reported, setReported] = useState<HistoryContactPreparation | null>(null);
  const dialing = useRef(false);

  const shown: HistoryContactResolution | null = reported ?? resolution;
  const status = shown?.status ?? null;
  const known = saved || status === 'existing';

  const callBackNow = () => {
    if (dialing.current) return;
    dialing.current = true;
    setCallBack('dialing');
    dialer.dial({ providerKey: record.providerKey, phoneNumber: record.remoteNumber }).then(
      () => setCallBack('started'),
      () => setCallBack('failed'),
    ).finally(() => {
      dialing.current = false;
    });
  };

  const takeCompletion = useCallback((): HistoryContactCompletion => {
    const pageCompletion = completionFor?.();
    return (preparation) => {
      if (preparation?.status === 'existing') {
        setSaved(true);
        if (!pageCompletion) setReported(preparation);
      }
      pageCompletion?.(preparation);
    };
  }, [completionFor]);

  const pressContact = () => {
    if (status === 'unavailable' && !saved) {
      onRecheck?.();
      return;
    }
    setFormOpen(true);
  };

  const contactLabel = known ? 'Kontakt vorhanden' : status === 'unavailable' ? 'Kontakt erneut prüfen' : 'Kontakt hinzufügen';
  const ended = new Date(record.endedAtEpochMs);

  return (
    <li className="history-record">
      <div className="history-record-main">
        {shown?.status === 'existing' ? (
          <ul className="history-record-matches" aria-label="Gefundene Kontakte">
            {shown.matches.map((match, index) => (
              <li key={index}>
                <strong>{match.displayName ?? 'Kontakt ohne Namen'}</strong>
                <span>{match.source.displayName}</span>
              </li>
            ))}
          </ul>
        ) : null}
        <button
          type="button"
          className="history-record-number"
          aria-label={`${record.remoteNumber} anrufen`}
          disabled={callBack === 'dialing'}
          onClick={callBackNow}
        >
          {record.remoteNumber}
        </button>
        <span className="history-record-meta">
          {record.direction === 'inbound' ? 'Eingehend' : 'Ausgehend'}
          {status === 'checking' && !saved ? <span> · Kontakt wird geprüft</span> : null}
          {status === 'unavailable' && !saved ? <span> · Kontakt konnte nicht sicher geprüft werden</span> : null}
        </span>
        {callBack !== 'idle' ? (
          <span className={callBack === 'failed' ? 'history-record-callback history-record-callback--failed' : 'history-record-callback'} role="status">
            {CALL_BACK_TEXT[callBack]}
          </span>
        ) : null}
      </div>
      <div className="history-record-side">
        <time dateTime={ended.toISOString()}>{formatEndTime(record.endedAtEpochMs)}</time>
        <span className="history-record-duration">{durationText(record.durationSeconds)}</span>
        <Button className="history-text-button" disabled={formOpen || known || status === 'checking'} onClick={pressContact}>
          {contactLabel}
        </Button>
      </div>
      {formOpen ? (
        <HistoryContactForm
          journalId={record.journalId}
          resolution={shown}
          actions={contacts}
          takeCompletion={takeCompletion}
          onClose={() => setFormOpen(false)}
        />
      ) : null}
    </li>
  );
});
