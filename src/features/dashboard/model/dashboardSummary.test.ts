import type { ConnectorCatalogEntry } from '../../../shared/provider-connections/connectorCatalog';
import {
  ProviderConnectionApiError,
  type ProviderConnectionStatus,
} from '../../../shared/provider-connections/providerConnectionApiClient';
import type { BusinessSnapshotListener } from '../../../shared/provider-connections/businessConnectorRuntime';
import { createAuthorizationRenewals } from '../../../shared/provider-connections/authorizationRenewals';
import { installFakeShell } from '../../../shared/shell/testing/fakeShell';
import { dashboardSummary, DashboardSessionExpiredError, localDayBounds, NativeDashboardSummary, type DashboardSources } from './dashboardSummary';

const telephonyEntry = (id: string, name: string): ConnectorCatalogEntry => ({
  id,
  name,
  category: 'telephony',
  connection: { strategy: 'oauth2_authorization_code_pkce' },
});

type Answer = ProviderConnectionStatus['status'] | 'AUTH_INVALID' | 'AUTH_REVOKED' | 'NETWORK_ERROR';

function sources(overrides: Partial<DashboardSources> = {}, answers: Record<string, Answer> = {}): DashboardSources {
  return {
    journal: { count: () => Promise.resolve(3) },
    catalog: { entries: () => [telephonyEntry('webex-calling', 'Webex Calling'), telephonyEntry('second', 'Zweite Anlage')] },
    providerConnections: {
      status: (providerKey) => {
        const answer = answers[providerKey] ?? 'not_connected';
        if (answer === 'AUTH_INVALID' || answer === 'AUTH_REVOKED' || answer === 'NETWORK_ERROR') {
          return Promise.reject(new ProviderConnectionApiError(answer));
        }
        return Promise.resolve({ specVersion: '1.0', providerKey, status: answer });
      },
    },
    business: { ensureReady: () => Promise.resolve([]), subscribe: () => () => undefined, requiresReauthorization: () => false },
    renewals: createAuthorizationRenewals(),
    insideShell: () => true,
    listenJournalUpdates: () => Promise.resolve(() => undefined),
    delivery: { available: () => Promise.resolve(true), subscribe: () => Promise.resolve(() => undefined) },
    now: () => new Date(2026, 2, 29, 12, 0, 0),
    ...overrides,
  };
}

describe('dashboard summary', () => {
  it('counts the local day with both bounds included, up to 23:59:59.999', () => {
    const { fromEpochMs, toEpochMs } = localDayBounds(new Date(2026, 2, 29, 0, 30));
    expect(fromEpochMs).toBe(new Date(2026, 2, 29, 0, 0, 0, 0).getTime());
    expect(toEpochMs).toBe(new Date(2026, 2, 29, 23, 59, 59, 999).getTime());
    expect(toEpochMs + 1).toBe(new Date(2026, 2, 30, 0, 0, 0, 0).getTime());
  });

  it('speaks of the counted day and passes the filter to the journal', async () => {
    const count = vi.fn(() => Promise.resolve(7));
    const summary = await new NativeDashboardSummary(sources({ journal: { count } })).load('token');
    expect(summary.callsDate).toBe('2026-03-29');
    expect(summary.callsToday).toBe(7);
    expect(count).toHaveBeenCalledWith(localDayBounds(new Date(2026, 2, 29, 12)));
  });

  it.each([
    ['one connected, one failing', { 'webex-calling': 'connected', second: 'NETWORK_ERROR' }, { status: 'connected', names: ['Webex Calling'] }],
    ['both connected, in catalog order', { second: 'connected', 'webex-calling': 'connected' }, { status: 'connected', names: ['Webex Calling', 'Zweite Anlage'] }],
    ['all answered, none connected', { 'webex-calling': 'reauthorization_required', second: 'connecting' }, { status: 'disconnected' }],
    ['one failed, none connected', { 'webex-calling': 'not_connected', second: 'NETWORK_ERROR' }, { status: 'unavailable' }],
  ] as const)('telephony with %s', async (_case, answers, telephony) => {
    const summary = await new NativeDashboardSummary(sources({}, answers)).load('token');
    expect(summary.telephony).toEqual(telephony);
  });

  it.each([
    ['calls cannot be delivered', () => Promise.resolve(false), { status: 'unavailable' }, false],
    ['calls can be delivered', () => Promise.resolve(true), { status: 'connected', names: ['Webex Calling'] }, true],
    ['the delivery state is unreadable', () => Promise.reject(new Error('RELAY_STATE_UNAVAILABLE')), { status: 'connected', names: ['Webex Calling'] }, true],
  ] as const)('telephony while %s', async (_case, available, telephony, asked) => {
    const status = vi.fn(sources({}, { 'webex-calling': 'connected' }).providerConnections.status);
    const summary = await new NativeDashboardSummary(
      sources({ providerConnections: { status }, delivery: { available, subscribe: () => Promise.resolve(() => undefined) } }),
    ).load('token');
    expect(summary.telephony).toEqual(telephony);
    // An outage is shown without waiting for a relay that may not answer either.
    expect(status.mock.calls.length > 0).toBe(asked);
  });

  it.each(['AUTH_INVALID', 'AUTH_REVOKED'] as const)('fails as an expired session when a relay answer is %s', async (code) => {
    await expect(new NativeDashboardSummary(sources({}, { second: code, 'webex-calling': 'connected' })).load('t')).rejects.toBeInstanceOf(
      DashboardSessionExpiredError,
    );
  });

  it('without a telephony candidate reads "disconnected"; without a catalog "unavailable"', async () => {
    const none = await new NativeDashboardSummary(sources({ catalog: { entries: () => [] } })).load('t');
    expect(none.telephony).toEqual({ status: 'disconnected' });
    const unreadable = new NativeDashboardSummary(
      sources({
        catalog: {
          entries: () => {
            throw new Error('no catalog');
          },
        },
      }),
    );
    expect((await unreadable.load('t')).telephony).toEqual({ status: 'unavailable' });
  });

  it('outside the shell has no local count and no business state', async () => {
    const count = vi.fn(() => Promise.resolve(1));
    const summary = await new NativeDashboardSummary(sources({ insideShell: () => false, journal: { count } })).load('t');
    expect(summary.callsToday).toBeNull();
    expect(summary.business).toEqual({ status: 'unavailable' });
    expect(count).not.toHaveBeenCalled();
  });

  it.each([
    ['connected names in snapshot order', () => Promise.resolve([
      { providerKey: 'b', displayName: 'Beta', connected: true, widgets: [] },
      { providerKey: 'a', displayName: 'Alpha', connected: false, widgets: [] },
      { providerKey: 'c', displayName: 'Gamma', connected: true, widgets: [] },
    ]), { status: 'connected', names: ['Beta', 'Gamma'] }],
    ['none connected', () => Promise.resolve([{ providerKey: 'a', displayName: 'Alpha', connected: false, widgets: [] }]), { status: 'disconnected' }],
    ['a failed hydration', () => Promise.reject(new Error('x')), { status: 'unavailable' }],
  ] as const)('business with %s', async (_case, ensureReady, business) => {
    const summary = await new NativeDashboardSummary(sources({ business: { ensureReady, subscribe: () => () => undefined, requiresReauthorization: () => false } })).load('t');
    expect(summary.business).toEqual(business);
    expect(summary.businessReconnection).toEqual([]);
  });

  it('names the connected business systems that must be connected again, in snapshot order, for any reason', async () => {
    const renewals = createAuthorizationRenewals();
    renewals.markRefused('lexware');
    renewals.markFailed('microsoft-365');
    renewals.markRefused('superchat');
    const snapshot = (providerKey: string, displayName: string, connected = true) => ({ providerKey, displayName, connected, widgets: [] });
    const business = {
      ensureReady: () =>
        Promise.resolve([
          snapshot('hubspot', 'HubSpot'),
          snapshot('lexware', 'Lexware Office'),
          snapshot('microsoft-365', 'Microsoft 365'),
          snapshot('superchat', 'Superchat', false),
          snapshot('csv', 'CSV-Datei'),
        ]),
      subscribe: () => () => undefined,
      requiresReauthorization: (providerKey: string) => providerKey === 'hubspot',
    };
    const summary = await new NativeDashboardSummary(sources({ business, renewals })).load('t');
    expect(summary.business).toEqual({ status: 'connected', names: ['HubSpot', 'Lexware Office', 'Microsoft 365', 'CSV-Datei'] });
    expect(summary.businessReconnection).toEqual(['HubSpot', 'Lexware Office', 'Microsoft 365']);
  });

  it('notifies on business changes after the first call, on changed reconnection marks, on journal updates and on delivery availability, and removes all', async () => {
    let businessListener: BusinessSnapshotListener = () => undefined;
    const removeBusiness = vi.fn();
    const removeJournal = vi.fn();
    const removeDelivery = vi.fn();
    let journalListener: () => void = () => undefined;
    const renewals = createAuthorizationRenewals();
    let deliveryListener: (available: boolean) => void = () => undefined;
    const port = new NativeDashboardSummary(
      sources({
        business: {
          ensureReady: () => Promise.resolve([]),
          subscribe: (listener) => {
            businessListener = listener;
            listener([]);
            return removeBusiness;
          },
          requiresReauthorization: () => false,
        },
        renewals,
        listenJournalUpdates: (listener) => {
          journalListener = listener;
          return Promise.resolve(removeJournal);
        },
        delivery: {
          available: () => Promise.resolve(true),
          subscribe: (listener) => {
            deliveryListener = listener;
            return Promise.resolve(removeDelivery);
          },
        },
      }),
    );
    const listener = vi.fn();
    const remove = await port.subscribe(listener);
    expect(listener).not.toHaveBeenCalled();
    businessListener([]);
    journalListener();
    renewals.markRefused('lexware');
    deliveryListener(false);
    expect(listener).toHaveBeenCalledTimes(4);
    remove();
    expect(removeBusiness).toHaveBeenCalledOnce();
    expect(removeJournal).toHaveBeenCalledOnce();
    expect(removeDelivery).toHaveBeenCalledOnce();
    renewals.markAccepted('lexware');
    expect(listener).toHaveBeenCalledTimes(4);
  });

  it('counts today through the journal bridge of the shell, and reloads on its event', async () => {
    const shell = installFakeShell({ answers: { count_call_journal: () => 4, get_call_delivery_availability: () => ({ available: false }) } });
    try {
      const summary = await dashboardSummary.load('token');
      expect(summary.callsToday).toBe(4);
      expect(summary.telephony).toEqual({ status: 'unavailable' });
      const bounds = shell.invocations.find((call) => call.command === 'count_call_journal')?.args.filter as { fromEpochMs: number; toEpochMs: number };
      expect(bounds.toEpochMs - bounds.fromEpochMs + 1).toBeGreaterThanOrEqual(23 * 3_600_000);
      const listener = vi.fn();
      const remove = await dashboardSummary.subscribe(listener);
      shell.dispatch('rir://call-journal/updated');
      expect(listener).toHaveBeenCalledOnce();
      // The native side's word on delivery: a change refreshes, a payload off its shape does not.
      shell.dispatch('rir://relay/availability', { available: false });
      shell.dispatch('rir://relay/availability', { available: 'no' });
      expect(listener).toHaveBeenCalledTimes(2);
      remove();
    } finally {
      shell.uninstall();
    }
  });
});
