import { CodedError, errorCode } from '@rir-cti/contracts/failureCode';
import { remotePartyPhoneNumber, type RelayDeliveryMessage } from '@rir-cti/contracts/relay';
import { defaultPopupLayout, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import { businessContactCapturePreference, type BusinessContactCaptureBridge } from '../contacts/businessContactCapture';
import { sharedCallerResolution, type CallerResolutionPort } from '../contacts/callerResolution';
import { contactActions as sharedContactActions, type ContactActions } from '../contacts/contactActions';
import { BusinessContactTargetSchema, resolveContactDestination, type BusinessContactTarget } from '../contacts/contactDestination';
import { LocalContactSchema, localContacts as sharedLocalContacts, type LocalContactsBridge } from '../contacts/localContacts';
import { EDGE_RUNTIME_UNAVAILABLE } from '../errors/edgeRuntimeUnavailable';
import { popupLayoutCommands, type PopupLayoutCommands } from '../popup-layout/popupLayoutCommands';
import { emitTo, isInsideDesktopShell } from '../shell/shellClient';
import { decideCaller, generalCallValues, type CallerLookupDecision } from './callerLookupDecision';
import {
  BusinessContactSaveRequestSchema,
  BusinessContactSaveResultSchema,
  CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT,
  CALL_POPUP_WINDOW_LABEL,
  type BusinessContactSaveResult,
  type CallPopupContactState,
  type CallPopupRenderState,
} from './callPopupContract';
import { CallPopupWindow } from './callPopupWindow';
import {
  popupDefaultPlacementForProvider,
  popupWindowPlacement,
  type PopupDefaultPlacement,
  type PopupWindowPlacementCommands,
} from './popupWindowPlacement';

export const MAXIMUM_CACHED_CALLS = 500;

export type CallPopupPresenterPorts = {
  runtime: CallerResolutionPort;
  localContacts: Pick<LocalContactsBridge, 'lookup' | 'getCapturePreference'>;
  businessCapture: Pick<BusinessContactCaptureBridge, 'get'>;
  contactActions: Pick<ContactActions, 'getPreference'>;
  layouts: Pick<PopupLayoutCommands, 'load'>;
  placement: PopupWindowPlacementCommands;
  // May throw when the provider catalog cannot be read; the window then stays centred.
  defaultPlacement: (providerKey: string) => PopupDefaultPlacement | null;
};

function defaultPorts(): CallPopupPresenterPorts {
  return {
    runtime: sharedCallerResolution(),
    localContacts: sharedLocalContacts,
    businessCapture: businessContactCapturePreference,
    contactActions: sharedContactActions,
    layouts: popupLayoutCommands,
    placement: popupWindowPlacement,
    defaultPlacement: (providerKey) => popupDefaultPlacementForProvider(providerKey),
  };
}

// Insertion-ordered memories of at most MAXIMUM_CACHED_CALLS entries; storing a held key makes it
// the newest.
function setBounded<V>(map: Map<string, V>, key: string, value: V): void {
  map.delete(key);
  map.set(key, value);
  while (map.size > MAXIMUM_CACHED_CALLS) {
    const oldest = map.keys().next();
    if (oldest.done) break;
    map.delete(oldest.value);
  }
}

function rememberBounded(set: Set<string>, key: string): void {
  set.delete(key);
  set.add(key);
  while (set.size > MAXIMUM_CACHED_CALLS) {
    const oldest = set.values().next();
    if (oldest.done) break;
    set.delete(oldest.value);
  }
}

const isTerminal = (message: RelayDeliveryMessage) => {
  const status = message.envelope.data.status;
  return status === 'ended' || status === 'failed';
};

const remoteNumber = (message: RelayDeliveryMessage) => remotePartyPhoneNumber(message.envelope.data);

// The controller of the live call window in `main`: decides once per call who is calling, and
// per message whether and how the pop-up shows. Each delivery run gets a presenter of its own.
export class CallPopupPresenter {
  private readonly ports: CallPopupPresenterPorts;
  private readonly window: CallPopupWindow;
  private activeCallId: string | null = null;
  private activeMessage: RelayDeliveryMessage | null = null;
  private activeLayout: PopupLayout | null = null;
  private readonly contactStatesByCallId = new Map<string, CallPopupContactState>();
  private readonly latestMessagesByCallId = new Map<string, RelayDeliveryMessage>();
  private readonly lookupDecisionsByCallId = new Map<string, Promise<CallerLookupDecision>>();
  private readonly suppressedCallIds = new Set<string>();

  constructor(ports: Partial<CallPopupPresenterPorts> = {}) {
    this.ports = { ...defaultPorts(), ...ports };
    this.window = new CallPopupWindow(this.ports, {
      gone: () => this.windowGone(),
      contactSaved: (payload) => this.acceptSavedLocalContact(payload),
      businessContactSaveRequested: (payload) => void this.acceptBusinessContactSaveRequest(payload),
    });
  }

  async publish(message: RelayDeliveryMessage): Promise<void> {
    if (!isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
    const signal = message.envelope.data;
    const callId = signal.callId;
    if (this.suppressedCallIds.has(callId)) return;
    const held = this.latestMessagesByCallId.get(callId);
    if (held !== undefined && held.envelope.data.sequence > signal.sequence) return;
    setBounded(this.latestMessagesByCallId, callId, message);

    const layout = await this.loadLayout();
    let decision = this.lookupDecisionsByCallId.get(callId);
    if (decision === undefined) {
      decision = decideCaller(this.ports, message, layout).catch(
        (): CallerLookupDecision => ({ status: 'unavailable', layout, values: generalCallValues(message) }),
      );
      setBounded(this.lookupDecisionsByCallId, callId, decision);
    }
    const [settled, localCapture, businessCapture] = await Promise.all([
      decision,
      this.ports.localContacts.getCapturePreference().then(
        (reply) => reply.enabled,
        () => false,
      ),
      this.ports.businessCapture.get().then(
        (reply) => reply.enabled,
        () => false,
      ),
    ]);
    if (this.suppressedCallIds.has(callId)) return;
    const current = this.latestMessagesByCallId.get(callId) ?? message;

    if (settled.status === 'known' || settled.status === 'multiple') {
      const contact: CallPopupContactState =
        settled.status === 'known'
          ? { status: 'known', ...(settled.displayName === undefined ? {} : { displayName: settled.displayName }) }
          : { status: 'multiple', candidateCount: 2 };
      setBounded(this.contactStatesByCallId, callId, contact);
      await this.show({
        message: current,
        layout: settled.layout,
        values: settled.values,
        contact,
        ...(settled.status === 'multiple' && settled.candidates ? { candidates: settled.candidates } : {}),
      });
      // Another call may have taken the window while this one was being shown.
      if (isTerminal(current) && this.activeCallId === callId) this.window.scheduleClose();
      return;
    }

    if (settled.status !== 'unknown' || current.envelope.data.direction !== 'inbound') return;
    if (!localCapture && !businessCapture) return;
    const targets = await this.contactTargets().catch((): BusinessContactTarget[] => []);
    const preference = await this.ports.contactActions.getPreference().catch(() => null);
    const destination = preference ? resolveContactDestination(preference, targets) : null;
    if (destination === null || this.suppressedCallIds.has(callId)) return;
    const contact: CallPopupContactState = {
      status: 'unknown',
      capture:
        destination.kind === 'business'
          ? {
              mode: 'business',
              targets: [{ providerKey: destination.providerKey, displayName: destination.displayName, optionalFields: destination.optionalFields }],
            }
          : { mode: 'local' },
      phase: isTerminal(current) ? 'after_call' : 'during_call',
      phoneNumber: remoteNumber(current),
    };
    setBounded(this.contactStatesByCallId, callId, contact);
    await this.show({ message: current, layout: settled.layout, values: settled.values, contact });
  }

  close(): Promise<void> {
    return this.window.close();
  }

  private async loadLayout(): Promise<PopupLayout> {
    try {
      return (await this.ports.layouts.load()) ?? defaultPopupLayout;
    } catch {
      return defaultPopupLayout;
    }
  }

  private async contactTargets(): Promise<BusinessContactTarget[]> {
    const targets = await this.ports.runtime.contactCreateTargets();
    return targets.flatMap((target) => {
      const parsed = BusinessContactTargetSchema.safeParse(target);
      return parsed.success ? [parsed.data] : [];
    });
  }

  private async show(state: CallPopupRenderState): Promise<void> {
    this.activeCallId = state.message.envelope.data.callId;
    this.activeMessage = state.message;
    this.activeLayout = state.layout;
    await this.window.show(state);
  }

  private lastContactState(): CallPopupContactState | undefined {
    return this.activeCallId === null ? undefined : this.contactStatesByCallId.get(this.activeCallId);
  }

  private acceptSavedLocalContact(payload: unknown): void {
    const contact = LocalContactSchema.safeParse(payload);
    if (!contact.success || !this.activeMessage || !this.activeLayout || this.activeCallId === null) return;
    const signal = this.activeMessage.envelope.data;
    const state = this.lastContactState();
    if (contact.data.phoneNumber !== remoteNumber(this.activeMessage) || signal.direction !== 'inbound') return;
    if (state?.status !== 'unknown' || state.capture.mode !== 'local') return;
    rememberBounded(this.suppressedCallIds, this.activeCallId);
  }

  private async acceptBusinessContactSaveRequest(payload: unknown): Promise<void> {
    const parsed = BusinessContactSaveRequestSchema.safeParse(payload);
    if (!parsed.success || !this.activeMessage || !this.activeLayout || this.activeCallId === null) return;
    const request = parsed.data;
    const callId = this.activeCallId;
    const message = this.activeMessage;
    const state = this.lastContactState();
    const offered =
      state?.status === 'unknown' && state.capture.mode === 'business'
        ? state.capture.targets.find((target) => target.providerKey === request.providerKey)
        : undefined;
    if (!offered || message.envelope.data.direction !== 'inbound' || request.contact.phoneNumber !== remoteNumber(message)) return;
    if (request.contact.lastName !== undefined && !offered.optionalFields.includes('last-name')) return;
    if (request.contact.companyName !== undefined && !offered.optionalFields.includes('company-name')) return;
    const businessCapture = await this.ports.businessCapture.get().then(
      (reply) => reply.enabled,
      () => false,
    );
    const localCapture = await this.ports.localContacts.getCapturePreference().then(
      (reply) => reply.enabled,
      () => false,
    );
    if (!businessCapture && !localCapture) return;

    let result: BusinessContactSaveResult;
    try {
      const preference = await this.ports.contactActions.getPreference();
      const destination = resolveContactDestination(preference, await this.contactTargets());
      if (destination?.kind !== 'business' || destination.providerKey !== request.providerKey) {
        throw new CodedError('CONTACT_DESTINATION_CHANGED');
      }
      const { phoneNumber, firstName, lastName, companyName } = request.contact;
      const created = await this.ports.runtime.createContact({
        providerKey: request.providerKey,
        phoneNumber,
        firstName,
        ...(lastName === undefined ? {} : { lastName }),
        ...(companyName === undefined ? {} : { companyName }),
      });
      result = BusinessContactSaveResultSchema.parse({ requestId: request.requestId, status: 'saved', outcome: created.outcome });
      rememberBounded(this.suppressedCallIds, callId);
      await emitTo(CALL_POPUP_WINDOW_LABEL, CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT, result);
    } catch (error) {
      const code = errorCode(error) === 'BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED' ? 'reauthorization_required' : 'save_failed';
      await emitTo(CALL_POPUP_WINDOW_LABEL, CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT, {
        requestId: request.requestId,
        status: 'error',
        errorCode: code,
      }).catch(() => undefined);
    }
  }

  // The user has dealt with a capture form by closing it; its call gets no further pop-up.
  private windowGone(): void {
    if (this.activeCallId !== null && this.contactStatesByCallId.get(this.activeCallId)?.status === 'unknown') {
      rememberBounded(this.suppressedCallIds, this.activeCallId);
    }
    this.activeCallId = null;
    this.activeMessage = null;
    this.activeLayout = null;
  }
}
