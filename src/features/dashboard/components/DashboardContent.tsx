import { Status, type StatusTone } from '@rir-cti/design-system/Status';
import { Surface } from '@rir-cti/design-system/Surface';
import { useEffect, useState } from 'react';
import { useSession } from '../../../shared/session/SessionProvider';
import {
  dashboardSummary,
  DashboardSessionExpiredError,
  INITIAL_DASHBOARD_SUMMARY,
  type DashboardConnectionSummary,
  type DashboardSummary,
  type DashboardSummaryPort,
} from '../model/dashboardSummary';

type Presentation = { title: string; label: string; tone: StatusTone };

function connectionPresentation(loading: boolean, connection: DashboardConnectionSummary): Presentation {
  if (loading) return { title: 'Wird geprüft', label: 'Lädt', tone: 'neutral' };
  switch (connection.status) {
    case 'connected':
      return { title: connection.names.join(', '), label: 'Verbunden', tone: 'success' };
    case 'disconnected':
      return { title: 'Nicht verbunden', label: 'Einrichtung offen', tone: 'neutral' };
    case 'unavailable':
      return { title: 'Status nicht verfügbar', label: 'Offline', tone: 'warning' };
  }
}

export function readinessPresentation(loading: boolean, summary: DashboardSummary): { label: string; tone: StatusTone } {
  if (loading) return { label: 'Wird geprüft', tone: 'neutral' };
  if (summary.telephony.status === 'connected' && summary.business.status === 'connected') return { label: 'Bereit', tone: 'success' };
  if (summary.telephony.status === 'unavailable' || summary.business.status === 'unavailable') {
    return { label: 'Teilweise offline', tone: 'warning' };
  }
  return { label: 'Einrichtung offen', tone: 'neutral' };
}

export type DashboardContentProps = {
  summaryPort?: DashboardSummaryPort;
  onOpenHistory?: (date: string) => void;
  // Where a business system is connected again.
  onOpenIntegrations?: () => void;
};

export function DashboardContent({ summaryPort = dashboardSummary, onOpenHistory, onOpenIntegrations }: DashboardContentProps) {
  const { state, refresh } = useSession();
  // Bound to the session object: every renewal subscribes anew and loads at once.
  const session = state.status === 'authenticated' ? state.session : null;
  const [view, setView] = useState<{ status: 'loading' | 'ready'; summary: DashboardSummary }>({
    status: 'loading',
    summary: INITIAL_DASHBOARD_SUMMARY,
  });

  useEffect(() => {
    if (session === null) return undefined;
    const accessToken = session.accessToken;
    let active = true;
    const refreshSummary = async () => {
      if (!active) return;
      try {
        const summary = await summaryPort.load(accessToken);
        if (active) setView({ status: 'ready', summary });
      } catch (error) {
        if (!(error instanceof DashboardSessionExpiredError)) return;
        try {
          const renewed = await refresh();
          if (!renewed || !active) return;
          const summary = await summaryPort.load(renewed.accessToken);
          if (active) setView({ status: 'ready', summary });
        } catch {
          // A failed renewal keeps what is shown.
        }
      }
    };
    const timer = setTimeout(() => void refreshSummary(), 0);
    let unsubscribe: (() => void) | null = null;
    summaryPort.subscribe(() => void refreshSummary()).then(
      (remove) => {
        if (active) unsubscribe = remove;
        else remove();
      },
      () => undefined,
    );
    return () => {
      active = false;
      clearTimeout(timer);
      unsubscribe?.();
    };
  }, [summaryPort, session, refresh]);

  const loading = view.status === 'loading';
  const { summary } = view;
  const readiness = readinessPresentation(loading, summary);
  const telephony = connectionPresentation(loading, summary.telephony);
  const business = connectionPresentation(loading, summary.business);

  return (
    <div className="dashboard">
      <header className="page-header page-header--with-status">
        <div>
          <p className="page-eyebrow">Übersicht</p>
          <h1>Dashboard</h1>
        </div>
        <Status label={readiness.label} tone={readiness.tone} />
      </header>
      <div className="dashboard-grid">
        <Surface className="dashboard-card dashboard-card--calls">
          <button
            type="button"
            className="dashboard-calls-button"
            aria-label="Anrufe heute in der Anruf-Historie anzeigen"
            disabled={loading || summary.callsDate === ''}
            onClick={() => onOpenHistory?.(summary.callsDate)}
          >
            <span className="dashboard-card-label">Anrufe heute</span>
            <span className="dashboard-calls-count">{summary.callsToday === null ? '–' : summary.callsToday}</span>
            <span className="dashboard-card-footer">
              {summary.callsToday === null ? 'Lokal nicht verfügbar' : 'Historie öffnen →'}
            </span>
          </button>
        </Surface>
        <ConnectionCard label="Telefonie" presentation={telephony} />
        <BusinessCard presentation={business} reconnection={loading ? [] : summary.businessReconnection} onOpenIntegrations={onOpenIntegrations} />
      </div>
    </div>
  );
}

// A connected system that must be connected again says so, with the way to the page that does it.
function BusinessCard({
  presentation,
  reconnection,
  onOpenIntegrations,
}: {
  presentation: Presentation;
  reconnection: readonly string[];
  onOpenIntegrations: (() => void) | undefined;
}) {
  if (reconnection.length === 0) return <ConnectionCard label="Business-System" presentation={presentation} />;
  const names = reconnection.join(', ');
  return (
    <Surface className="dashboard-card">
      <span className="dashboard-card-label">Business-System</span>
      <span className="dashboard-card-title">{presentation.title}</span>
      <span className="dashboard-card-footer">
        <Status label="Erneut verbinden" tone="warning" />
        <button
          type="button"
          className="dashboard-card-action"
          aria-label={`${names} unter Integrationen erneut verbinden`}
          disabled={onOpenIntegrations === undefined}
          onClick={() => onOpenIntegrations?.()}
        >
          {names} erneut verbinden →
        </button>
      </span>
    </Surface>
  );
}

function ConnectionCard({ label, presentation }: { label: string; presentation: Presentation }) {
  return (
    <Surface className="dashboard-card">
      <span className="dashboard-card-label">{label}</span>
      <span className="dashboard-card-title">{presentation.title}</span>
      <span className="dashboard-card-footer">
        <Status label={presentation.label} tone={presentation.tone} />
      </span>
    </Surface>
  );
}
