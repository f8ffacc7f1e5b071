// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { CONTROL_PREFIX, DELIVERY_SOCKET_PATH, RelayDouble } from './relay';
import { startDouble, type StartedDouble } from './server';

const TOKEN = 'a'.repeat(64);
const EVENT_ID = '3f1c2b9e-8d4a-4c71-9b0e-2a6f5d8c1e47';
const INBOUND = {
  callId: 'call-1',
  providerKey: 'webex-calling',
  fromNumber: '+4930123456',
  direction: 'inbound',
  status: 'ringing',
  sequence: 0,
};

function ack(eventId: string): string {
  return JSON.stringify({ specVersion: '1.0', type: 'delivery.ack', eventId });
}

describe('relay service double', () => {
  let relay: RelayDouble;
  let started: StartedDouble;
  const clients: WebSocket[] = [];

  beforeEach(async () => {
    relay = new RelayDouble();
    started = await startDouble(0, relay.routes());
    relay.attach(started.server);
  });
  afterEach(async () => {
    for (const client of clients) client.terminate();
    clients.length = 0;
    relay.close();
    await started.close();
  });

  const control = async (action: string, body?: unknown) => {
    const response = await fetch(`${started.url}${CONTROL_PREFIX}/${action}`, {
      method: body === undefined ? 'GET' : 'POST',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, body: response.status === 204 ? null : await response.json() };
  };

  // Opens the delivery socket; resolves with the client and the texts it receives, or the refusal status.
  const connect = (token: string | null = TOKEN) =>
    new Promise<{ client: WebSocket; texts: string[]; closed: Promise<number> } | { refused: number }>(
      (resolve, reject) => {
        const headers: Record<string, string> = token === null ? {} : { authorization: `Bearer ${token}` };
        const client = new WebSocket(`ws://127.0.0.1:${started.port}${DELIVERY_SOCKET_PATH}`, { headers });
        clients.push(client);
        const texts: string[] = [];
        const closed = new Promise<number>((done) => client.on('close', (code) => done(code)));
        client.on('message', (data, isBinary) => {
          if (!isBinary) texts.push(data.toString());
        });
        client.on('open', () => resolve({ client, texts, closed }));
        client.on('unexpected-response', (_request, response) => resolve({ refused: response.statusCode ?? 0 }));
        client.on('error', reject);
      },
    );
  const open = async (token: string | null = TOKEN) => {
    const connection = await connect(token);
    if ('refused' in connection) throw new Error(`refused with ${connection.refused}`);
    return connection;
  };
  const until = async (check: () => boolean) => {
    for (let i = 0; i < 500 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 10));
    expect(check()).toBe(true);
  };

  it('upgrades only a well-formed bearer token and records every handshake', async () => {
    expect(await connect(null)).toEqual({ refused: 401 });
    expect(await connect('short')).toEqual({ refused: 401 });
    await open();
    expect(await control('revoke-token', { token: TOKEN })).toMatchObject({ status: 204 });
    expect(await connect(TOKEN)).toEqual({ refused: 401 });
    expect(await control('handshake', { status: 503 })).toMatchObject({ status: 204 });
    expect(await connect('b'.repeat(64))).toEqual({ refused: 503 });
    const { body } = await control('handshakes');
    expect(body.handshakes.map((h: { accepted: boolean }) => h.accepted)).toEqual([
      false,
      false,
      true,
      false,
      false,
    ]);
    expect(body.handshakes[2].authorization).toBe(`Bearer ${TOKEN}`);
  });

  it('refuses only as many handshakes as asked, then upgrades again', async () => {
    expect((await control('handshake', { status: 503, times: 0 })).status).toBe(400);
    expect(await control('handshake', { status: 401, times: 2 })).toMatchObject({ status: 204 });
    expect(await connect()).toEqual({ refused: 401 });
    expect(await connect()).toEqual({ refused: 401 });
    await open();
    await control('handshake', { status: 503, times: 1 });
    expect(await connect()).toEqual({ refused: 503 });
    await open();
  });

  it('stalls the open sockets: nothing read or answered, nothing sent, until a later connection opens', async () => {
    let connections = 0;
    relay.onConnection(() => (connections += 1));
    const first = await open();
    let pongs = 0;
    first.client.on('pong', () => (pongs += 1));
    expect(await control('stall', {})).toMatchObject({ status: 204 });
    first.client.ping('still there?');
    first.client.send(ack(EVENT_ID));
    await control('call-signals', { signal: INBOUND, eventId: EVENT_ID });
    expect((await control('handshakes')).body).toMatchObject({ open: 0, stalled: 1 });

    // The signal goes to the next connection only, and that connection ends the stalled one.
    const second = await open();
    expect(await first.closed).toBe(1006);
    await until(() => second.texts.length === 1);
    expect(JSON.parse(second.texts[0] ?? '').envelope.eventId).toBe(EVENT_ID);
    expect(first.texts).toEqual([]);
    expect(pongs).toBe(0);
    const { body } = await control('acknowledgements');
    expect(body).toMatchObject({ received: [], pending: [EVENT_ID], deliveries: { [EVENT_ID]: 1 } });
    expect((await control('handshakes')).body).toMatchObject({ open: 1, stalled: 0 });
    expect(connections).toBe(2);
  });

  it('delivers injected call signals and redelivers them until they are acknowledged', async () => {
    const first = await open();
    const heard: string[] = [];
    relay.onAcknowledgement((eventId) => heard.push(eventId));
    const injected = await control('call-signals', { signal: INBOUND, eventId: EVENT_ID });
    expect(injected).toMatchObject({ status: 202, body: { eventId: EVENT_ID } });
    const second = (await control('call-signals', { signal: { ...INBOUND, callId: 'call-2' } })).body.eventId;
    await until(() => first.texts.length === 2);
    expect(injected.body.text).toBe(first.texts[0]);
    const message = JSON.parse(first.texts[0] ?? '');
    expect(message).toMatchObject({
      specVersion: '1.0',
      type: 'delivery.call_signal',
      envelope: { specVersion: '1.0', type: 'call.signal', eventId: EVENT_ID, data: INBOUND },
    });
    expect(message.envelope.data.targetUserId).toMatch(/^[0-9a-f-]{36}$/);

    first.client.send(ack(EVENT_ID.toUpperCase()));
    first.client.send('{"specVersion":"1.0","type":"delivery.ack","eventId":"not-a-uuid"}');
    let acknowledgements = (await control('acknowledgements')).body;
    for (let i = 0; i < 500 && acknowledgements.received.length < 2; i++) {
      await new Promise((resolve) => setTimeout(resolve, 10));
      acknowledgements = (await control('acknowledgements')).body;
    }
    expect(acknowledgements.received).toHaveLength(2);
    expect(acknowledgements.acknowledged).toEqual([EVENT_ID.toUpperCase()]);
    expect(acknowledgements.pending).toEqual([second]);
    // A repeated acknowledgement is heard too, an invalid one is not.
    first.client.send(ack(EVENT_ID));
    await until(() => heard.length === 2);
    expect(heard).toEqual([EVENT_ID.toUpperCase(), EVENT_ID]);

    first.client.terminate();
    const again = await open();
    await until(() => again.texts.length === 1);
    expect(JSON.parse(again.texts[0] ?? '').envelope.eventId).toBe(second);
  });

  it('refuses signals the contract refuses', async () => {
    for (const signal of [
      { ...INBOUND, fromNumber: undefined },
      { ...INBOUND, providerKey: 'Webex' },
      { ...INBOUND, sequence: 1.5 },
      { ...INBOUND, extra: true },
    ]) {
      expect((await control('call-signals', { signal })).status).toBe(400);
    }
    const outbound = { ...INBOUND, fromNumber: undefined, toNumber: '+4930999999', direction: 'outbound' };
    expect((await control('call-signals', { signal: outbound })).status).toBe(202);
  });

  it('sends texts outside the contract, closes with a code and drops connections on request', async () => {
    const connection = await open();
    await control('call-signals', { filler: 65_537 });
    await until(() => connection.texts.length === 1);
    expect(connection.texts[0]).toHaveLength(65_537);
    await control('close', { code: 4001 });
    expect(await connection.closed).toBe(4001);

    const dropped = await open();
    await control('drop', {});
    expect(await dropped.closed).toBe(1006);
  });

  it('dials with a bearer token, records the request and answers 201 or the chosen status', async () => {
    const connection = await open();
    const dial = (body: unknown, token = TOKEN) =>
      fetch(`${started.url}/v1/providers/webex-calling/calls/dial`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });

    const created = await dial({ destination: '+4930123456' });
    expect(created.status).toBe(201);
    const answer = await created.json();
    expect(Object.keys(answer)).toEqual(['specVersion', 'providerKey', 'callId', 'callSessionId']);
    expect(answer).toMatchObject({ specVersion: '1.0', providerKey: 'webex-calling' });
    // The started call arrives as an outbound signal.
    await until(() => connection.texts.length === 1);
    expect(JSON.parse(connection.texts[0] ?? '').envelope.data).toMatchObject({
      callId: answer.callId,
      direction: 'outbound',
      toNumber: '+4930123456',
    });

    expect((await dial({ destination: '+4930123456' }, 'short')).status).toBe(401);
    expect((await dial({ destination: '030123456' })).status).toBe(400);
    expect((await dial({ destination: '+4930123456', extra: 1 })).status).toBe(400);

    await control('dial-answers', {
      answers: [{ status: 409 }, { status: 202 }, { status: 201, body: { specVersion: '1.0', providerKey: 'other' } }],
    });
    const refused = await dial({ destination: '+12' });
    expect(refused.status).toBe(409);
    expect(await refused.json()).toMatchObject({ specVersion: '1.0', error: { code: 'CONFLICT' } });
    expect((await dial({ destination: '+12' })).status).toBe(202);
    expect(await (await dial({ destination: '+12' })).json()).toEqual({ specVersion: '1.0', providerKey: 'other' });

    const { body } = await control('dials');
    expect(body.dials).toHaveLength(4);
    expect(body.dials[0]).toEqual({
      providerKey: 'webex-calling',
      destination: '+4930123456',
      authorization: `Bearer ${TOKEN}`,
    });
  });

  it('answers the provider connection status, not connected until set', async () => {
    const status = async (key: string, token = TOKEN) => {
      const response = await fetch(`${started.url}/v1/providers/${key}/connection`, {
        headers: { authorization: `Bearer ${token}` },
      });
      return { status: response.status, body: await response.json() };
    };
    expect(await status('webex-calling')).toEqual({
      status: 200,
      body: { specVersion: '1.0', providerKey: 'webex-calling', status: 'not_connected' },
    });
    expect((await control('provider-connections', { providerKey: 'webex-calling', status: 'connected' })).status).toBe(
      204,
    );
    expect((await status('webex-calling')).body.status).toBe('connected');
    expect((await control('provider-connections', { providerKey: 'webex-calling', status: 'gone' })).status).toBe(400);
    const unauthorized = await status('webex-calling', 'short');
    expect(unauthorized.status).toBe(401);
    expect(unauthorized.body).toMatchObject({ specVersion: '1.0', error: { code: 'AUTH_INVALID' } });
  });
  it('starts the provider authorization, plays a scripted status sequence and removes the connection', async () => {
    const api = (method: string, path: string) =>
      fetch(`${started.url}/v1/providers/webex-calling/${path}`, { method, headers: { authorization: `Bearer ${TOKEN}` } });
    const start = await api('POST', 'oauth/start');
    const started_ = (await start.json()) as { authorizationUrl: string };
    const url = new URL(started_.authorizationUrl);
    expect([url.origin, url.pathname, [...url.searchParams.keys()].sort()]).toEqual([
      'https://webexapis.com',
      '/v1/authorize',
      ['client_id', 'code_challenge', 'code_challenge_method', 'redirect_uri', 'response_type', 'scope', 'state'],
    ]);
    await control('provider-status-sequence', { providerKey: 'webex-calling', statuses: ['connecting', 'connected'] });
    const read = async () => ((await (await api('GET', 'connection')).json()) as { status: string }).status;
    expect([await read(), await read(), await read()]).toEqual(['connecting', 'connected', 'connected']);
    expect((await api('DELETE', 'connection')).status).toBe(204);
    expect(await read()).toBe('not_connected');
    await control('disconnect-answer', { status: 200 });
    expect((await api('DELETE', 'connection')).status).toBe(200);
  });
});
