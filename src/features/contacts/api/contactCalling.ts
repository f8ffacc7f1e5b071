import { businessConnectorRuntime, type AccountGeneration } from '../../../shared/provider-connections/businessConnectorRuntime';
import { connectorCatalog, type ConnectorCatalogEntry, type ConnectorCatalogPort } from '../../../shared/provider-connections/connectorCatalog';
import {
  providerConnectionApiClient,
  type ProviderConnectionApiClient,
} from '../../../shared/provider-connections/providerConnectionApiClient';
import { telephonyDialer, type TelephonyDialer } from '../../../shared/dialer/telephonyDialer';

export type ContactCallTarget = { providerKey: string; displayName: string };

export type ContactCalling = {
  targets(accessToken: string): Promise<ContactCallTarget[]>;
  dial(input: { accessToken: string; providerKey: string; phoneNumber: string }): Promise<void>;
};

export type ContactCallingSources = {
  catalog: ConnectorCatalogPort;
  connections: Pick<ProviderConnectionApiClient, 'status'>;
  accounts: Pick<AccountGeneration, 'getAccountGeneration'>;
  dialer: Pick<TelephonyDialer, 'dial'>;
};

type EligibleProvider = { providerKey: string; displayName: string };

function eligibleProviders(catalog: ConnectorCatalogPort): EligibleProvider[] {
  return catalog
    .entries()
    .filter(
      (entry: ConnectorCatalogEntry) =>
        entry.category === 'telephony' && (entry.telephonyActions ?? []).includes('dial') && typeof entry.connection.providerKey === 'string',
    )
    .map((entry) => ({ providerKey: entry.connection.providerKey as string, displayName: entry.name }));
}

// Which telephony providers can call now, and a dial that asks the relay again right before it:
// an answer that arrives after a sign-in or sign-out is dropped before anything is dialled.
export function createContactCalling(sources: ContactCallingSources): ContactCalling {
  return {
    async targets(accessToken) {
      const providers = eligibleProviders(sources.catalog);
      const answers = await Promise.all(providers.map((provider) => sources.connections.status(provider.providerKey, accessToken)));
      return providers.filter((_provider, index) => answers[index]?.status === 'connected');
    },
    async dial({ accessToken, providerKey, phoneNumber }) {
      const generation = sources.accounts.getAccountGeneration();
      if (!eligibleProviders(sources.catalog).some((provider) => provider.providerKey === providerKey)) {
        throw new Error('TELEPHONY_UNAVAILABLE');
      }
      const answer = await sources.connections.status(providerKey, accessToken);
      if (sources.accounts.getAccountGeneration() !== generation) throw new Error('BUSINESS_CONNECTOR_ACCOUNT_CHANGED');
      if (answer.status !== 'connected') throw new Error('TELEPHONY_UNAVAILABLE');
      await sources.dialer.dial({ providerKey, phoneNumber });
    },
  };
}

export const contactCalling: ContactCalling = createContactCalling({
  catalog: connectorCatalog,
  connections: providerConnectionApiClient,
  accounts: businessConnectorRuntime,
  dialer: telephonyDialer,
});
