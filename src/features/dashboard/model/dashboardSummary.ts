import { errorCode } from '@rir-cti/contracts/failureCode';
import { callDeliveryAvailability, type CallDeliveryAvailabilityPort } from '../../../shared/call-delivery/callDeliveryBridge';
import { callJournalBridge, CALL_JOURNAL_UPDATED_EVENT, type CallJournalBridge } from '../../../shared/call-journal/callJournalBridge';
import { authorizationRenewals, type AuthorizationRenewals } from '../../../shared/provider-connections/authorizationRenewals';
import {
  businessConnectorRuntime,
  type BusinessConnectorRuntime,
} from '../../../shared/provider-connections/businessConnectorRuntime';
import { connectorCatalog, type ConnectorCatalogPort } from '../../../shared/provider-connections/connectorCatalog';
import {
  providerConnectionApiClient,
  type ProviderConnectionApiClient,
} from '../../../shared/provider-connections/providerConnectionApiClient';
import { isInsideDesktopShell, listen } from '../../../shared/shell/shellClient';

export type DashboardConnectionSummary =
  | { readonly status: 'connected'; readonly names: readonly string[] }
  | { readonly status: 'disconnected' }
  | { readonly status: 'unavailable' };

export type DashboardSummary = {
  readonly callsToday: number | null;
  readonly callsDate: string;
  readonly telephony: DashboardConnectionSummary;
  readonly business: DashboardConnectionSummary;
  // The connected business systems that must be connected again (a refused credential, a failed
  // renewal, an expired grant), in snapshot order.
  readonly businessReconnection: readonly string[];
};

export const INITIAL_DASHBOARD_SUMMARY: DashboardSummary = {
  callsToday: null,
  callsDate: '',
  telephony: { status: 'unavailable' },
  business: { status: 'unavailable' },
  businessReconnection: [],
};

export type DashboardSummaryPort = {
  load(accessToken: string): Promise<DashboardSummary>;
  subscribe(listener: () => void): Promise<() => void>;
};

export class DashboardSessionExpiredError extends Error {
  constructor() {
    super('Dashboard session expired');
    this.name = 'DashboardSessionExpiredError';
  }
}

const RELAY_CONNECTED_STRATEGY = 'oauth2_authorization_code_pkce';

function pad(value: number): string {
  return String(value).padStart(2, '0');
}

export function localCalendarDate(instant: Date): string {
  return `${instant.getFullYear()}-${pad(instant.getMonth() + 1)}-${pad(instant.getDate())}`;
}

// Both bounds are included by the journal: today from local midnight to the last millisecond before the next.
export function localDayBounds(instant: Date): { fromEpochMs: number; toEpochMs: number } {
  const start = new Date(instant.getFullYear(), instant.getMonth(), instant.getDate());
  const next = new Date(instant.getFullYear(), instant.getMonth(), instant.getDate() + 1);
  return { fromEpochMs: start.getTime(), toEpochMs: next.getTime() - 1 };
}

function isExpiredSessionAnswer(reason: unknown): boolean {
  const code = errorCode(reason);
  return code === 'AUTH_INVALID' || code === 'AUTH_REVOKED';
}

export type DashboardSources = {
  journal: Pick<CallJournalBridge, 'count'>;
  catalog: ConnectorCatalogPort;
  providerConnections: Pick<ProviderConnectionApiClient, 'status'>;
  business: Pick<BusinessConnectorRuntime, 'ensureReady' | 'subscribe' | 'requiresReauthorization'>;
  renewals: Pick<AuthorizationRenewals, 'failed' | 'refused' | 'subscribe'>;
  insideShell: () => boolean;
  listenJournalUpdates: (listener: () => void) => Promise<() => void>;
  // Inside the shell: whether calls can reach the program now.
  delivery: CallDeliveryAvailabilityPort;
  now: () => Date;
};

export class NativeDashboardSummary implements DashboardSummaryPort {
  private readonly sources: DashboardSources;

  constructor(sources: DashboardSources) {
    this.sources = sources;
  }

  async load(accessToken: string): Promise<DashboardSummary> {
    const instant = this.sources.now();
    const [callsToday, telephony, { business, businessReconnection }] = await Promise.all([
      this.countToday(instant),
      this.telephony(accessToken),
      this.business(),
    ]);
    return { callsToday, callsDate: localCalendarDate(instant), telephony, business, businessReconnection };
  }

  async subscribe(listener: () => void): Promise<() => void> {
    let initial = true;
    const removeBusiness = this.sources.business.subscribe(() => {
      // The runtime calls a new listener at once with what it holds; only later changes count.
      if (initial) return;
      listener();
    });
    initial = false;
    const removeRenewals = this.sources.renewals.subscribe(listener);
    let removeJournal: () => void = () => undefined;
    let removeDelivery: () => void = () => undefined;
    if (this.sources.insideShell()) {
      try {
        removeJournal = await this.sources.listenJournalUpdates(listener);
      } catch {
        removeJournal = () => undefined;
      }
      try {
        removeDelivery = await this.sources.delivery.subscribe(() => listener());
      } catch {
        removeDelivery = () => undefined;
      }
    }
    return () => {
      removeBusiness();
      removeRenewals();
      removeJournal();
      removeDelivery();
    };
  }

  private async countToday(instant: Date): Promise<number | null> {
    if (!this.sources.insideShell()) return null;
    try {
      const count = await this.sources.journal.count(localDayBounds(instant));
      return Number.isInteger(count) && count >= 0 && count <= 1_000_000 ? count : null;
    } catch {
      return null;
    }
  }

  // Unknown counts as available: only an outage the native side has seen is shown.
  private async deliveryAvailable(): Promise<boolean> {
    if (!this.sources.insideShell()) return true;
    try {
      return await this.sources.delivery.available();
    } catch {
      return true;
    }
  }

  private async telephony(accessToken: string): Promise<DashboardConnectionSummary> {
    // While no call can reach the program, the provider's own status says nothing that holds.
    if (!(await this.deliveryAvailable())) return { status: 'unavailable' };
    let candidates;
    try {
      candidates = this.sources.catalog
        .entries()
        .filter((entry) => entry.category === 'telephony' && entry.connection.strategy === RELAY_CONNECTED_STRATEGY);
    } catch {
      return { status: 'unavailable' };
    }
    if (candidates.length === 0) return { status: 'disconnected' };
    const answers = await Promise.allSettled(
      candidates.map((entry) => this.sources.providerConnections.status(entry.id, accessToken)),
    );
    if (answers.some((answer) => answer.status === 'rejected' && isExpiredSessionAnswer(answer.reason))) {
      throw new DashboardSessionExpiredError();
    }
    const names = candidates
      .filter((_entry, index) => {
        const answer = answers[index];
        return answer?.status === 'fulfilled' && answer.value.status === 'connected';
      })
      .map((entry) => entry.name);
    if (names.length > 0) return { status: 'connected', names };
    return answers.every((answer) => answer.status === 'fulfilled') ? { status: 'disconnected' } : { status: 'unavailable' };
  }

  private async business(): Promise<Pick<DashboardSummary, 'business' | 'businessReconnection'>> {
    if (!this.sources.insideShell()) return { business: { status: 'unavailable' }, businessReconnection: [] };
    try {
      const connected = (await this.sources.business.ensureReady()).filter((snapshot) => snapshot.connected);
      const { business, renewals } = this.sources;
      const mustReconnect = (providerKey: string) =>
        business.requiresReauthorization(providerKey) || renewals.failed(providerKey) || renewals.refused(providerKey);
      const names = connected.map((snapshot) => snapshot.displayName);
      return {
        business: names.length > 0 ? { status: 'connected', names } : { status: 'disconnected' },
        businessReconnection: connected.filter((snapshot) => mustReconnect(snapshot.providerKey)).map((snapshot) => snapshot.displayName),
      };
    } catch {
      return { business: { status: 'unavailable' }, businessReconnection: [] };
    }
  }
}

export const dashboardSummary: DashboardSummaryPort = new NativeDashboardSummary({
  journal: callJournalBridge,
  catalog: connectorCatalog,
  providerConnections: providerConnectionApiClient,
  business: businessConnectorRuntime,
  renewals: authorizationRenewals,
  insideShell: isInsideDesktopShell,
  listenJournalUpdates: (listener) => listen(CALL_JOURNAL_UPDATED_EVENT, () => listener()),
  delivery: callDeliveryAvailability(),
  now: () => new Date(),
});
