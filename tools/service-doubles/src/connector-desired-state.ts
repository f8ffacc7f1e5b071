import {
  CONNECTORS_MANAGE_PERMISSION,
  UpdateConnectorDesiredStateRequestSchema,
  type ConnectorDesiredState,
} from '@rir-cti/contracts/connectorConfiguration';
import { controlBody, parseBody, requireNoBody, ServiceFailure, type Caller, type ConfigurationSection } from './configuration-support';
import type { KeptContainers } from './persistence';
import type { DoubleRequest, DoubleResponse } from './server';

const PATH = '/v1/connector-desired-state';
const CONTROL = '/control/connector-desired-state';
const EMPTY: ConnectorDesiredState = { revision: 0, telephonyConnectorKey: null, businessConnectorKeys: [], updatedAt: null };

/**
 * The connector desired state of each organisation (tenant), with a revision for optimistic updates.
 * A PUT whose `expectedRevision` is not the current revision answers 409 "CONFLICT"; without the
 * permission "connectors_manage" it answers 403 "FORBIDDEN". Control paths:
 * - GET "/control/connector-desired-state?tenantId=…" → the tenant's state;
 * - POST "/control/connector-desired-state" {tenantId?, permission? (bool), unavailable? (bool),
 *   telephonyConnectorKey?, businessConnectorKeys?}: switch the permission (for everyone), make
 *   both routes answer 503 "DEPENDENCY_UNAVAILABLE" until switched back, or replace a tenant's keys
 *   as another administrator would (the revision moves on); keys without a tenantId set what every
 *   tenant without a state of its own starts from (revision 0), answered with that state.
 */
export class ConnectorDesiredStateSection implements ConfigurationSection {
  private states = new Map<string, ConnectorDesiredState>();
  private start: ConnectorDesiredState = EMPTY;
  private permission = true;
  private unavailable = false;

  serve(request: DoubleRequest, caller: Caller): DoubleResponse | undefined {
    if (request.path !== PATH) return undefined;
    if (this.unavailable) throw new ServiceFailure(503, 'DEPENDENCY_UNAVAILABLE');
    if (request.method === 'GET') {
      requireNoBody(request);
      return this.answer(caller.tenantId);
    }
    if (request.method !== 'PUT') return undefined;
    const update = parseBody(request, UpdateConnectorDesiredStateRequestSchema);
    if (!this.permission) throw new ServiceFailure(403, 'FORBIDDEN');
    const current = this.state(caller.tenantId);
    if (update.expectedRevision !== current.revision) throw new ServiceFailure(409, 'CONFLICT');
    this.replace(caller.tenantId, update.telephonyConnectorKey, update.businessConnectorKeys);
    return this.answer(caller.tenantId);
  }

  control(request: DoubleRequest): DoubleResponse | undefined {
    if (request.path !== CONTROL) return undefined;
    if (request.method === 'GET') return { status: 200, body: this.state(request.query.get('tenantId') ?? '') };
    if (request.method !== 'POST') return undefined;
    const body = controlBody(request);
    if (typeof body.permission === 'boolean') this.permission = body.permission;
    if (typeof body.unavailable === 'boolean') this.unavailable = body.unavailable;
    const setsKeys = Array.isArray(body.businessConnectorKeys) || 'telephonyConnectorKey' in body;
    if (setsKeys && typeof body.tenantId !== 'string') {
      this.start = {
        ...this.start,
        ...('telephonyConnectorKey' in body ? { telephonyConnectorKey: body.telephonyConnectorKey as string | null } : {}),
        ...(Array.isArray(body.businessConnectorKeys) ? { businessConnectorKeys: [...new Set(body.businessConnectorKeys.map(String))].sort() } : {}),
        updatedAt: new Date().toISOString(),
      };
      this.states.clear();
      return { status: 200, body: { state: this.start } };
    }
    if (typeof body.tenantId === 'string' && setsKeys) {
      const current = this.state(body.tenantId);
      const telephony = 'telephonyConnectorKey' in body ? (body.telephonyConnectorKey as string | null) : current.telephonyConnectorKey;
      const keys = Array.isArray(body.businessConnectorKeys) ? body.businessConnectorKeys.map(String) : current.businessConnectorKeys;
      this.replace(body.tenantId, telephony, keys);
    }
    return { status: 204 };
  }

  keptState(): KeptContainers {
    return { states: this.states };
  }

  reset(): void {
    this.states = new Map();
    this.start = EMPTY;
    this.permission = true;
    this.unavailable = false;
  }

  private state(tenantId: string): ConnectorDesiredState {
    return this.states.get(tenantId) ?? this.start;
  }

  private replace(tenantId: string, telephonyConnectorKey: string | null, businessConnectorKeys: readonly string[]): void {
    const revision = this.state(tenantId).revision + 1;
    this.states.set(tenantId, { revision, telephonyConnectorKey, businessConnectorKeys: [...businessConnectorKeys], updatedAt: new Date().toISOString() });
  }

  private answer(tenantId: string): DoubleResponse {
    return {
      status: 200,
      body: { specVersion: '1.0', permissions: this.permission ? [CONNECTORS_MANAGE_PERMISSION] : [], state: this.state(tenantId) },
    };
  }
}
