import { readFileSync } from 'node:fs';
import { chmod, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { request as httpsRequest } from 'node:https';
import { createBusinessCa } from '../../tools/service-doubles/src/business-ca';
import type { BusinessApiDouble, RecordedRequest } from '../../tools/service-doubles/src/business-server';
import { GRAPH_DEFAULT_TOKEN, GraphDouble } from '../../tools/service-doubles/src/graph';
import { HUBSPOT_DEFAULT_TOKEN, HubSpotDouble } from '../../tools/service-doubles/src/hubspot';
import { LEXWARE_DEFAULT_KEY, LexwareDouble } from '../../tools/service-doubles/src/lexware';
import { businessAppEnvironment } from '../../tools/service-doubles/src/main';
import { CONTROL_PREFIX as BROKER_CONTROL, OAUTH_BROKER_PORT, OAuthBrokerDouble } from '../../tools/service-doubles/src/oauth-broker';
import { startDouble, type StartedDouble } from '../../tools/service-doubles/src/server';
import { SUPERCHAT_DEFAULT_KEY, SuperchatDouble } from '../../tools/service-doubles/src/superchat';
import { pageValue } from './pageBusinessRuntime';

// The four business-API doubles (HTTPS, with a CA made for the run) and the OAuth broker double on
// their fixed ports, with the environment that sends the test flavour's business requests to them.
// Controls go over the network as the app's own requests do, so a test sees what the app saw.

export const BROKER = `http://127.0.0.1:${OAUTH_BROKER_PORT}`;
// The broker double takes any well-formed bearer token, as the relay double does.
export const BROKER_ACCESS_TOKEN = 'e2e-identity-access-token-for-the-oauth-broker-double';
export const BUSINESS_VAULT_SERVICE = 'de.zez-ov.cti.test.business-connectors';

export type BusinessProvider = 'hubspot' | 'microsoft-365' | 'lexware' | 'superchat';

export type BusinessDoubles = {
  // Add to the app's environment: connect-to entries and the CA file.
  env: Record<string, string>;
  apis: Record<BusinessProvider, BusinessApiDouble>;
  broker: OAuthBrokerDouble;
  // A business double's control action (GET without a body).
  control: <T = unknown>(provider: BusinessProvider, action: string, body?: unknown) => Promise<T>;
  requests: (provider: BusinessProvider) => Promise<RecordedRequest[]>;
  brokerControl: <T = unknown>(action: string, body?: unknown) => Promise<T>;
  close: () => Promise<void>;
};

function answerOf<T>(status: number, text: string, what: string): T {
  if (status < 200 || status > 299) throw new Error(`${what} answered ${status}: ${text}`);
  return (text === '' ? null : JSON.parse(text)) as T;
}

async function call<T>(url: string, body: unknown, what: string): Promise<T> {
  const answer = await fetch(url, {
    method: body === undefined ? 'GET' : 'POST',
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return answerOf<T>(answer.status, await answer.text(), what);
}

// Node's fetch cannot be given a CA of its own: the HTTPS doubles' controls go through node:https.
function callTls<T>(url: string, ca: string, body: unknown, what: string): Promise<T> {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolveAnswer, reject) => {
    const sent = httpsRequest(
      url,
      { method: payload === undefined ? 'GET' : 'POST', ca, headers: payload === undefined ? {} : { 'content-type': 'application/json' } },
      (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk: string) => (text += chunk));
        response.on('end', () => {
          try {
            resolveAnswer(answerOf<T>(response.statusCode ?? 0, text, what));
          } catch (error) {
            reject(error as Error);
          }
        });
      },
    );
    sent.on('error', reject);
    sent.end(payload);
  });
}

export async function startBusinessDoubles(): Promise<BusinessDoubles> {
  const ca = createBusinessCa();
  const apis: Record<BusinessProvider, BusinessApiDouble> = {
    hubspot: new HubSpotDouble(),
    'microsoft-365': new GraphDouble(),
    lexware: new LexwareDouble(),
    superchat: new SuperchatDouble(),
  };
  const broker = new OAuthBrokerDouble();
  const started: StartedDouble[] = [];
  try {
    for (const double of Object.values(apis)) started.push(await double.start(ca));
    started.push(await startDouble(OAUTH_BROKER_PORT, broker.routes()));
  } catch (error) {
    await Promise.all(started.map((double) => double.close()));
    await rm(ca.directory, { recursive: true, force: true });
    throw error;
  }
  const control = <T>(provider: BusinessProvider, action: string, body?: unknown): Promise<T> => {
    const double = apis[provider];
    return callTls<T>(`https://127.0.0.1:${double.port}${double.controlPrefix}${action}`, ca.caPem, body, `${provider} control ${action}`);
  };
  return {
    env: businessAppEnvironment(ca.caFile, Object.values(apis)),
    apis,
    broker,
    control,
    requests: async (provider) => (await control<{ requests: RecordedRequest[] }>(provider, 'requests')).requests,
    brokerControl: <T>(action: string, body?: unknown) => call<T>(`${BROKER}${BROKER_CONTROL}/${action}`, body, `broker control ${action}`),
    close: async () => {
      for (const double of started) double.server.closeAllConnections();
      await Promise.all(started.map((double) => double.close()));
      await rm(ca.directory, { recursive: true, force: true });
    },
  };
}

// Makes the session's desktop hand https links to a script that notes them (xdg-open asks the
// x-scheme-handler default first), so a suite sees exactly what the program gave its opener.
export async function recordOpenedLinks(root: string, env: NodeJS.ProcessEnv): Promise<() => Promise<string[]>> {
  const log = join(root, 'opened-links');
  const opener = join(root, 'note-link');
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  await chmod(opener, 0o755);
  const applications = join(env.XDG_DATA_HOME!, 'applications');
  await mkdir(applications, { recursive: true });
  await writeFile(
    join(applications, 'e2e-note-link.desktop'),
    `[Desktop Entry]\nType=Application\nName=Note link\nExec=${opener} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n`,
  );
  await writeFile(
    join(env.XDG_CONFIG_HOME!, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=e2e-note-link.desktop\nx-scheme-handler/http=e2e-note-link.desktop\n',
  );
  return async () => (await readFile(log, 'utf8').catch(() => '')).split('\n').filter(Boolean);
}

type CatalogOperation = { id: string; method: string; path: string };
type CatalogProvider = { providerKey: string; operations: CatalogOperation[] };

// The native catalog, as the program embeds it.
export const NATIVE_CATALOG: CatalogProvider[] = JSON.parse(
  readFileSync(resolve(import.meta.dirname, '../../native/src/connectors/provider_catalog.json'), 'utf8'),
) as CatalogProvider[];

// The catalog operation a recorded request was sent for: the same method and path, and the
// operation's fixed query at the start of the request's query, byte for byte; undefined for none.
export function catalogOperationOf(provider: BusinessProvider, request: RecordedRequest): string | undefined {
  const entry = NATIVE_CATALOG.find((candidate) => candidate.providerKey === provider);
  const [path, query = ''] = request.target.split('?', 2) as [string, string?];
  return entry?.operations.find((operation) => {
    const [fixedPath, fixedQuery] = operation.path.split('?', 2) as [string, string?];
    if (operation.method !== request.method || fixedPath !== path) return false;
    return fixedQuery === undefined || query === fixedQuery || query.startsWith(`${fixedQuery}&`);
  })?.id;
}

type Invoke = (command: string, args?: object) => Promise<{ ok: true; value: unknown } | { ok: false; error: unknown }>;
export type SealedEnvelope = Record<string, unknown>;
export type OAuthAttempt = { contextId: string; brokerPublicKey: string; authorizationUrl: string };

async function brokerApi<T>(method: string, path: string, body?: unknown): Promise<{ status: number; body: T }> {
  const answer = await fetch(`${BROKER}/v1/providers/${path}`, {
    method,
    headers: { authorization: `Bearer ${BROKER_ACCESS_TOKEN}`, ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  return { status: answer.status, body: (text === '' ? null : JSON.parse(text)) as T };
}

// The web UI's part of an OAuth connection, step by step: the device prepares a context, the broker
// starts an attempt for it, the user approves (the control API), the device polls until the sealed
// credential is ready. Answers the envelope and the broker key that `complete_business_oauth` takes.
export async function approvedOAuthHandoff(
  invokeMain: Invoke,
  doubles: BusinessDoubles,
  providerKey: 'hubspot' | 'microsoft-365',
  credential: Record<string, unknown>,
): Promise<OAuthAttempt & { envelope: SealedEnvelope }> {
  const prepared = await invokeMain('prepare_business_oauth', { providerKey });
  if (!prepared.ok) throw new Error(`prepare_business_oauth failed: ${JSON.stringify(prepared.error)}`);
  const { contextId, devicePublicKey } = prepared.value as { contextId: string; devicePublicKey: string };
  const started = await brokerApi<OAuthAttempt>('POST', `${providerKey}/oauth/start`, { contextId, devicePublicKey });
  if (started.status !== 201) throw new Error(`broker start answered ${started.status}`);
  await doubles.brokerControl('approve', { contextId, providerKey, ...credential });
  const polled = await brokerApi<{ status: string; credentialEnvelope?: SealedEnvelope }>('GET', `${providerKey}/oauth/attempts/${contextId}`);
  if (polled.body.status !== 'ready' || !polled.body.credentialEnvelope) throw new Error('the attempt is not ready');
  return { ...started.body, contextId, envelope: polled.body.credentialEnvelope };
}

export async function acknowledgeOAuthAttempt(providerKey: string, contextId: string): Promise<number> {
  return (await brokerApi('DELETE', `${providerKey}/oauth/attempts/${contextId}`)).status;
}

// A renewal: the device seals its refresh token to the stored broker key, the broker answers a new
// hand-off for the new context.
export async function refreshedOAuthHandoff(
  invokeMain: Invoke,
  providerKey: 'hubspot' | 'microsoft-365',
): Promise<{ brokerPublicKey: string; envelope: SealedEnvelope; status: number }> {
  const prepared = await invokeMain('prepare_business_oauth_refresh', { providerKey });
  if (!prepared.ok) throw new Error(`prepare_business_oauth_refresh failed: ${JSON.stringify(prepared.error)}`);
  const { contextId, devicePublicKey, refreshCredential, brokerPublicKey } = prepared.value as {
    contextId: string;
    devicePublicKey: string;
    refreshCredential: SealedEnvelope;
    brokerPublicKey: string;
  };
  const renewed = await brokerApi<{ credentialEnvelope: SealedEnvelope }>('POST', `${providerKey}/oauth/refresh`, {
    contextId,
    devicePublicKey,
    refreshCredential,
  });
  return { brokerPublicKey, envelope: renewed.body.credentialEnvelope, status: renewed.status };
}

// Connects the four providers as a user does, through the runtime in the page: Lexware and Superchat
// by key, HubSpot and Microsoft 365 through the broker (with the doubles' access tokens).
export async function connectAllProviders(browser: WebdriverIO.Browser, invokeMain: Invoke, doubles: BusinessDoubles): Promise<void> {
  for (const [providerKey, secret] of [
    ['lexware', LEXWARE_DEFAULT_KEY],
    ['superchat', SUPERCHAT_DEFAULT_KEY],
  ] as const) {
    await pageValue(browser, 'runtime', 'connect', providerKey, secret);
  }
  await connectOAuthProviders(browser, invokeMain, doubles);
}

const OAUTH_PROVIDER_TOKENS = [
  ['hubspot', HUBSPOT_DEFAULT_TOKEN],
  ['microsoft-365', GRAPH_DEFAULT_TOKEN],
] as const;

// HubSpot and Microsoft 365 through the broker, with the doubles' access tokens; `fault` as the
// broker double's approval takes it (an expired credential is due for renewal at once).
export async function connectOAuthProviders(
  browser: WebdriverIO.Browser,
  invokeMain: Invoke,
  doubles: BusinessDoubles,
  fault?: 'expired',
): Promise<void> {
  for (const [providerKey, accessToken] of OAUTH_PROVIDER_TOKENS) {
    const handoff = await approvedOAuthHandoff(invokeMain, doubles, providerKey, fault === undefined ? { accessToken } : { accessToken, fault });
    const completed = await invokeMain('complete_business_oauth', { providerKey, brokerPublicKey: handoff.brokerPublicKey, envelope: handoff.envelope });
    if (!completed.ok) throw new Error(`complete_business_oauth ${providerKey}: ${JSON.stringify(completed.error)}`);
    const { discoveryPayload, credentialPersistence } = completed.value as { discoveryPayload: unknown; credentialPersistence: string };
    if (credentialPersistence !== 'system_vault') throw new Error(`${providerKey} credential kept in ${credentialPersistence}`);
    await pageValue(browser, 'runtime', 'acceptOAuthConnection', providerKey, discoveryPayload, credentialPersistence);
    if ((await acknowledgeOAuthAttempt(providerKey, handoff.contextId)) !== 204) throw new Error(`${providerKey} attempt not acknowledged`);
  }
}
