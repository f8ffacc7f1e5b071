import type { ConnectorDesiredStateResponse } from '@rir-cti/contracts/connectorConfiguration';
import { CodedError } from '@rir-cti/contracts/failureCode';
import { createBusinessConnectorRuntime } from '@rir-cti/edge-runtime/business-connectors/businessConnectorRuntime';
import { connectedHydration, recordingPort } from '@rir-cti/edge-runtime/business-connectors/testing/businessConnectorFakes';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { authorizationRenewals, createAuthorizationRenewals, followCredentialVerdicts, type AuthorizationRenewals } from '../../../shared/provider-connections/authorizationRenewals';
import type { ProviderConnectionApiClient } from '../../../shared/provider-connections/providerConnectionApiClient';
import { ConnectorConfigurationApiError, ProviderBrowserOpenError, ProviderConnectionApiError } from '../../../shared/provider-connections/providerErrors';
import type { ProviderSetupPort } from '../../../shared/provider-connections/providerSetupPort';
import { BROKER_KEY, CONTEXT_ID, DEVICE_KEY, envelope } from '../../../shared/provider-connections/testing/providerFixtures';
import { SessionProvider, useSession } from '../../../shared/session/SessionProvider';
import { IdentitySessionBridge, type SessionPort } from '../../../shared/session/sessionPort';
import { testSession } from '../../../shared/session/testing/sessionFixtures';
import type { ConnectorConfigurationClient } from '../api/connectorConfigurationApiClient';
import type { IntegrationsCollaborators } from '../hooks/useIntegrations';
import IntegrationsPage from './IntegrationsPage';

const desired = (keys: string[], manage = true, telephony: string | null = null): ConnectorDesiredStateResponse => ({
  specVersion: '1.0',
  permissions: manage ? ['connectors_manage'] : [],
  state: { revision: 1, telephonyConnectorKey: telephony, businessConnectorKeys: keys, updatedAt: null },
});

type Options = {
  hydrate?: Parameters<typeof recordingPort>[0];
  configuration?: Partial<ConnectorConfigurationClient>;
  relayStatus?: ProviderConnectionApiClient['status'];
  relayDisconnect?: ProviderConnectionApiClient['disconnect'];
  credentialPersistence?: 'system_vault' | 'process_memory';
  openSetup?: ProviderSetupPort['open'];
  renewals?: AuthorizationRenewals;
};

// The app routes to the page only once the session is restored; a click before that would find no session.
function SignedIn({ children }: { children: ReactNode }) {
  return useSession().state.status === 'authenticated' ? children : null;
}

function renderPage(options: Options = {}) {
  const native = recordingPort({ hydrate: (key) => ({ ...connectedHydration(key), connected: false }), ...options.hydrate });
  const runtime = createBusinessConnectorRuntime({ port: native.port });
  const opened: string[] = [];
  const setupPort: ProviderSetupPort = {
    isAvailable: () => true,
    open: options.openSetup ?? (async (url) => void opened.push(url)),
    openOAuthAuthorization: async (url) => void opened.push(url),
    openBusinessOAuthAuthorization: async (url) => void opened.push(url),
  };
  const renewals = options.renewals ?? createAuthorizationRenewals();
  // As the shared instances are wired.
  const unfollow = followCredentialVerdicts(runtime, renewals);
  const collaborators: Partial<IntegrationsCollaborators> = {
    runtime,
    setupPort,
    renewals,
    pause: () => Promise.resolve(),
    configuration: { get: async () => desired(['csv', 'hubspot', 'lexware']), update: async () => desired([]), ...options.configuration },
    relay: {
      status: options.relayStatus ?? (async (providerKey) => ({ specVersion: '1.0', providerKey, status: 'not_connected' })),
      start: async (providerKey) => ({ specVersion: '1.0', providerKey, authorizationUrl: 'https://webexapis.com/v1/authorize' }),
      disconnect: options.relayDisconnect ?? (async () => undefined),
    },
    broker: () => ({
      start: async (providerKey) => ({
        specVersion: '1.0',
        providerKey,
        contextId: CONTEXT_ID,
        authorizationUrl: 'https://app.hubspot.com/oauth/authorize',
        brokerPublicKey: BROKER_KEY,
      }),
      handoff: async (providerKey) => ({ specVersion: '1.0', providerKey, contextId: CONTEXT_ID, status: 'ready', credentialEnvelope: envelope() }),
      acknowledge: async () => undefined,
    }),
    native: {
      prepare: async () => ({ contextId: CONTEXT_ID, devicePublicKey: DEVICE_KEY }),
      complete: async (providerKey) => ({
        providerKey,
        connected: true,
        discoveryPayload: null,
        credentialPersistence: options.credentialPersistence ?? 'system_vault',
      }),
      prepareRefresh: () => Promise.reject(new Error('unused')),
    },
  };
  const port: SessionPort = {
    restore: () => Promise.resolve(testSession()),
    renew: () => Promise.resolve(null),
    store: () => Promise.reject(new Error('unused')),
    clear: () => Promise.resolve(),
    signOutCurrentDevice: () => Promise.resolve(),
  };
  render(
    <SessionProvider port={port}>
      <SignedIn>
        <IntegrationsPage {...collaborators} />
      </SignedIn>
    </SessionProvider>,
  );
  return { native, runtime, opened, renewals, unfollow };
}

const card = (name: string) => screen.getByRole('article', { name });
// As the native port refuses: an error carrying the native code.
const refuse = (code: string) => () => Promise.reject(new CodedError(code));
const button = (name: string) => within(card(name)).getByRole('button');

describe('IntegrationsPage', () => {
  it('shows the catalog without the simulator, searches it and says when nothing matches', async () => {
    renderPage();
    await screen.findByRole('heading', { name: 'Integrationen hinzufügen' });
    expect(screen.getAllByRole('article').map((article) => article.getAttribute('aria-label'))).toEqual([
      'Webex Calling',
      'CSV-Datei',
      'HubSpot',
      'Lexware Office',
      'Microsoft 365 / Outlook',
      'Superchat',
    ]);
    fireEvent.change(screen.getByLabelText('Integrationen durchsuchen'), { target: { value: 'gibt es nicht' } });
    expect(screen.getByText('Keine Integrationen gefunden')).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'Telefoniesysteme' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Suche leeren' }));
    expect(screen.getAllByRole('article')).toHaveLength(6);
    expect(screen.getByRole('group', { name: 'Business-System nicht hinzugefügt' })).toBeTruthy();
    await waitFor(() => expect(button('HubSpot').getAttribute('aria-label')).toBe('HubSpot verbinden'));
  });

  it('refuses a short key, and a refused key brings the dialog back empty with its alert', async () => {
    const { native } = renderPage({ hydrate: { connect: () => Promise.reject('BUSINESS_CONNECTOR_CREDENTIAL_REJECTED') } });
    await waitFor(() => expect(button('Lexware Office').hasAttribute('disabled')).toBe(false));
    fireEvent.click(button('Lexware Office'));
    const dialog = await screen.findByRole('dialog', { name: 'Lexware Office verbinden' });
    const field = within(dialog).getByLabelText('Lexware API-Schlüssel') as HTMLInputElement;
    expect(field.placeholder).toBe('API-Schlüssel einfügen');
    fireEvent.change(field, { target: { value: 'short-key' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Verbinden' }));
    expect(native.count('connect')).toBe(0);

    fireEvent.change(field, { target: { value: 'k'.repeat(24) } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Verbinden' }));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('API-Schlüssel oder Berechtigungen konnten nicht bestätigt werden.');
    expect((screen.getByLabelText('Lexware API-Schlüssel') as HTMLInputElement).value).toBe('');
    expect(native.calls.find((call) => call.member === 'connect')?.args).toEqual(['lexware', 'k'.repeat(24)]);
    fireEvent.click(screen.getByRole('button', { name: 'API-Schlüssel verwalten' }));
    fireEvent.click(screen.getByRole('button', { name: 'Dialog schließen' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('connects HubSpot for this session only, and "Sicher speichern" keeps it once the keychain allows it', async () => {
    let refuse = true;
    const { opened, runtime } = renderPage({
      credentialPersistence: 'process_memory',
      hydrate: {
        persistCredential: (providerKey) => (refuse ? Promise.reject('BUSINESS_CONNECTOR_VAULT_WRITE_FAILED') : { providerKey, connected: true }),
      },
    });
    await waitFor(() => expect(button('HubSpot').hasAttribute('disabled')).toBe(false));
    // The fake's hydration reads every provider as disconnected: the page's first hydration has to be
    // over before the connection, as it would otherwise read the new connection away.
    await act(() => runtime.ensureReady());
    fireEvent.click(button('HubSpot'));
    await waitFor(() => expect(card('HubSpot').textContent).toContain('Nur diese Sitzung'));
    expect(opened).toEqual(['https://app.hubspot.com/oauth/authorize']);
    expect(within(card('HubSpot')).getByText('Bis zum App-Neustart verbunden')).toBeTruthy();
    expect(screen.getByRole('group', { name: '1 Business-Integrationen verbunden' })).toBeTruthy();

    fireEvent.click(within(card('HubSpot')).getByRole('button', { name: 'HubSpot sicher speichern' }));
    await screen.findByText('Schlüsselbundzugriff weiterhin nicht erlaubt');
    refuse = false;
    fireEvent.click(within(card('HubSpot')).getByRole('button', { name: 'HubSpot sicher speichern' }));
    await waitFor(() => expect(within(card('HubSpot')).getByText('Verbunden')).toBeTruthy());
    expect(button('HubSpot').hasAttribute('disabled')).toBe(true);
  });

  it('keeps a provider that needs a new sign-in out of the slot and offers the connection again', async () => {
    renderPage({ hydrate: { hydrate: (key) => connectedHydration(key, { reauthorizationRequired: key === 'hubspot' }) } });
    await waitFor(() => expect(within(card('HubSpot')).getByText('Erneut anmelden')).toBeTruthy());
    expect(within(card('HubSpot')).getByText('Zugang abgelaufen oder entzogen')).toBeTruthy();
    expect(button('HubSpot').hasAttribute('disabled')).toBe(false);
    const slot = screen.getByRole('group', { name: '4 Business-Integrationen verbunden' });
    expect(within(slot).getByText('CSV-Datei')).toBeTruthy();
  });

  it('shows a failed renewal on a connected card until the next success', async () => {
    const { renewals } = renderPage({ hydrate: { hydrate: (key) => connectedHydration(key) } });
    await waitFor(() => expect(within(card('HubSpot')).getByText('Verbunden')).toBeTruthy());
    act(() => renewals.markFailed('hubspot'));
    expect(within(card('HubSpot')).getByText('Erneuerung fehlgeschlagen')).toBeTruthy();
    expect(within(card('HubSpot')).getByText('Zugang konnte nicht erneuert werden')).toBeTruthy();
    act(() => renewals.markSucceeded('hubspot'));
    expect(within(card('HubSpot')).getByText('Verbunden')).toBeTruthy();
  });

  it('offers a connection again on the card of a provider that refused its key, until it accepts one', async () => {
    const page = renderPage({ hydrate: { hydrate: (key) => connectedHydration(key) } });
    await waitFor(() => expect(within(card('Lexware Office')).getByText('Verbunden')).toBeTruthy());
    const lookUp = () => page.runtime.resolveCaller({ providerKey: 'lexware', phoneNumber: '+49301234567', widgetIds: [] }).catch(() => null);
    page.native.answers.execute = refuse('BUSINESS_CONNECTOR_CREDENTIAL_REJECTED');
    await act(lookUp);
    expect(within(card('Lexware Office')).getByText('Erneut verbinden')).toBeTruthy();
    expect(within(card('Lexware Office')).getByText('API-Schlüssel vom Anbieter abgelehnt')).toBeTruthy();
    expect(button('Lexware Office').textContent).toBe('Verbinden');
    // Still in the slot, whose line speaks of its first entry, the CSV list.
    expect(within(screen.getByRole('group', { name: '5 Business-Integrationen verbunden' })).queryByText('Erneut verbinden')).toBeNull();

    // Any other refusal says nothing of the key; an answer of the provider clears the mark.
    page.native.answers.execute = refuse('BUSINESS_CONNECTOR_PROVIDER_REJECTED');
    await act(lookUp);
    expect(within(card('Lexware Office')).getByText('Erneut verbinden')).toBeTruthy();
    page.native.answers.execute = () => ({ content: [] });
    await act(lookUp);
    expect(within(card('Lexware Office')).getByText('Verbunden')).toBeTruthy();

    page.native.answers.execute = refuse('BUSINESS_CONNECTOR_CREDENTIAL_REJECTED');
    await act(lookUp);
    fireEvent.click(button('Lexware Office'));
    const dialog = await screen.findByRole('dialog', { name: 'Lexware Office verbinden' });
    fireEvent.change(within(dialog).getByLabelText('Lexware API-Schlüssel'), { target: { value: 'k'.repeat(24) } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Verbinden' }));
    await waitFor(() => expect(within(card('Lexware Office')).getByText('Verbunden')).toBeTruthy());
    expect(page.renewals.refused('lexware')).toBe(false);
    expect(button('Lexware Office').hasAttribute('disabled')).toBe(true);
  });

  it.each([
    ['its renewal failed', async ({ renewals }: ReturnType<typeof renderPage>) => act(() => renewals.markFailed('hubspot'))],
    [
      'a check found its authorization expired',
      async ({ native, runtime }: ReturnType<typeof renderPage>) => {
        native.answers.hydrate = (key) => connectedHydration(key, { reauthorizationRequired: key === 'hubspot' });
        await act(() => runtime.refresh());
      },
    ],
  ])('connects a connected entry again from its card when %s while the page is shown', async (_, happen) => {
    const page = renderPage({ hydrate: { hydrate: (key) => connectedHydration(key) } });
    await waitFor(() => expect(within(card('HubSpot')).getByText('Verbunden')).toBeTruthy());
    expect(button('HubSpot').hasAttribute('disabled')).toBe(true);
    page.native.answers.hydrate = (key) => connectedHydration(key);
    await happen(page);
    expect(button('HubSpot').hasAttribute('disabled')).toBe(false);
    expect(button('HubSpot').getAttribute('aria-label')).toBe('HubSpot verbinden');
    expect(button('HubSpot').textContent).toBe('Verbinden');

    fireEvent.click(button('HubSpot'));
    await waitFor(() => expect(within(card('HubSpot')).getByText('Verbunden')).toBeTruthy());
    expect(page.opened).toEqual(['https://app.hubspot.com/oauth/authorize']);
    expect(page.renewals.failed('hubspot')).toBe(false);
    expect(page.runtime.requiresReauthorization('hubspot')).toBe(false);
    expect(button('HubSpot').hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('group', { name: '5 Business-Integrationen verbunden' })).toBeTruthy();
  });

  it("forgets the renewal failures and refusals at an account change, so the next account never sees the last one's", async () => {
    renderPage({ renewals: authorizationRenewals, hydrate: { hydrate: (key) => connectedHydration(key) } });
    await waitFor(() => expect(within(card('HubSpot')).getByText('Verbunden')).toBeTruthy());
    act(() => {
      authorizationRenewals.markFailed('hubspot');
      authorizationRenewals.markRefused('lexware');
    });
    expect(within(card('HubSpot')).getByText('Erneuerung fehlgeschlagen')).toBeTruthy();
    expect(within(card('Lexware Office')).getByText('Erneut verbinden')).toBeTruthy();
    await act(() => new IdentitySessionBridge('https://identity.example').clear());
    expect(authorizationRenewals.failed('hubspot')).toBe(false);
    expect(authorizationRenewals.refused('lexware')).toBe(false);
    expect(within(card('HubSpot')).getByText('Verbunden')).toBeTruthy();
    expect(within(card('Lexware Office')).getByText('Verbunden')).toBeTruthy();
  });

  it('says on the card why the key settings did not open', async () => {
    renderPage({ openSetup: () => Promise.reject(new ProviderBrowserOpenError()) });
    await waitFor(() => expect(button('Lexware Office').hasAttribute('disabled')).toBe(false));
    fireEvent.click(button('Lexware Office'));
    const dialog = await screen.findByRole('dialog', { name: 'Lexware Office verbinden' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'API-Schlüssel verwalten' }));
    await waitFor(() => expect(within(card('Lexware Office')).getByText('Browser konnte nicht geöffnet werden')).toBeTruthy());
  });

  it('while activations load every card is disabled, and without the right an unactivated one stays locked', async () => {
    let answer: (response: ConnectorDesiredStateResponse) => void = () => undefined;
    renderPage({ configuration: { get: () => new Promise((resolve) => (answer = resolve)) } });
    await waitFor(() => expect(button('HubSpot').textContent).toBe('Lädt …'));
    expect(screen.getAllByRole('article').every((article) => within(article).getByRole('button').hasAttribute('disabled'))).toBe(true);
    await act(async () => answer(desired(['hubspot'], false)));
    expect(button('Lexware Office').textContent).toBe('Nicht freigeschaltet');
    expect(button('Lexware Office').hasAttribute('disabled')).toBe(true);
    expect(within(card('Lexware Office')).getByText('Nicht für diesen Workspace freigeschaltet')).toBeTruthy();
    expect(button('HubSpot').textContent).toBe('Verbinden');
  });

  it('fails closed when the activations cannot be read, while removing still works', async () => {
    const { native } = renderPage({
      configuration: { get: () => Promise.reject(new ConnectorConfigurationApiError('NETWORK_ERROR')) },
      hydrate: { hydrate: (key) => ({ ...connectedHydration(key), connected: key === 'lexware' }) },
    });
    await screen.findByText('Workspace-Freigaben konnten nicht synchronisiert werden. Lokale Verbindungen bleiben verfügbar.');
    expect(button('HubSpot').textContent).toBe('Gesperrt');
    expect(button('HubSpot').hasAttribute('disabled')).toBe(true);
    expect(within(card('HubSpot')).getByText('Workspace-Freigaben nicht erreichbar – Hinzufügen gesperrt')).toBeTruthy();
    await waitFor(() => expect(within(card('Lexware Office')).getByText('Synchronisierungsfehler')).toBeTruthy());

    fireEvent.click(screen.getByRole('button', { name: 'Business-Systeme verwalten' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Lexware Office trennen' }));
    await waitFor(() => expect(screen.getByRole('group', { name: 'Business-System nicht hinzugefügt' })).toBeTruthy());
    expect(native.count('disconnect')).toBe(1);
  });

  it('a telephony disconnect answered with 200 keeps the entry; a late status never refills an emptied slot', async () => {
    let disconnectAnswer: Promise<void> = Promise.reject(new ProviderConnectionApiError('NETWORK_ERROR'));
    disconnectAnswer.catch(() => undefined);
    renderPage({
      relayStatus: async (providerKey) => ({ specVersion: '1.0', providerKey, status: 'connected' }),
      relayDisconnect: () => disconnectAnswer,
    });
    const slot = await screen.findByRole('group', { name: 'Webex Calling verbunden' });
    fireEvent.click(within(slot).getByRole('button', { name: 'Telefoniesystem verwalten' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Webex Calling trennen' }));
    await screen.findByText('Trennen fehlgeschlagen');
    expect(screen.getByRole('group', { name: 'Webex Calling verbunden' })).toBeTruthy();

    disconnectAnswer = Promise.resolve();
    fireEvent.click(screen.getByRole('button', { name: 'Telefoniesystem verwalten' }));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Telefoniesystem verwalten' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Webex Calling trennen' }));
    await screen.findByRole('group', { name: 'Telefoniesystem nicht hinzugefügt' });
  });

  it('replaces the CSV file from the slot menu and removes its data', async () => {
    renderPage({ hydrate: { hydrate: (key) => ({ ...connectedHydration(key), connected: key === 'csv' || key === 'superchat' }) } });
    const slot = await screen.findByRole('group', { name: '2 Business-Integrationen verbunden' });
    expect(within(slot).getByText('+1')).toBeTruthy();
    expect(within(slot).getByText('+ 1 weitere')).toBeTruthy();
    fireEvent.click(within(slot).getByRole('button', { name: 'Business-Systeme verwalten' }));
    expect(screen.getAllByRole('menuitem').map((item) => item.getAttribute('aria-label'))).toEqual([
      'CSV-Datei Datei ersetzen',
      'CSV-Datei Daten löschen',
      'Superchat trennen',
    ]);
    fireEvent.click(screen.getByRole('menuitem', { name: 'CSV-Datei Datei ersetzen' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
  });
});
