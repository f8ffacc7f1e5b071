import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { SessionPort } from '../../../shared/session/sessionPort';
import { SessionProvider } from '../../../shared/session/SessionProvider';
import { testSession } from '../../../shared/session/testing/sessionFixtures';
import { DashboardSessionExpiredError, type DashboardSummary, type DashboardSummaryPort } from '../model/dashboardSummary';
import { DashboardContent } from './DashboardContent';

const READY: DashboardSummary = {
  callsToday: 4,
  callsDate: '2026-03-29',
  telephony: { status: 'connected', names: ['Webex Calling'] },
  business: { status: 'connected', names: ['HubSpot', 'Lexware'] },
  businessReconnection: [],
};

function port(load: DashboardSummaryPort['load']): DashboardSummaryPort & { notify(): void } {
  let listener: () => void = () => undefined;
  return {
    load: vi.fn(load),
    subscribe: (next) => {
      listener = next;
      return Promise.resolve(() => {
        listener = () => undefined;
      });
    },
    notify: () => listener(),
  };
}

function renderDashboard(
  summaryPort: DashboardSummaryPort,
  onOpenHistory?: (date: string) => void,
  renew?: SessionPort['renew'],
  onOpenIntegrations?: () => void,
) {
  const sessionPort: SessionPort = {
    restore: () => Promise.resolve(testSession('a'.repeat(43))),
    renew: vi.fn(renew ?? (() => Promise.resolve(testSession('b'.repeat(43))))),
    store: () => Promise.reject(new Error('unused')),
    clear: () => Promise.resolve(),
    signOutCurrentDevice: () => Promise.resolve(),
  };
  render(
    <SessionProvider port={sessionPort}>
      <DashboardContent summaryPort={summaryPort} onOpenHistory={onOpenHistory} onOpenIntegrations={onOpenIntegrations} />
    </SessionProvider>,
  );
  return sessionPort;
}

describe('dashboard page', () => {
  it('shows "Wird geprüft" while loading, then the summary with "Bereit"', async () => {
    let answer: ((summary: DashboardSummary) => void) | null = null;
    renderDashboard(port(() => new Promise((resolve) => (answer = resolve))));
    expect(screen.getAllByText('Wird geprüft')).toHaveLength(3);
    expect(screen.getByRole('button', { name: 'Anrufe heute in der Anruf-Historie anzeigen' })).toHaveProperty('disabled', true);
    await waitFor(() => expect(answer).not.toBeNull());
    answer!(READY);
    expect(await screen.findByText('Bereit')).toBeTruthy();
    expect(screen.getByText('Webex Calling')).toBeTruthy();
    expect(screen.getByText('HubSpot, Lexware')).toBeTruthy();
    expect(screen.getByText('Historie öffnen →')).toBeTruthy();
  });

  it.each([
    [{ telephony: { status: 'unavailable' }, business: { status: 'connected', names: ['HubSpot'] } }, 'Teilweise offline'],
    [{ telephony: { status: 'disconnected' }, business: { status: 'connected', names: ['HubSpot'] } }, 'Einrichtung offen'],
  ] as const)('reads the readiness %j as %s', async (connections, label) => {
    renderDashboard(port(() => Promise.resolve({ ...READY, ...connections })));
    expect(await screen.findByText(label, { selector: '.page-header *' })).toBeTruthy();
  });

  it('shows a failed count as "–" and keeps the history button usable', async () => {
    const openHistory = vi.fn();
    renderDashboard(port(() => Promise.resolve({ ...READY, callsToday: null })), openHistory);
    expect(await screen.findByText('Bereit')).toBeTruthy();
    expect(screen.getByText('Lokal nicht verfügbar')).toBeTruthy();
    expect(screen.getByText('–')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Anrufe heute in der Anruf-Historie anzeigen' }));
    expect(openHistory).toHaveBeenCalledWith('2026-03-29');
  });

  it('renews an expired session once and loads again with the new token', async () => {
    const summaryPort = port((token) =>
      token.startsWith('a') ? Promise.reject(new DashboardSessionExpiredError()) : Promise.resolve(READY),
    );
    const session = renderDashboard(summaryPort);
    expect(await screen.findByText('Bereit')).toBeTruthy();
    expect(session.renew).toHaveBeenCalledTimes(1);
    expect(summaryPort.load).toHaveBeenLastCalledWith('b'.repeat(43));
  });

  it('says on the business card which system must be connected again, and leads to the integrations page', async () => {
    const openIntegrations = vi.fn();
    let reconnection = ['Lexware'];
    const summaryPort = port(() => Promise.resolve({ ...READY, businessReconnection: reconnection }));
    renderDashboard(summaryPort, undefined, undefined, openIntegrations);
    expect(await screen.findByText('Erneut verbinden')).toBeTruthy();
    expect(screen.getByText('HubSpot, Lexware')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Lexware unter Integrationen erneut verbinden' }));
    expect(openIntegrations).toHaveBeenCalledOnce();
    reconnection = [];
    summaryPort.notify();
    await waitFor(() => expect(screen.queryByText('Erneut verbinden')).toBeNull());
    expect(screen.getAllByText('Verbunden')).toHaveLength(2);
  });

  it('refreshes on a notification', async () => {
    let calls = 0;
    const summaryPort = port(() => Promise.resolve({ ...READY, callsToday: ++calls }));
    renderDashboard(summaryPort);
    expect(await screen.findByText('1')).toBeTruthy();
    summaryPort.notify();
    expect(await screen.findByText('2')).toBeTruthy();
  });
});
