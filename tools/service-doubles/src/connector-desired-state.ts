import {
  CONNECTORS_MANAGE_PERMISSION,
  ConnectorKeySchema,
  UpdateConnectorDesiredStateRequestSchema,
  type ConnectorDesiredState,
} from '@rir-cti/contracts/connectorConfiguration';
import { z } from 'zod/mini';
import { controlBody, parseBody, requireNoBody, ServiceFailure, type Caller, type ConfigurationSection } from './configuration-support';
import type { DoubleRequest, DoubleResponse } from './server';

const PATH = '/v1/connector-desired-state';
const CONTROL = '/control/connector-desired-state';

const ActivationSchema = z.strictObject({
  telephonyConnectorKey: z.optional(z.nullable(ConnectorKeySchema)),
  businessConnectorKeys: z.optional(z.array(ConnectorKeySchema)),
  // Whether callers may change the state (the "connectors_manage" permission); true unless told.
  manage: z.optional(z.boolean()),
});

const EMPTY: ConnectorDesiredState = { revision: 0, telephonyConnectorKey: null, businessConnectorKeys: [], updatedAt: null };

/**
 * The connectors an organisation has activated, one state per tenant with a revision; a stale
 * expected revision is "CONFLICT", and a caller without the manage permission is "FORBIDDEN".
 * Control path: POST "/control/connector-desired-state" {telephonyConnectorKey?,
 * businessConnectorKeys?, manage?} sets what every tenant starts from (and what it has now).
 */
export class ConnectorDesiredStateSection implements ConfigurationSection {
  private start: ConnectorDesiredState = EMPTY;
  private manage = true;
  private states = new Map<string, ConnectorDesiredState>();

  serve(request: DoubleRequest, caller: Caller): DoubleResponse | undefined {
    if (request.path !== PATH) return undefined;
    if (request.method === 'GET') {
      requireNoBody(request);
      return this.answer(this.stateOf(caller));
    }
    if (request.method !== 'PUT') throw new ServiceFailure(405, 'METHOD_NOT_ALLOWED');
    const update = parseBody(request, UpdateConnectorDesiredStateRequestSchema);
    if (!this.manage) throw new ServiceFailure(403, 'FORBIDDEN');
    const current = this.stateOf(caller);
    if (update.expectedRevision !== current.revision) throw new ServiceFailure(409, 'CONFLICT');
    const next: ConnectorDesiredState = {
      revision: current.revision + 1,
      telephonyConnectorKey: update.telephonyConnectorKey,
      businessConnectorKeys: [...update.businessConnectorKeys],
      updatedAt: new Date().toISOString(),
    };
    this.states.set(caller.tenantId, next);
    return this.answer(next);
  }

  control(request: DoubleRequest): DoubleResponse | undefined {
    if (request.path !== CONTROL || request.method !== 'POST') return undefined;
    const parsed = ActivationSchema.safeParse(controlBody(request));
    if (!parsed.success) throw new ServiceFailure(400, 'VALIDATION_FAILED');
    const { telephonyConnectorKey, businessConnectorKeys, manage } = parsed.data;
    this.start = {
      ...this.start,
      ...(telephonyConnectorKey === undefined ? {} : { telephonyConnectorKey }),
      ...(businessConnectorKeys === undefined ? {} : { businessConnectorKeys: [...new Set(businessConnectorKeys)].sort() }),
      updatedAt: new Date().toISOString(),
    };
    if (manage !== undefined) this.manage = manage;
    this.states.clear();
    return { status: 200, body: { state: this.start } };
  }

  reset(): void {
    this.start = EMPTY;
    this.manage = true;
    this.states.clear();
  }

  private stateOf(caller: Caller): ConnectorDesiredState {
    return this.states.get(caller.tenantId) ?? this.start;
  }

  private answer(state: ConnectorDesiredState): DoubleResponse {
    return { status: 200, body: { specVersion: '1.0', permissions: this.manage ? [CONNECTORS_MANAGE_PERMISSION] : [], state } };
  }
}
