import type { BusinessConnectorSnapshot } from '@rir-cti/edge-runtime/business-connectors/businessConnections';
import { createBusinessConnectorRuntime, type BusinessConnectorRuntime } from '@rir-cti/edge-runtime/business-connectors/businessConnectorRuntime';
import { createBusinessConnectorNativePort } from '@rir-cti/edge-runtime/business-connectors/nativePort';
import * as shellClient from '../shell/shellClient';

// The web view's one business connector runtime. Features reach business connections only through
// this module and the types it names, never through the packages behind it.

export type { BusinessConnectorRuntime } from '@rir-cti/edge-runtime/business-connectors/businessConnectorRuntime';
export type {
  BusinessConnectorSnapshot,
  BusinessSnapshotListener,
  CredentialPersistence,
  CredentialVerdict,
  CredentialVerdictListener,
  WidgetSelection,
} from '@rir-cti/edge-runtime/business-connectors/businessConnections';
export type {
  AccountFence,
  BusinessContactCreateOutcome,
  BusinessContactTarget,
  ContactSearchSource,
  CreateContactInput,
  ResolveCallerInput,
} from '@rir-cti/edge-runtime/business-connectors/businessOperations';
export type {
  LocalTabularImportInput,
  LocalTabularImportResult,
  LocalTabularInspection,
} from '@rir-cti/edge-runtime/business-connectors/localTabular';
export type { CallerLookupCandidate, CallerLookupProjection } from '@rir-cti/connector-sdk/plans';
export type { BusinessWidgetActivity, BusinessWidgetDefinition, BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';
export type { BusinessContactSearchProjection, BusinessContactSearchResult } from '@rir-cti/connector-sdk/contacts';
export { BusinessConnectorCode } from '@rir-cti/edge-runtime/business-connectors/errors';
export { POPUP_VALUE_LIMITS } from '@rir-cti/connector-sdk/widgets';

export type BusinessProviderSnapshot = BusinessConnectorSnapshot;

export type AccountGeneration = Pick<BusinessConnectorRuntime, 'resetForAccountChange' | 'getAccountGeneration'>;

export const businessConnectorRuntime: BusinessConnectorRuntime = createBusinessConnectorRuntime({
  port: createBusinessConnectorNativePort(shellClient),
});
