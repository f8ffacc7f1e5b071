import { createBusinessConnectorNativePort } from '@rir-cti/edge-runtime/business-connectors/nativePort';
import { createBusinessConnectorRuntime } from '@rir-cti/edge-runtime/business-connectors/businessConnectorRuntime';
import { generatedBusinessConnectors } from '@rir-cti/connectors/registry';
import { connectorCatalog } from '@rir-cti/connector-catalog/connectorCatalog';
import type { JsonValue } from '@rir-cti/connector-sdk/plans';
import type { ActiveDesktopSession } from '@rir-cti/contracts/identity';
import { createAuthorizationRenewals } from '../../../src/shared/provider-connections/authorizationRenewals';
import { BusinessOAuthApiClient } from '../../../src/shared/provider-connections/businessOAuthApiClient';
import { createBusinessOAuthNativePort } from '../../../src/shared/provider-connections/businessOAuthNativePort';
import { createBusinessAuthorizationCheck } from '../../../src/shared/provider-connections/refreshDueBusinessAuthorizations';

// Bundled and run inside a window of the real program: the business connector runtime and its native
// port on the page's own shell bridge, as the web UI builds them, reachable from WebDriver scripts;
// and the background renewal check over that runtime, with the web UI's broker client and OAuth port.
// Every call settles into a plain outcome: WebKit's automation fails a whole script when a promise
// inside it rejects.

type Outcome = { ok: true; value: unknown } | { ok: false; code: string | null; name: string };
type Shell = { invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };

const shell = (window as unknown as { __VIR_SHELL__?: Shell }).__VIR_SHELL__;
const port = createBusinessConnectorNativePort({
  isInsideDesktopShell: () => shell !== undefined,
  invoke: (command, args) => (shell ? shell.invoke(command, args) : Promise.reject(new Error('no shell'))),
});
const runtime = createBusinessConnectorRuntime({ port, connectors: generatedBusinessConnectors });
const oauthPort = createBusinessOAuthNativePort({
  isInsideDesktopShell: () => shell !== undefined,
  invoke: (command, args) => (shell ? shell.invoke(command, args) : Promise.reject(new Error('no shell'))),
});
const renewals = createAuthorizationRenewals();
const authorizationCheck = {
  // One check, timed in the page; the session is never renewed, so an expired one fails the check.
  async run(brokerOrigin: string, accessToken: string) {
    const broker = new BusinessOAuthApiClient(brokerOrigin);
    const check = createBusinessAuthorizationCheck({ runtime, broker: () => broker, native: oauthPort, catalog: () => connectorCatalog, renewals });
    const started = performance.now();
    await check({ session: { accessToken } as ActiveDesktopSession, refreshSession: () => Promise.resolve(null) });
    return { ms: performance.now() - started };
  },
};
// One caller lookup's exchange in stages, over the same IPC the shell bridge uses: the native call
// until its answer begins, the answer's transfer into the page, its JSON, and the adapter's reading.
const stages = {
  async lookup(providerKey: string, phoneNumber: string, expectedAccountScope: string) {
    const adapter = generatedBusinessConnectors.find((candidate) => candidate.manifest.providerKey === providerKey);
    if (adapter === undefined) throw new Error(`no adapter ${providerKey}`);
    const widgets = adapter.recommendedWidgets.filter((widget) => widget.id === 'contact.name');
    const started = performance.now();
    const response = await fetch(`ipc://localhost/${encodeURIComponent('execute_business_connector_operation')}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ input: { providerKey, operationId: 'lookup-contacts', body: null, query: null, expectedAccountScope } }),
    });
    const answered = performance.now();
    const text = await response.text();
    const transferred = performance.now();
    if (response.status !== 200) throw new Error(`the lookup answered ${response.status}`);
    const payload = JSON.parse(text) as JsonValue;
    const parsed = performance.now();
    adapter.mapCallerLookup({ phoneNumber, responses: [{ operationId: 'lookup-contacts', payload }], widgets });
    const read = performance.now();
    const epoch = (at: number) => performance.timeOrigin + at;
    return {
      bytes: text.length,
      startedAt: epoch(started),
      answeredAt: epoch(answered),
      native: answered - started,
      transfer: transferred - answered,
      json: parsed - transferred,
      reading: read - parsed,
    };
  },
};
const targets = { port, runtime, authorizationCheck, stages } as unknown as Record<string, Record<string, (...args: unknown[]) => unknown>>;
const pending = new Map<string, Promise<Outcome>>();

function settle(run: () => unknown): Promise<Outcome> {
  return Promise.resolve()
    .then(run)
    .then(
      (value): Outcome => ({ ok: true, value: JSON.parse(JSON.stringify(value ?? null)) as unknown }),
      (error: unknown): Outcome => {
        const code = typeof error === 'object' && error !== null && 'code' in error ? (error as { code: unknown }).code : null;
        const name = error instanceof Error ? error.name : typeof error;
        return { ok: false, code: typeof code === 'string' ? code : null, name };
      },
    );
}

// The target's member, run; a missing one fails like a failing call.
const run = (target: string, member: string, args: unknown[]) =>
  Promise.resolve().then(() => {
    const method = targets[target]?.[member];
    if (typeof method !== 'function') throw new Error(`no ${target}.${member}`);
    return method(...args);
  });

const call = (target: string, member: string, args: unknown[]) => settle(() => run(target, member, args));

(window as unknown as { __e2eBusiness: unknown }).__e2eBusiness = {
  call,
  // Starts a call and keeps it under `id` for a later `settled`.
  start(id: string, target: string, member: string, args: unknown[]) {
    pending.set(id, call(target, member, args));
  },
  // Several calls at once, timed inside the page from their start until the last settles; their
  // outcomes are made plain for WebDriver only after the clock stops.
  async timedAll(calls: Array<[string, string, unknown[]]>) {
    const started = performance.now();
    const settled = await Promise.allSettled(calls.map(([target, member, args]) => run(target, member, args)));
    const ms = performance.now() - started;
    const outcomes = await Promise.all(settled.map((result) => settle(() => (result.status === 'fulfilled' ? result.value : Promise.reject(result.reason)))));
    return { ms, outcomes };
  },
  // One call timed inside the page, answering only its duration: what WebDriver carries back stays small.
  async timed(target: string, member: string, args: unknown[]) {
    const started = performance.now();
    const outcome = await run(target, member, args).then(
      () => true,
      () => false,
    );
    return { ok: outcome, ms: performance.now() - started };
  },
  settled(id: string) {
    return pending.get(id) ?? Promise.resolve({ ok: false, code: null, name: 'unknown call' });
  },
};
