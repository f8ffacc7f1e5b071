import {
  CONNECTORS_MANAGE_PERMISSION,
  type ConnectorDesiredState,
  type ConnectorDesiredStateResponse,
  type UpdateConnectorDesiredStateRequest,
} from '@rir-cti/contracts/connectorConfiguration';
import { ConnectorConfigurationApiError } from '../../../shared/provider-connections/providerErrors';
import { withSessionRefresh, type SessionAccess } from '../../../shared/provider-connections/sessionRetry';
import type { ConnectorConfigurationClient } from '../api/connectorConfigurationApiClient';

export type ConnectorCategory = 'telephony' | 'business';
export type ActivationTarget = { readonly id: string; readonly category: ConnectorCategory };

export function isConnectorActivated(state: ConnectorDesiredState, entry: ActivationTarget): boolean {
  return entry.category === 'telephony' ? state.telephonyConnectorKey === entry.id : state.businessConnectorKeys.includes(entry.id);
}

export function activateConnector(state: ConnectorDesiredState, entry: ActivationTarget): UpdateConnectorDesiredStateRequest {
  if (entry.category === 'telephony') {
    return { expectedRevision: state.revision, telephonyConnectorKey: entry.id, businessConnectorKeys: [...state.businessConnectorKeys] };
  }
  const keys = [...new Set([...state.businessConnectorKeys, entry.id])].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return { expectedRevision: state.revision, telephonyConnectorKey: state.telephonyConnectorKey, businessConnectorKeys: keys };
}

export function deactivateConnector(state: ConnectorDesiredState, entry: ActivationTarget): UpdateConnectorDesiredStateRequest {
  if (entry.category === 'telephony') {
    return {
      expectedRevision: state.revision,
      telephonyConnectorKey: state.telephonyConnectorKey === entry.id ? null : state.telephonyConnectorKey,
      businessConnectorKeys: [...state.businessConnectorKeys],
    };
  }
  return {
    expectedRevision: state.revision,
    telephonyConnectorKey: state.telephonyConnectorKey,
    businessConnectorKeys: state.businessConnectorKeys.filter((key) => key !== entry.id),
  };
}

export const canManageConnectors = (response: ConnectorDesiredStateResponse) => response.permissions.includes(CONNECTORS_MANAGE_PERMISSION);

export type ActivationState =
  | { readonly status: 'idle' }
  | { readonly status: 'loading' }
  | { readonly status: 'available'; readonly response: ConnectorDesiredStateResponse }
  | { readonly status: 'unavailable' };

export type DesiredStateView = {
  readonly activation: ActivationState;
  readonly synchronisationFailed: boolean;
  readonly activationInProgress: string | null;
};

export const initialDesiredStateView: DesiredStateView = { activation: { status: 'idle' }, synchronisationFailed: false, activationInProgress: null };

// The page's hold on the organisation's activations: one synchronisation result applied at a time
// (a new run abandons the one before), and the activation changes the add and remove flows ask for.
export class DesiredStateController {
  private view: DesiredStateView = initialDesiredStateView;
  private run = 0;
  private disposed = false;

  constructor(
    private readonly client: ConnectorConfigurationClient,
    private readonly session: SessionAccess,
    private readonly publish: (view: DesiredStateView) => void,
  ) {}

  current(): DesiredStateView {
    return this.view;
  }

  dispose(): void {
    this.disposed = true;
    this.run += 1;
  }

  async synchronise(): Promise<void> {
    const run = ++this.run;
    const live = () => !this.disposed && run === this.run;
    // Lets the change that started the run finish before any page state moves.
    await Promise.resolve();
    if (!live()) return;
    if (this.session.current() === null) {
      this.set({ activation: { status: 'idle' } });
      return;
    }
    this.set({ activation: { status: 'loading' } });
    try {
      const { result } = await withSessionRefresh(this.session, (token) => this.client.get(token));
      if (live()) this.set({ activation: { status: 'available', response: result }, synchronisationFailed: false });
    } catch {
      if (live()) this.set({ activation: { status: 'unavailable' }, synchronisationFailed: true });
    }
  }

  // True when the caller may go on. The organisation's choice fails closed: while it cannot be read,
  // no connector is added; removing always goes on.
  async changeConnectorActivation(entry: ActivationTarget, activated: boolean): Promise<boolean> {
    const { activation } = this.view;
    if (activation.status !== 'available') return !activated || activation.status === 'idle';
    if (isConnectorActivated(activation.response.state, entry) === activated) return true;
    if (!canManageConnectors(activation.response)) return false;
    const command = activated ? activateConnector : deactivateConnector;
    this.set({ activationInProgress: entry.id });
    try {
      try {
        return this.accept(await this.update(command(activation.response.state, entry)));
      } catch (error) {
        if (!(error instanceof ConnectorConfigurationApiError && error.code === 'CONFLICT')) throw error;
      }
      const { result: fresh } = await withSessionRefresh(this.session, (token) => this.client.get(token));
      if (!canManageConnectors(fresh)) return false;
      return this.accept(await this.update(command(fresh.state, entry)));
    } catch {
      this.set({ synchronisationFailed: true });
      return false;
    } finally {
      this.set({ activationInProgress: null });
    }
  }

  private async update(request: UpdateConnectorDesiredStateRequest): Promise<ConnectorDesiredStateResponse> {
    return (await withSessionRefresh(this.session, (token) => this.client.update(token, request))).result;
  }

  private accept(response: ConnectorDesiredStateResponse): true {
    this.set({ activation: { status: 'available', response }, synchronisationFailed: false });
    return true;
  }

  private set(change: Partial<DesiredStateView>): void {
    if (this.disposed) return;
    this.view = { ...this.view, ...change };
    this.publish(this.view);
  }
}
