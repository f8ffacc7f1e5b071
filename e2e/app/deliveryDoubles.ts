import { CONFIGURATION_PORT, ConfigurationDouble } from '../../tools/service-doubles/src/configuration';
import { IDENTITY_PORT, IdentityDouble } from '../../tools/service-doubles/src/identity';
import { CONTROL_PREFIX, RELAY_PORT, RelayDouble } from '../../tools/service-doubles/src/relay';
import { startDouble, type Route, type StartedDouble } from '../../tools/service-doubles/src/server';

// The identity, relay and configuration doubles on the fixed ports the test build talks to, for the
// suites and the measurements that follow a call from the relay into the main window and back.

export const RELAY = `http://127.0.0.1:${RELAY_PORT}`;
export const CONFIGURATION = `http://127.0.0.1:${CONFIGURATION_PORT}`;

export type DeliveryDoubles = {
  identity: IdentityDouble;
  relay: RelayDouble;
  // Knows the identity double's access tokens.
  configuration: ConfigurationDouble;
  // Session refreshes the identity double was asked for, in order.
  refreshes: () => number;
  // The relay double's control API, as a test or the run command reaches it.
  control: <T = unknown>(action: string, body?: unknown) => Promise<T>;
  close: () => Promise<void>;
};

export async function startDeliveryDoubles(): Promise<DeliveryDoubles> {
  const identity = new IdentityDouble();
  const relay = new RelayDouble();
  const configuration = new ConfigurationDouble((accessToken) => identity.resolveAccessToken(accessToken));
  let refreshes = 0;
  // Counts the request and leaves the answer to the double itself.
  const countRefresh: Route = (request) => {
    if (request.method === 'POST' && request.path === '/v1/auth/refresh') refreshes += 1;
    return undefined;
  };
  const started: StartedDouble[] = [];
  try {
    started.push(await startDouble(IDENTITY_PORT, [countRefresh, ...identity.routes()]));
    const relayServer = await startDouble(RELAY_PORT, relay.routes());
    relay.attach(relayServer.server);
    started.push(relayServer);
    started.push(await startDouble(CONFIGURATION_PORT, configuration.routes()));
  } catch (error) {
    await Promise.all(started.map((double) => double.close()));
    throw error;
  }
  return {
    identity,
    relay,
    configuration,
    refreshes: () => refreshes,
    control: async <T>(action: string, body?: unknown): Promise<T> => {
      const answer = await fetch(`${RELAY}${CONTROL_PREFIX}/${action}`, {
        method: body === undefined ? 'GET' : 'POST',
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!answer.ok) throw new Error(`relay control ${action} answered ${answer.status}`);
      return (answer.status === 204 ? null : await answer.json()) as T;
    },
    close: async () => {
      relay.close();
      // Open keep-alive connections of the program would hold a plain close for minutes.
      for (const double of started) double.server.closeAllConnections();
      await Promise.all(started.map((double) => double.close()));
    },
  };
}

// Sets the organisation's connector activations at the configuration double; adding a connector the
// organisation has not activated is refused.
export async function activateConnectors(telephonyConnectorKey: string | null, businessConnectorKeys: string[]): Promise<void> {
  const answer = await fetch(`${CONFIGURATION}/control/connector-desired-state`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ telephonyConnectorKey, businessConnectorKeys }),
  });
  if (answer.status !== 200) throw new Error(`the connector activation answered ${answer.status}`);
}

export type PageRelayMessage = { at: number; text: string };

const RELAY_EVENTS = ['rir://relay/message', 'rir://relay/status'] as const;
type RelayEvent = (typeof RELAY_EVENTS)[number];
type PageRelayEvent = PageRelayMessage & { event: RelayEvent };

type RecordingWindow = {
  __e2eRelayEvents?: PageRelayEvent[];
  __VIR_SHELL__?: { listen(event: string, handler: (event: { payload: unknown }) => void): Promise<number> };
};

// Installs, once per page, listeners of its own on the page's shell bridge that keep every
// `rir://relay/message` and `rir://relay/status` with the wall-clock time it reached the page
// (Date.now(): WebKit counts performance.now() and timeOrigin in whole milliseconds too, so nothing
// finer is to be had there). Listeners run in the order they were added, so one added before the
// call-delivery runtime's sees each message first.
export async function recordRelayEvents(browser: WebdriverIO.Browser): Promise<void> {
  const installed = await browser.execute((events: readonly RelayEvent[]) => {
    const page = window as unknown as RecordingWindow;
    if (page.__e2eRelayEvents) return Promise.resolve(true);
    const shell = page.__VIR_SHELL__;
    if (!shell) return Promise.resolve(false);
    const seen: PageRelayEvent[] = [];
    page.__e2eRelayEvents = seen;
    const listening = events.map((event) =>
      shell.listen(event, ({ payload }) => {
        const at = Date.now();
        seen.push({ at, event, text: typeof payload === 'string' ? payload : JSON.stringify(payload) });
      }),
    );
    return Promise.all(listening).then(
      () => true,
      () => false,
    );
  }, RELAY_EVENTS);
  if (!installed) throw new Error('the page has no shell bridge to listen on');
}

async function relayEventsSeen(browser: WebdriverIO.Browser, event: RelayEvent): Promise<PageRelayMessage[]> {
  const seen = await browser.execute((wanted: RelayEvent) => {
    const all = (window as unknown as RecordingWindow).__e2eRelayEvents;
    return all ? all.filter((entry) => entry.event === wanted).map(({ at, text }) => ({ at, text })) : null;
  }, event);
  if (seen === null) throw new Error('the page was loaded again and lost its relay listeners');
  return seen;
}

// The relay texts the page has seen so far, each as it came.
export function relayMessagesSeen(browser: WebdriverIO.Browser): Promise<PageRelayMessage[]> {
  return relayEventsSeen(browser, 'rir://relay/message');
}

// The connection states the page has heard so far, in order.
export async function relayStatusesSeen(browser: WebdriverIO.Browser): Promise<string[]> {
  return (await relayEventsSeen(browser, 'rir://relay/status')).map(({ text }) => (JSON.parse(text) as { status: string }).status);
}
