import { Link, useSearch } from '@tanstack/react-router';
import { useRouteExists } from '../../../shared/routing/useRouteExists';
import { CallHistoryContent } from '../components/CallHistoryContent';
import { historyDate } from '../model/historyFormat';

export default function CallHistoryPage() {
  const search = useSearch({ strict: false }) as Record<string, unknown>;
  const dateFrom = historyDate(search.dateFrom);
  const dateTo = historyDate(search.dateTo);
  const settingsExists = useRouteExists('/settings');
  const settingsLink = settingsExists ? (
    <Link to="/settings" className="history-link">
      Speichereinstellungen öffnen
    </Link>
  ) : undefined;
  // A new query string starts the page afresh.
  return <CallHistoryContent key={`${dateFrom}/${dateTo}`} dateFrom={dateFrom} dateTo={dateTo} settingsLink={settingsLink} />;
}
