// The codes that the business connector runtime throws itself. Native codes pass through unchanged,
// carried by the same error type; schema failures throw the validator's own error.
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

// Both the message and `code` are the code text, so callers may read either.
export class BusinessConnectorError extends Error {
  readonly code: string;

  constructor(code: string) {
    super(code);
    this.name = 'BusinessConnectorError';
    this.code = code;
  }
}

export function fail(code: string): never {
  throw new BusinessConnectorError(code);
}
