import { describe, expect, it, vi } from 'vitest';
import type { ConnectorCatalogEntry } from '../../../shared/provider-connections/connectorCatalog';
import type { ProviderConnectionStatus } from '../../../shared/provider-connections/providerConnectionApiClient';
import { createContactCalling } from './contactCalling';

const CATALOG: ConnectorCatalogEntry[] = [
  { id: 'hubspot', name: 'HubSpot', category: 'business', connection: { strategy: 'oauth2_authorization_code_pkce', providerKey: 'hubspot' } },
  { id: 'placetel', name: 'Placetel', category: 'telephony', telephonyActions: [], connection: { strategy: 'api_key', providerKey: 'placetel' } },
  { id: 'link-phone', name: 'Link', category: 'telephony', telephonyActions: ['dial'], connection: { strategy: 'external_link' } },
  {
    id: 'webex-calling',
    name: 'Webex Calling',
    category: 'telephony',
    telephonyActions: ['dial'],
    connection: { strategy: 'oauth2_authorization_code_pkce', providerKey: 'webex-calling' },
  },
];

function setup(status: ProviderConnectionStatus['status'] | Error = 'connected') {
  let generation = 0;
  const statusCall = vi.fn(async (providerKey: string) => {
    if (status instanceof Error) throw status;
    return { specVersion: '1.0' as const, providerKey, status };
  });
  const dial = vi.fn(async () => undefined);
  const calling = createContactCalling({
    catalog: { entries: () => CATALOG },
    connections: { status: statusCall },
    accounts: { getAccountGeneration: () => generation },
    dialer: { dial },
  });
  return { calling, statusCall, dial, changeAccount: () => (generation += 1) };
}

describe('contactCalling.targets', () => {
  it.each([
    ['connected', [{ providerKey: 'webex-calling', displayName: 'Webex Calling' }]],
    ['reauthorization_required', []],
    ['connecting', []],
  ] as const)('asks only dial-capable telephony providers; %s gives %o', async (status, expected) => {
    const { calling, statusCall } = setup(status);
    await expect(calling.targets('token')).resolves.toEqual(expected);
    expect(statusCall.mock.calls).toEqual([['webex-calling', 'token']]);
  });

  it('rejects when a status request fails', async () => {
    await expect(setup(new Error('NETWORK_ERROR')).calling.targets('token')).rejects.toThrow('NETWORK_ERROR');
  });
});

describe('contactCalling.dial', () => {
  it('dials after the relay confirmed the connection', async () => {
    const { calling, dial } = setup();
    await calling.dial({ accessToken: 'token', providerKey: 'webex-calling', phoneNumber: '+4930123456' });
    expect(dial).toHaveBeenCalledWith({ providerKey: 'webex-calling', phoneNumber: '+4930123456' });
  });

  it.each([
    ['a provider that cannot dial', 'placetel', 'connected', 'TELEPHONY_UNAVAILABLE'],
    ['a connection that is still connecting', 'webex-calling', 'connecting', 'TELEPHONY_UNAVAILABLE'],
  ] as const)('refuses %s without a native call', async (_name, providerKey, status, message) => {
    const { calling, dial } = setup(status);
    await expect(calling.dial({ accessToken: 'token', providerKey, phoneNumber: '+4930123456' })).rejects.toThrow(message);
    expect(dial).not.toHaveBeenCalled();
  });

  it('drops a dial whose status answer came after an account change', async () => {
    const { calling, dial, statusCall, changeAccount } = setup();
    statusCall.mockImplementationOnce(async (providerKey: string) => {
      changeAccount();
      return { specVersion: '1.0', providerKey, status: 'connected' };
    });
    await expect(calling.dial({ accessToken: 'token', providerKey: 'webex-calling', phoneNumber: '+4930123456' })).rejects.toThrow(
      'BUSINESS_CONNECTOR_ACCOUNT_CHANGED',
    );
    expect(dial).not.toHaveBeenCalled();
  });
});
