import type { ConnectorDesiredState, ConnectorDesiredStateResponse } from '@rir-cti/contracts/connectorConfiguration';
import { ConnectorConfigurationApiError, ProviderRequestInvalidError } from '../../../shared/provider-connections/providerErrors';
import { json, scriptedFetch, sessionAccess, TOKEN_A } from '../../../shared/provider-connections/testing/providerFixtures';
import { ConnectorConfigurationApiClient, type ConnectorConfigurationClient } from '../api/connectorConfigurationApiClient';
import { activateConnector, deactivateConnector, DesiredStateController, isConnectorActivated, type DesiredStateView } from './desiredState';

const state = (businessConnectorKeys: string[], telephonyConnectorKey: string | null = null, revision = 4): ConnectorDesiredState => ({
  revision,
  telephonyConnectorKey,
  businessConnectorKeys,
  updatedAt: null,
});
const response = (desired: ConnectorDesiredState, manage = true): ConnectorDesiredStateResponse => ({
  specVersion: '1.0',
  permissions: manage ? ['connectors_manage'] : [],
  state: desired,
});
const business = (id: string) => ({ id, category: 'business' as const });
const telephony = (id: string) => ({ id, category: 'telephony' as const });

describe('the desired-state commands', () => {
  it.each([
    ['activating superchat', activateConnector(state(['hubspot', 'lexware']), business('superchat')).businessConnectorKeys, ['hubspot', 'lexware', 'superchat']],
    ['activating csv', activateConnector(state(['hubspot', 'lexware']), business('csv')).businessConnectorKeys, ['csv', 'hubspot', 'lexware']],
    ['activating an activated key', activateConnector(state(['lexware', 'hubspot']), business('hubspot')).businessConnectorKeys, ['hubspot', 'lexware']],
    ['deactivating hubspot', deactivateConnector(state(['superchat', 'hubspot', 'csv']), business('hubspot')).businessConnectorKeys, ['superchat', 'csv']],
  ])('%s sends the keys %j', (_case, keys, expected) => {
    expect(keys).toEqual(expected);
  });

  it('sets the telephony key only for its own entry and keeps the revision and the other slot', () => {
    expect(activateConnector(state(['csv'], null, 7), telephony('webex-calling'))).toEqual({
      expectedRevision: 7,
      telephonyConnectorKey: 'webex-calling',
      businessConnectorKeys: ['csv'],
    });
    expect(deactivateConnector(state([], 'webex-calling'), telephony('other-phone')).telephonyConnectorKey).toBe('webex-calling');
    expect(deactivateConnector(state([], 'webex-calling'), telephony('webex-calling')).telephonyConnectorKey).toBeNull();
    expect([isConnectorActivated(state(['csv'], 'webex-calling'), telephony('webex-calling')), isConnectorActivated(state(['csv']), business('hubspot'))]).toEqual([true, false]);
  });
});

describe('the configuration client', () => {
  it.each([
    ['two permissions', { ...response(state([])), permissions: ['connectors_manage', 'connectors_manage'] }],
    ['a repeated business key', response(state(['csv', 'csv']))],
    ['a key starting with a digit', response(state(['1password']))],
    ['an extra key', { ...response(state([])), etag: 'x' }],
  ])('reads a response with %s as NETWORK_ERROR', async (_case, body) => {
    const client = new ConnectorConfigurationApiClient('http://127.0.0.1:3105', scriptedFetch(json(200, body)).fetchFunction);
    await expect(client.get(TOKEN_A)).rejects.toEqual(new ConnectorConfigurationApiError('NETWORK_ERROR'));
  });

  it('puts a checked update as JSON and never sends one outside its record', async () => {
    const { fetchFunction, requests } = scriptedFetch(json(200, response(state(['csv'], null, 5))));
    const client = new ConnectorConfigurationApiClient('http://127.0.0.1:3105', fetchFunction);
    await client.update(TOKEN_A, { expectedRevision: 4, telephonyConnectorKey: null, businessConnectorKeys: ['csv'] });
    expect(requests[0]).toMatchObject({
      url: 'http://127.0.0.1:3105/v1/connector-desired-state',
      init: { method: 'PUT', body: '{"expectedRevision":4,"telephonyConnectorKey":null,"businessConnectorKeys":["csv"]}' },
    });
    const tooMany = Array.from({ length: 101 }, (_, index) => `k${index}`);
    await expect(client.update(TOKEN_A, { expectedRevision: 4, telephonyConnectorKey: null, businessConnectorKeys: tooMany })).rejects.toBeInstanceOf(ProviderRequestInvalidError);
    expect(fetchFunction).toHaveBeenCalledTimes(1);
    expect(() => new ConnectorConfigurationApiClient('http://config.example')).toThrow('Configuration Service must use HTTPS outside local development');
    expect(() => new ConnectorConfigurationApiClient('https://config.example/x')).toThrow('Configuration Service origin is invalid');
  });
});

function controllerWith(client: Partial<ConnectorConfigurationClient>, signedIn = true) {
  const views: DesiredStateView[] = [];
  const full: ConnectorConfigurationClient = {
    get: client.get ?? (() => Promise.reject(new ConnectorConfigurationApiError('NETWORK_ERROR'))),
    update: client.update ?? (() => Promise.reject(new ConnectorConfigurationApiError('NETWORK_ERROR'))),
  };
  const controller = new DesiredStateController(full, sessionAccess([], signedIn ? TOKEN_A : null).access, (view) => views.push(view));
  return { controller, views };
}

describe('the desired-state synchronisation and activation changes', () => {
  it('loads the state, and a failed read leaves it unavailable with the flag set', async () => {
    const ok = controllerWith({ get: async () => response(state(['csv'])) });
    await ok.controller.synchronise();
    expect(ok.views.map((view) => view.activation.status)).toEqual(['loading', 'available']);

    const down = controllerWith({});
    await down.controller.synchronise();
    expect(down.controller.current()).toMatchObject({ activation: { status: 'unavailable' }, synchronisationFailed: true });

    const anonymous = controllerWith({ get: async () => response(state([])) }, false);
    await anonymous.controller.synchronise();
    expect(anonymous.controller.current().activation.status).toBe('idle');
  });

  it('drops the result of a run that a newer run superseded', async () => {
    let release: (value: ConnectorDesiredStateResponse) => void = () => undefined;
    const answers = [new Promise<ConnectorDesiredStateResponse>((resolve) => (release = resolve)), Promise.resolve(response(state(['lexware'])))];
    const { controller } = controllerWith({ get: () => answers.shift() ?? Promise.reject(new Error('none')) });
    const first = controller.synchronise();
    await Promise.resolve();
    await Promise.resolve();
    await controller.synchronise();
    release(response(state(['csv'])));
    await first;
    const { activation } = controller.current();
    expect(activation.status === 'available' && activation.response.state.businessConnectorKeys).toEqual(['lexware']);
  });

  it('re-reads once after CONFLICT and updates from the fresh revision; a second CONFLICT refuses the change', async () => {
    const sent: number[] = [];
    let conflicts = 1;
    const { controller } = controllerWith({
      get: async () => response(state(['hubspot'], null, 9)),
      update: async (_token, request) => {
        sent.push(request.expectedRevision);
        if (conflicts-- > 0) throw new ConnectorConfigurationApiError('CONFLICT');
        return response(state(request.businessConnectorKeys, null, request.expectedRevision + 1));
      },
    });
    await controller.synchronise();
    sent.length = 0;
    // The held state is at 9; somebody else moved it on, the re-read gives 9 again in this double.
    await expect(controller.changeConnectorActivation(business('csv'), true)).resolves.toBe(true);
    expect(sent).toEqual([9, 9]);
    expect(controller.current()).toMatchObject({ synchronisationFailed: false, activationInProgress: null });

    conflicts = 2;
    sent.length = 0;
    await expect(controller.changeConnectorActivation(business('lexware'), true)).resolves.toBe(false);
    expect(sent).toHaveLength(2);
    expect(controller.current()).toMatchObject({ synchronisationFailed: true, activationInProgress: null });
  });

  it('refuses without a request when the user may not manage connectors, and lets an activated one proceed', async () => {
    const update = vi.fn(() => Promise.reject(new Error('no request expected')));
    const { controller } = controllerWith({ get: async () => response(state(['hubspot']), false), update });
    await controller.synchronise();
    await expect(controller.changeConnectorActivation(business('lexware'), true)).resolves.toBe(false);
    await expect(controller.changeConnectorActivation(business('hubspot'), true)).resolves.toBe(true);
    expect(update).not.toHaveBeenCalled();
  });

  it('fails closed while the state cannot be read: nothing is added, removing goes on', async () => {
    const { controller } = controllerWith({ get: () => Promise.reject(new ConnectorConfigurationApiError('NETWORK_ERROR')) });
    await controller.synchronise();
    await expect(controller.changeConnectorActivation(business('csv'), true)).resolves.toBe(false);
    await expect(controller.changeConnectorActivation(business('csv'), false)).resolves.toBe(true);
  });

  it('a failed update keeps the held state and sets the flag', async () => {
    const held = response(state(['hubspot']));
    const { controller } = controllerWith({ get: async () => held, update: () => Promise.reject(new ConnectorConfigurationApiError('INTERNAL_ERROR')) });
    await controller.synchronise();
    await expect(controller.changeConnectorActivation(business('csv'), true)).resolves.toBe(false);
    expect(controller.current()).toMatchObject({ activation: { status: 'available', response: held }, synchronisationFailed: true });
  });
});
