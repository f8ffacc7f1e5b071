import { CodedError, errorCode } from '@rir-cti/contracts/failureCode';

// The codes that the business connector runtime throws itself, as a `CodedError`. Native codes pass
// through unchanged, carried by the same error type; schema failures throw the validator's own error.
export const BusinessConnectorCode = {
  edgeRuntimeUnavailable: 'EDGE_RUNTIME_UNAVAILABLE',
  accountChanged: 'BUSINESS_CONNECTOR_ACCOUNT_CHANGED',
  unavailable: 'BUSINESS_CONNECTOR_UNAVAILABLE',
  localTabularConnectorRequired: 'LOCAL_TABULAR_CONNECTOR_REQUIRED',
  localTabularRuntimeUnavailable: 'LOCAL_TABULAR_RUNTIME_UNAVAILABLE',
  securePersistenceUnavailable: 'BUSINESS_CONNECTOR_SECURE_PERSISTENCE_UNAVAILABLE',
  notConnected: 'BUSINESS_CONNECTOR_NOT_CONNECTED',
  operationPlanInvalid: 'BUSINESS_CONNECTOR_OPERATION_PLAN_INVALID',
  contactCreateBusy: 'BUSINESS_CONTACT_CREATE_BUSY',
  reauthorizationRequired: 'BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED',
  contactCreateUnavailable: 'BUSINESS_CONTACT_CREATE_UNAVAILABLE',
  contactCreateExistingUnidentified: 'BUSINESS_CONTACT_CREATE_EXISTING_UNIDENTIFIED',
  contactCreateAmbiguous: 'BUSINESS_CONTACT_CREATE_AMBIGUOUS',
  contactSearchUnavailable: 'CONTACT_SEARCH_UNAVAILABLE',
} as const;

export function fail(code: string): never {
  throw new CodedError(code);
}

// Native answers that refuse the stored credential itself: the provider answered 401 (a key revoked in
// the business system, a withdrawn grant), the granted scopes no longer cover the required ones, or what
// is stored cannot be used as a credential. Only a new connection helps.
const CREDENTIAL_REFUSALS: ReadonlySet<string> = new Set([
  'BUSINESS_CONNECTOR_CREDENTIAL_REJECTED',
  'BUSINESS_CONNECTOR_CREDENTIAL_INVALID',
  'BUSINESS_OAUTH_CREDENTIAL_INVALID',
  'BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED',
]);

export function isCredentialRefusal(failure: unknown): boolean {
  const code = errorCode(failure);
  return code !== null && CREDENTIAL_REFUSALS.has(code);
}
