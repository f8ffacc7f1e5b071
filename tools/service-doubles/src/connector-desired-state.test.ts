// @vitest-environment node
import { ConnectorDesiredStateResponseSchema } from '@rir-cti/contracts/connectorConfiguration';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ConfigurationDouble } from './configuration';
import type { Caller } from './configuration-support';
import { startDouble, type StartedDouble } from './server';

const ANNA: Caller = { userId: '0b9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e', tenantId: '1c9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e' };
const TOKEN = 'a'.repeat(43);

describe('the connector desired state of the configuration double', () => {
  let started: StartedDouble;
  beforeEach(async () => {
    started = await startDouble(0, new ConfigurationDouble((token) => (token === TOKEN ? ANNA : null)).routes());
  });
  afterEach(() => started.close());

  const call = async (method: string, body?: unknown, path = '/v1/connector-desired-state') => {
    const headers: Record<string, string> = path.startsWith('/v1/') ? { authorization: `Bearer ${TOKEN}` } : {};
    if (body !== undefined) headers['content-type'] = 'application/json';
    const response = await fetch(`${started.url}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await response.text();
    return { status: response.status, body: (text === '' ? undefined : JSON.parse(text)) as Record<string, unknown> | undefined };
  };
  const control = (body: unknown) => call('POST', body, '/control/connector-desired-state');

  it('answers the contract, moves the revision on and refuses a stale one with CONFLICT', async () => {
    const first = await call('GET');
    expect(ConnectorDesiredStateResponseSchema.safeParse(first.body).success).toBe(true);
    expect(first.body).toMatchObject({ permissions: ['connectors_manage'], state: { revision: 0, businessConnectorKeys: [] } });
    const updated = await call('PUT', { expectedRevision: 0, telephonyConnectorKey: null, businessConnectorKeys: ['hubspot'] });
    expect(updated.body).toMatchObject({ state: { revision: 1, businessConnectorKeys: ['hubspot'] } });
    expect(ConnectorDesiredStateResponseSchema.safeParse(updated.body).success).toBe(true);
    const stale = await call('PUT', { expectedRevision: 0, telephonyConnectorKey: null, businessConnectorKeys: [] });
    expect([stale.status, (stale.body?.error as { code: string }).code]).toEqual([409, 'CONFLICT']);
    const invalid = await call('PUT', { expectedRevision: 1, telephonyConnectorKey: null, businessConnectorKeys: ['csv', 'csv'] });
    expect(invalid.status).toBe(400);
  });

  it('switches the permission and the availability, and lets another administrator change the state', async () => {
    await control({ permission: false });
    expect((await call('GET')).body).toMatchObject({ permissions: [] });
    expect((await call('PUT', { expectedRevision: 0, telephonyConnectorKey: null, businessConnectorKeys: [] })).status).toBe(403);
    await control({ permission: true, tenantId: ANNA.tenantId, businessConnectorKeys: ['lexware'] });
    expect((await call('GET')).body).toMatchObject({ permissions: ['connectors_manage'], state: { revision: 1, businessConnectorKeys: ['lexware'] } });
    await control({ unavailable: true });
    expect((await call('GET')).status).toBe(503);
    await control({ unavailable: false });
    expect((await call('GET')).status).toBe(200);
  });
});
