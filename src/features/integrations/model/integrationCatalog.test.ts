import { CodedError } from '@rir-cti/contracts/failureCode';
import {
  BusinessOAuthApiError,
  BusinessOAuthNativeError,
  ConnectorConfigurationApiError,
  ProviderAuthorizationTimeoutError,
  ProviderBrowserOpenError,
  ProviderConnectionApiError,
  ProviderSetupUrlRejectedError,
} from '../../../shared/provider-connections/providerErrors';
import {
  addBusinessIntegration,
  catalogProviderKey,
  disconnectBusinessIntegration,
  disconnectTelephonyIntegration,
  emptyIntegrationConnection,
  filterIntegrationCatalog,
  integrationCatalog,
  isLocalEntry,
  isSelected,
  localBusinessConnectionErrorReason,
  reconcileIntegrationConnectionCatalog,
  selectTelephonyIntegration,
  setupErrorReason,
} from './integrationCatalog';

const ids = (entries: readonly { id: string }[]) => entries.map((entry) => entry.id);
const entryOf = (id: string) => {
  const found = integrationCatalog.find((candidate) => candidate.id === id);
  if (!found) throw new Error(id);
  return found;
};

describe('the integration catalog', () => {
  it('is the connector catalog in its order without the simulator', () => {
    expect(ids(integrationCatalog)).toEqual(['csv', 'hubspot', 'lexware', 'microsoft-365', 'superchat', 'webex-calling']);
    expect(integrationCatalog.map((candidate) => [candidate.id, catalogProviderKey(candidate), isLocalEntry(candidate)])).toEqual([
      ['csv', 'csv', true],
      ['hubspot', 'hubspot', false],
      ['lexware', 'lexware', true],
      ['microsoft-365', 'microsoft-365', false],
      ['superchat', 'superchat', true],
      ['webex-calling', 'webex-calling', false],
    ]);
  });

  it.each([
    ['KONTAKTE', ['csv', 'hubspot', 'lexware', 'microsoft-365', 'superchat'], []],
    ['   ', ['csv', 'hubspot', 'lexware', 'microsoft-365', 'superchat'], ['webex-calling']],
    ['nichts passt hier', [], []],
    [' EINGEHEND ', [], ['webex-calling']],
    ['DATENSATZ ÖFFNEN', ['hubspot', 'lexware'], []],
    ['eigene spalten', ['csv'], []],
    ['auflösung aus', ['csv', 'superchat'], []],
  ])('a search for %j keeps the business entries %j and the telephony entries %j', (query, businessIds, telephonyIds) => {
    const found = filterIntegrationCatalog(integrationCatalog, query);
    expect(ids(found.business)).toEqual(businessIds);
    expect(ids(found.telephony)).toEqual(telephonyIds);
  });
});

describe('the connection slots', () => {
  it('adds business entries once, in order, and only business entries', () => {
    let connection = addBusinessIntegration(emptyIntegrationConnection, integrationCatalog, 'lexware');
    connection = addBusinessIntegration(connection, integrationCatalog, 'csv');
    expect(addBusinessIntegration(connection, integrationCatalog, 'lexware')).toBe(connection);
    expect(addBusinessIntegration(connection, integrationCatalog, 'webex-calling')).toBe(connection);
    expect(addBusinessIntegration(connection, integrationCatalog, 'placetel-simulator')).toBe(connection);
    expect(connection.businessIntegrationIds).toEqual(['lexware', 'csv']);
    expect(disconnectBusinessIntegration(connection, 'lexware').businessIntegrationIds).toEqual(['csv']);
  });

  it('selects only a telephony entry, clears it, and reconciles against the catalog', () => {
    expect(selectTelephonyIntegration(emptyIntegrationConnection, integrationCatalog, 'hubspot')).toBe(emptyIntegrationConnection);
    const withPhone = selectTelephonyIntegration(emptyIntegrationConnection, integrationCatalog, 'webex-calling');
    expect([isSelected(withPhone, entryOf('webex-calling')), isSelected(withPhone, entryOf('hubspot'))]).toEqual([true, false]);
    expect(disconnectTelephonyIntegration(withPhone).telephonyIntegrationId).toBeNull();
    expect(
      reconcileIntegrationConnectionCatalog({ telephonyIntegrationId: 'hubspot', businessIntegrationIds: ['webex-calling', 'csv', 'gone'] }, integrationCatalog),
    ).toEqual({ telephonyIntegrationId: null, businessIntegrationIds: ['csv'] });
  });
});

describe('setup failure reasons', () => {
  it.each([
    [new ProviderAuthorizationTimeoutError(), 'authorization_timeout'],
    [new ProviderBrowserOpenError(), 'browser'],
    [new ProviderConnectionApiError('AUTH_INVALID'), 'session'],
    [new BusinessOAuthApiError('AUTH_REVOKED'), 'session'],
    [new ProviderConnectionApiError('DEPENDENCY_UNAVAILABLE'), 'server_configuration'],
    [new BusinessOAuthApiError('DEPENDENCY_UNAVAILABLE'), 'server_configuration'],
    [new ProviderConnectionApiError('RATE_LIMITED'), 'network'],
    [new BusinessOAuthApiError('NETWORK_ERROR'), 'network'],
    [new BusinessOAuthNativeError('BUSINESS_CONNECTOR_VAULT_WRITE_FAILED'), 'secure_storage'],
    [new BusinessOAuthNativeError('NATIVE_ERROR'), 'local_installation'],
    [new ProviderSetupUrlRejectedError(), 'local_installation'],
    [new ConnectorConfigurationApiError('AUTH_INVALID'), 'local_installation'],
    [new Error('unexpected'), 'local_installation'],
  ])('%o is %s', (error, reason) => {
    expect(setupErrorReason(error)).toBe(reason);
  });

  it.each([
    [new CodedError('BUSINESS_CONNECTOR_VAULT_WRITE_FAILED'), 'secure_storage'],
    [new CodedError('BUSINESS_CONNECTOR_CREDENTIAL_REJECTED'), 'credential'],
    ['BUSINESS_CONNECTOR_VAULT_UNAVAILABLE', 'secure_storage'],
  ])('a refused key %o is %s', (error, reason) => {
    expect(localBusinessConnectionErrorReason(error)).toBe(reason);
  });
});
