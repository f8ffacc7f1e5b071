import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { authorizationRenewals, type AuthorizationRenewals } from '../../../shared/provider-connections/authorizationRenewals';
import { businessOAuthApiClient, type BusinessOAuthApiClient } from '../../../shared/provider-connections/businessOAuthApiClient';
import { businessOAuthNativePort, type BusinessOAuthNativePort } from '../../../shared/provider-connections/businessOAuthNativePort';
import { businessConnectorRuntime, type BusinessConnectorRuntime } from '../../../shared/provider-connections/businessConnectorRuntime';
import {
  providerConnectionApiClient,
  sleep,
  type ProviderConnectionApiClient,
  type Sleep,
} from '../../../shared/provider-connections/providerConnectionApiClient';
import { providerSetupPort, type ProviderSetupPort } from '../../../shared/provider-connections/providerSetupPort';
import { withSessionRefresh, type SessionAccess } from '../../../shared/provider-connections/sessionRetry';
import { useSession } from '../../../shared/session/SessionProvider';
import { connectorConfigurationApiClient, type ConnectorConfigurationClient } from '../api/connectorConfigurationApiClient';
import { connectBusinessOAuth, connectTelephony } from '../model/connectFlows';
import { canManageConnectors, DesiredStateController, initialDesiredStateView, isConnectorActivated, type DesiredStateView } from '../model/desiredState';
import {
  addBusinessIntegration,
  catalogProviderKey,
  disconnectBusinessIntegration,
  disconnectTelephonyIntegration,
  emptyIntegrationConnection,
  integrationCatalog,
  isSelected,
  localBusinessConnectionErrorReason,
  reconcileIntegrationConnectionCatalog,
  selectTelephonyIntegration,
  setupErrorReason,
  type IntegrationCatalogEntry,
  type IntegrationCategory,
  type IntegrationConnection,
} from '../model/integrationCatalog';
import { offersReconnection, type DisconnectState, type IntegrationCardFlags, type SecurePersistenceState, type SetupState } from '../model/presentation';

export type IntegrationsCollaborators = {
  catalog: readonly IntegrationCatalogEntry[];
  initialConnection: IntegrationConnection;
  setupPort: ProviderSetupPort;
  relay: ProviderConnectionApiClient;
  runtime: BusinessConnectorRuntime;
  broker: () => Pick<BusinessOAuthApiClient, 'start' | 'handoff' | 'acknowledge'>;
  native: BusinessOAuthNativePort;
  configuration: ConnectorConfigurationClient;
  renewals: AuthorizationRenewals;
  pause: Sleep;
};

export const defaultIntegrationsCollaborators: IntegrationsCollaborators = {
  catalog: integrationCatalog,
  initialConnection: emptyIntegrationConnection,
  setupPort: providerSetupPort,
  relay: providerConnectionApiClient,
  runtime: businessConnectorRuntime,
  broker: businessOAuthApiClient,
  native: businessOAuthNativePort,
  configuration: connectorConfigurationApiClient,
  renewals: authorizationRenewals,
  pause: sleep,
};

type ConnectionMenu = IntegrationCategory | null;

// The integrations page's state and flows. Everything is rebuilt from the runtime, the relay and
// the configuration service each time the page is shown; results that arrive after it is gone are dropped.
export function useIntegrations(overrides: Partial<IntegrationsCollaborators> = {}) {
  const ports = { ...defaultIntegrationsCollaborators, ...overrides };
  const { catalog, runtime, relay, setupPort, renewals } = ports;
  const { state, refresh } = useSession();
  const session = state.status === 'authenticated' ? state.session : null;
  const sessionRef = useRef(session);
  sessionRef.current = session;
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const sessionAccess: SessionAccess = useMemo(
    () => ({ current: () => sessionRef.current, refresh: () => refreshRef.current() }),
    [],
  );

  const [connection, setConnection] = useState(() => reconcileIntegrationConnectionCatalog(ports.initialConnection, catalog));
  const [menu, setMenu] = useState<ConnectionMenu>(null);
  const [setup, setSetup] = useState<SetupState>({ kind: 'idle' });
  const [persistence, setPersistence] = useState<SecurePersistenceState>({ kind: 'idle' });
  const [disconnect, setDisconnect] = useState<DisconnectState>({ kind: 'idle' });
  const [desired, setDesired] = useState<DesiredStateView>(initialDesiredStateView);
  const [query, setQuery] = useState('');
  const [, setRuntimeVersion] = useState(0);
  const telephonyChanges = useRef(0);
  const alive = useRef(true);

  const [controller] = useState(() => new DesiredStateController(ports.configuration, sessionAccess, setDesired));

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      controller.dispose();
    };
  }, [controller]);

  // The runtime's flags (pending persistence, reauthorization) and the renewal marks are read while rendering.
  useEffect(() => runtime.subscribe(() => setRuntimeVersion((version) => version + 1)), [runtime]);
  useEffect(() => renewals.subscribe(() => setRuntimeVersion((version) => version + 1)), [renewals]);

  useEffect(() => {
    void controller.synchronise();
    if (session === null) return;
    for (const entry of catalog) {
      if (entry.setup.strategy !== 'oauth2_authorization_code_pkce') continue;
      const providerKey = entry.setup.providerKey;
      const noted = telephonyChanges.current;
      withSessionRefresh(sessionAccess, (token) => relay.status(providerKey, token))
        .then(({ result }) => {
          if (alive.current && result.status === 'connected' && telephonyChanges.current === noted) {
            setConnection((current) => selectTelephonyIntegration(current, catalog, entry.id));
          }
        })
        .catch(() => undefined);
    }
    // The session object changes at every sign-in and renewal, which is when this runs again.
  }, [session, controller, catalog, relay, sessionAccess]);

  useEffect(() => {
    runtime
      .ensureReady()
      .then((snapshots) => {
        if (!alive.current) return;
        setConnection((current) =>
          snapshots
            .filter((snapshot) => snapshot.connected && !runtime.requiresReauthorization(snapshot.providerKey))
            .reduce((next, snapshot) => addBusinessIntegration(next, catalog, snapshot.providerKey), current),
        );
      })
      .catch(() => undefined);
  }, [runtime, catalog]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setMenu(null);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const place = useCallback(
    (entry: IntegrationCatalogEntry) =>
      setConnection((current) =>
        entry.category === 'telephony' ? selectTelephonyIntegration(current, catalog, entry.id) : addBusinessIntegration(current, catalog, entry.id),
      ),
    [catalog],
  );

  const settle = (apply: () => void) => {
    if (alive.current) apply();
  };

  const addIntegration = async (entry: IntegrationCatalogEntry) => {
    if (isSelected(connection, entry) && !offersReconnection(cardFlags(entry))) return;
    if (entry.category === 'telephony' && connection.telephonyIntegrationId !== null) return;
    if (sessionRef.current !== null && controller.current().activation.status === 'loading') return;
    if (!(await controller.changeConnectorActivation(entry, true))) return;
    if (!alive.current) return;
    const setupRecord = entry.setup;
    if (setupRecord.strategy === 'edge_private_app_token') return setSetup({ kind: 'credential_entry', entryId: entry.id });
    if (setupRecord.strategy === 'edge_local_tabular_file') return setSetup({ kind: 'file_entry', entryId: entry.id });
    setSetup({ kind: 'opening', entryId: entry.id });
    const awaiting = () => settle(() => setSetup({ kind: 'awaiting_authorization', entryId: entry.id }));
    try {
      if (setupRecord.strategy === 'external_url') {
        await setupPort.open(setupRecord.url);
      } else if (setupRecord.strategy === 'oauth2_authorization_code_pkce') {
        await connectTelephony({ session: sessionAccess, relay, setupPort, pause: ports.pause }, setupRecord.providerKey, awaiting);
      } else {
        await connectBusinessOAuth(
          { session: sessionAccess, broker: ports.broker(), native: ports.native, setupPort, runtime, pause: ports.pause },
          setupRecord.providerKey,
          setupRecord.authorizationOrigins,
          awaiting,
        );
        renewals.markSucceeded(setupRecord.providerKey);
      }
      settle(() => {
        place(entry);
        setSetup({ kind: 'opened', entryId: entry.id });
      });
    } catch (error) {
      settle(() => setSetup({ kind: 'error', entryId: entry.id, reason: setupErrorReason(error) }));
    }
  };

  const connectLocalBusiness = async (entry: IntegrationCatalogEntry, secret: string) => {
    if (entry.setup.strategy !== 'edge_private_app_token') return;
    setSetup({ kind: 'opening', entryId: entry.id });
    try {
      const snapshot = await runtime.connect(entry.setup.providerKey, secret);
      if (!snapshot.connected) throw new Error('BUSINESS_CONNECTOR_NOT_CONNECTED');
      renewals.markSucceeded(entry.setup.providerKey);
      settle(() => {
        place(entry);
        setSetup({ kind: 'opened', entryId: entry.id });
      });
    } catch (error) {
      settle(() => setSetup({ kind: 'error', entryId: entry.id, reason: localBusinessConnectionErrorReason(error) }));
    }
  };

  const persistBusinessCredential = async (entry: IntegrationCatalogEntry) => {
    const providerKey = catalogProviderKey(entry);
    if (providerKey === null) return;
    setPersistence({ kind: 'saving', entryId: entry.id });
    try {
      await runtime.persistCredential(providerKey);
      settle(() => setPersistence({ kind: 'idle' }));
    } catch {
      settle(() => setPersistence({ kind: 'error', entryId: entry.id }));
    }
  };

  const disconnectBusiness = async (entry: IntegrationCatalogEntry) => {
    setMenu(null);
    setDisconnect({ kind: 'disconnecting', entryId: entry.id });
    try {
      await runtime.disconnect(entry.id);
    } catch {
      settle(() => setDisconnect({ kind: 'error', entryId: entry.id, reason: 'credential' }));
      return;
    }
    renewals.markSucceeded(entry.id);
    settle(() => setConnection((current) => disconnectBusinessIntegration(current, entry.id)));
    await controller.changeConnectorActivation(entry, false);
    settle(() => setDisconnect({ kind: 'idle' }));
  };

  // The CSV dialog stored the dataset and shows its summary until the user closes it.
  const finishFileImport = (entry: IntegrationCatalogEntry) => place(entry);

  // The credential dialog's link to the provider's key settings; a browser that does not open says why on the card.
  const manageKeys = (entry: IntegrationCatalogEntry, url: string) => {
    setupPort.open(url).catch((error: unknown) => settle(() => setSetup({ kind: 'error', entryId: entry.id, reason: setupErrorReason(error) })));
  };

  const manageBusiness = (entry: IntegrationCatalogEntry) => {
    setMenu(null);
    setSetup({ kind: 'file_entry', entryId: entry.id });
  };

  const disconnectTelephony = async () => {
    setMenu(null);
    telephonyChanges.current += 1;
    const entry = catalog.find((candidate) => candidate.id === connection.telephonyIntegrationId && candidate.category === 'telephony');
    if (entry === undefined) return;
    setDisconnect({ kind: 'disconnecting', entryId: entry.id });
    try {
      if (entry.setup.strategy === 'oauth2_authorization_code_pkce') {
        const providerKey = entry.setup.providerKey;
        await withSessionRefresh(sessionAccess, (token) => relay.disconnect(providerKey, token));
      }
    } catch (error) {
      settle(() => setDisconnect({ kind: 'error', entryId: entry.id, reason: setupErrorReason(error) }));
      return;
    }
    settle(() => setConnection((current) => disconnectTelephonyIntegration(current)));
    await controller.changeConnectorActivation(entry, false);
    settle(() => setDisconnect({ kind: 'idle' }));
  };

  const cardFlags = (entry: IntegrationCatalogEntry): IntegrationCardFlags => {
    const providerKey = catalogProviderKey(entry);
    const selected = isSelected(connection, entry);
    const { activation } = desired;
    const activated = activation.status === 'available' && isConnectorActivated(activation.response.state, entry);
    const mine = (candidate: { kind: string; entryId?: string }) => 'entryId' in candidate && candidate.entryId === entry.id;
    const business = entry.category === 'business' && providerKey !== null;
    return {
      selected,
      reauthorizationRequired: business && runtime.requiresReauthorization(providerKey),
      connectionDisturbed: setup.kind === 'error' && mine(setup) && setup.reason === 'network',
      renewalFailed: business && renewals.failed(providerKey),
      credentialRefused: business && renewals.refused(providerKey),
      securePersistencePending: selected && business && runtime.requiresSecurePersistence(providerKey),
      persistenceSaving: persistence.kind === 'saving' && mine(persistence),
      persistenceFailed: persistence.kind === 'error' && mine(persistence),
      synchronisationFailed: desired.synchronisationFailed,
      activated,
      blockedByWorkspace: activation.status === 'available' && !activated && !canManageConnectors(activation.response),
      activationUnavailable: activation.status === 'unavailable' && !selected,
      activationLoading: activation.status === 'loading',
      activationOpening: desired.activationInProgress === entry.id,
      telephonyBlocked:
        entry.category === 'telephony' && connection.telephonyIntegrationId !== null && connection.telephonyIntegrationId !== entry.id,
      opening: (setup.kind === 'opening' || setup.kind === 'awaiting_authorization') && mine(setup),
    };
  };

  const runCardAction = (entry: IntegrationCatalogEntry) => {
    if (cardFlags(entry).securePersistencePending) void persistBusinessCredential(entry);
    else void addIntegration(entry);
  };

  return {
    catalog,
    connection,
    menu,
    setMenu,
    setup,
    setSetup,
    disconnect,
    desired,
    query,
    setQuery,
    setupPort,
    runtime,
    cardFlags,
    runCardAction,
    connectLocalBusiness,
    disconnectBusiness,
    manageBusiness,
    manageKeys,
    finishFileImport,
    disconnectTelephony,
    place,
  };
}
