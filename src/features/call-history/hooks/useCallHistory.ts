import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { endTimeFormatter } from '../model/historyFormat';
import { CallHistoryController, type CallHistoryPorts } from '../model/callHistoryController';

// The call history's controller for one visit of the page (the page starts a new one for other dates).
export function useCallHistory({ journal, storageStatus, contacts }: CallHistoryPorts, dates: { dateFrom: string; dateTo: string }) {
  // The dates a visit starts with; the user's later ones live in the controller.
  const [initialDates] = useState(dates);
  const controller = useMemo(
    () => new CallHistoryController({ journal, storageStatus, contacts }, initialDates),
    [journal, storageStatus, contacts, initialDates],
  );
  useEffect(() => controller.attach(), [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);

  // The same props for a row on every render, so a published result re-renders only its own rows.
  const rowProps = useMemo(() => {
    const formatEndTime = endTimeFormatter();
    return new Map(
      state.visible.map((record) => [
        record.journalId,
        {
          formatEndTime,
          completionFor: () => controller.completionFor(record.remoteNumber),
          onRecheck: () => controller.recheckContact(record.remoteNumber),
        },
      ]),
    );
  }, [state.visible, controller]);

  return { ...state, insideShell: journal.isAvailable(), rowProps, controller };
}
