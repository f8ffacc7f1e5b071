import { cutToUtf16Units } from '@rir-cti/connector-sdk/text';
import { remotePartyPhoneNumber, type RelayDeliveryMessage } from '@rir-cti/contracts/relay';
import {
  defaultPopupLayout,
  POPUP_HEIGHT_RANGE,
  POPUP_WIDGET_PRESENTATIONS,
  POPUP_WIDTH_RANGE,
  reconcilePopupLayoutCatalog,
  type IntegrationWidgetGroup,
  type PopupLayout,
  type PopupWidgetPresentation,
} from '@rir-cti/popup-sdk/layout';
import { fitPopupWidgetValue, type PopupWidgetValues } from '@rir-cti/popup-sdk/values';
import { businessContactCapturePreference, type BusinessContactCaptureBridge } from '../contacts/businessContactCapture';
import {
  sharedCallerResolution,
  type BusinessConnectorSnapshotView,
  type BusinessWidgetProjectionView,
  type CallerLookupProjectionView,
  type CallerResolutionPort,
  type WidgetSelection,
} from '../contacts/callerResolution';
import { contactActions as sharedContactActions, type ContactActions } from '../contacts/contactActions';
import { BusinessContactTargetSchema, resolveContactDestination, type BusinessContactTarget } from '../contacts/contactDestination';
import { LocalContactSchema, localContacts as sharedLocalContacts, type LocalContactsBridge } from '../contacts/localContacts';
import { EdgeRuntimeUnavailableError } from '../errors/edgeRuntimeUnavailable';
import { popupLayoutCommands, type PopupLayoutCommands } from '../popup-layout/popupLayoutCommands';
import { emitTo, isInsideDesktopShell, listen, type Unlisten } from '../shell/shellClient';
import { windowOperations } from '../shell/windowOperations';
import type { CallPopupPort } from './callPopupPort';
import {
  BusinessContactSaveRequestSchema,
  BusinessContactSaveResultSchema,
  CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT,
  CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT,
  CALL_POPUP_CONTACT_SAVED_EVENT,
  CALL_POPUP_MESSAGE_EVENT,
  CALL_POPUP_READY_EVENT,
  CALL_POPUP_ROUTE,
  CALL_POPUP_WINDOW_LABEL,
  CallPopupRenderStateSchema,
  MAXIMUM_DISPLAY_NAME_UNITS,
  type BusinessContactSaveResult,
  type CallPopupCandidate,
  type CallPopupContactState,
  type CallPopupRenderState,
} from './callPopupContract';
import {
  popupDefaultPlacementForProvider,
  popupWindowPlacement,
  type PopupDefaultPlacement,
  type PopupWindowPlacementCommands,
} from './popupWindowPlacement';

export const TERMINAL_POPUP_DELAY_MILLISECONDS = 4_000;
export const PLACEMENT_SAVE_DELAY_MILLISECONDS = 160;
export const READY_WAIT_MILLISECONDS = 5_000;
export const READY_LISTENER_LIFE_MILLISECONDS = 5_100;
export const LOCAL_CAPTURE_WINDOW_SIZE = { widthPx: 420, heightPx: 430 } as const;
export const BUSINESS_CAPTURE_WINDOW_SIZE = { widthPx: 480, heightPx: 620 } as const;
export const MULTIPLE_CONTACT_HEADER_HEIGHT = 48;
export const MAXIMUM_CACHED_CALLS = 500;

export const WINDOW_CREATED_EVENT = 'vir://window/created';
export const WINDOW_MOVED_EVENT = 'vir://window/moved';
export const WINDOW_DESTROYED_EVENT = 'vir://window/destroyed';

export class CallPopupError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'CallPopupError';
    this.code = code;
  }
}

type LookupStatus = 'known' | 'multiple' | 'unknown' | 'ambiguous' | 'unavailable';

type LookupDecision = {
  status: LookupStatus;
  layout: PopupLayout;
  values: PopupWidgetValues;
  displayName?: string;
  candidates?: [CallPopupCandidate, CallPopupCandidate];
};

type ProviderAnswer = { providerKey: string; projection: CallerLookupProjectionView } | { providerKey: string; failed: true };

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

function generalCallValues(message: RelayDeliveryMessage): PopupWidgetValues {
  return { 'phone-number': { value: remoteNumber(message) } };
}

function boundedDisplayName(name: string | undefined): string | undefined {
  if (name === undefined) return undefined;
  const bounded = cutToUtf16Units(name.trim(), MAXIMUM_DISPLAY_NAME_UNITS).trim();
  return bounded === '' ? undefined : bounded;
}

function displayNameFromValues(layout: PopupLayout, values: PopupWidgetValues): string | undefined {
  const widgets = [...layout.widgets].sort((left, right) => left.order - right.order);
  for (const widget of widgets) {
    if (!widget.enabled || widget.presentation !== 'person') continue;
    const value = values[widget.id]?.value.trim();
    if (value) return boundedDisplayName(value);
  }
  return undefined;
}

function withProviderValues(values: PopupWidgetValues, providerKey: string, widgets: readonly BusinessWidgetProjectionView[]): PopupWidgetValues {
  const next = { ...values };
  for (const widget of widgets) {
    next[`${providerKey}.${widget.widgetId}`] = fitPopupWidgetValue(widget);
  }
  return next;
}

const PRESENTATIONS: ReadonlySet<string> = new Set(POPUP_WIDGET_PRESENTATIONS);

function widgetGroupOf(snapshot: BusinessConnectorSnapshotView): IntegrationWidgetGroup {
  return {
    integrationId: snapshot.providerKey,
    integrationName: snapshot.displayName,
    markDataUrl: null,
    brandColor: null,
    widgets: snapshot.widgets.map((widget) => ({
      id: widget.id,
      label: widget.label,
      description: widget.description,
      ...(PRESENTATIONS.has(widget.presentation) ? { presentation: widget.presentation as PopupWidgetPresentation } : {}),
      ...(widget.popularity === undefined ? {} : { popularity: widget.popularity }),
      ...(widget.defaultEnabled === undefined ? {} : { defaultEnabled: widget.defaultEnabled }),
      ...(widget.catalogSection === undefined ? {} : { catalogSection: widget.catalogSection }),
    })),
  };
}

// The fields a layout shows per connector, keyed by the connector's own field ids, providers in
// the order of their first field.
function layoutSelections(layout: PopupLayout): WidgetSelection[] {
  const selections = new Map<string, string[]>();
  for (const widget of layout.widgets) {
    if (!widget.enabled || widget.source.kind !== 'integration') continue;
    const providerKey = widget.source.integrationId;
    const ids = selections.get(providerKey) ?? [];
    selections.set(providerKey, ids);
    const prefix = `${providerKey}.`;
    if (widget.id.startsWith(prefix)) ids.push(widget.id.slice(prefix.length));
  }
  return [...selections].map(([providerKey, widgetIds]) => ({ providerKey, widgetIds }));
}

// Whether a caller exists never depends on whether the user shows a name field: the connector's
// first identity field is always asked for.
function requestedWidgetIds(snapshot: BusinessConnectorSnapshotView, layout: PopupLayout): string[] {
  const ids: string[] = [];
  const identity = snapshot.widgets.find((widget) => widget.presentation === 'person');
  if (identity) ids.push(identity.id);
  const prefix = `${snapshot.providerKey}.`;
  for (const widget of layout.widgets) {
    if (!widget.enabled || widget.source.kind !== 'integration' || widget.source.integrationId !== snapshot.providerKey) continue;
    if (widget.id.startsWith(prefix)) ids.push(widget.id.slice(prefix.length));
  }
  return [...new Set(ids)];
}

function windowSize(state: CallPopupRenderState): { widthPx: number; heightPx: number } {
  switch (state.contact.status) {
    case 'known':
      return { widthPx: state.layout.widthPx, heightPx: state.layout.heightPx };
    case 'multiple':
      return { widthPx: state.layout.widthPx, heightPx: Math.min(POPUP_HEIGHT_RANGE.maximum, state.layout.heightPx + MULTIPLE_CONTACT_HEADER_HEIGHT) };
    case 'unknown':
      return state.contact.capture.mode === 'business' ? BUSINESS_CAPTURE_WINDOW_SIZE : LOCAL_CAPTURE_WINDOW_SIZE;
  }
}

function labelOf(payload: unknown): unknown {
  return typeof payload === 'object' && payload !== null ? Reflect.get(payload, 'label') : undefined;
}

function failureCode(error: unknown): string | null {
  if (error instanceof Error && /^[A-Z][A-Z0-9_]*$/u.test(error.message)) return error.message;
  const code = typeof error === 'object' && error !== null ? Reflect.get(error, 'code') : undefined;
  return typeof code === 'string' ? code : null;
}

type ReadyWait = { promise: Promise<void>; dispose(): void };

// The controller of the live call window in `main`: decides once per call who is calling, and
// per message whether and how the pop-up shows. Each delivery run gets a presenter of its own.
export class CallPopupPresenter implements CallPopupPort {
  private readonly ports: CallPopupPresenterPorts;
  private popupWindow: typeof CALL_POPUP_WINDOW_LABEL | null = null;
  private opening: Promise<void> | null = null;
  private closeTimer: ReturnType<typeof setTimeout> | null = null;
  private placementTimer: ReturnType<typeof setTimeout> | null = null;
  private observation = 0;
  private removeDestroyedListener: Unlisten | null = null;
  private removeMoveListener: Unlisten | null = null;
  private removeContactSavedListener: Unlisten | null = null;
  private removeBusinessSaveListener: Unlisten | null = null;
  private activeCallId: string | null = null;
  private activeMessage: RelayDeliveryMessage | null = null;
  private activeLayout: PopupLayout | null = null;
  private readonly contactStatesByCallId = new Map<string, CallPopupContactState>();
  private readonly latestMessagesByCallId = new Map<string, RelayDeliveryMessage>();
  private readonly lookupDecisionsByCallId = new Map<string, Promise<LookupDecision>>();
  private readonly suppressedCallIds = new Set<string>();

  constructor(ports: Partial<CallPopupPresenterPorts> = {}) {
    this.ports = { ...defaultPorts(), ...ports };
  }

  async publish(message: RelayDeliveryMessage): Promise<void> {
    if (!isInsideDesktopShell()) throw new EdgeRuntimeUnavailableError();
    const signal = message.envelope.data;
    const callId = signal.callId;
    if (this.suppressedCallIds.has(callId)) return;
    const held = this.latestMessagesByCallId.get(callId);
    if (held !== undefined && held.envelope.data.sequence > signal.sequence) return;
    setBounded(this.latestMessagesByCallId, callId, message);

    const layout = await this.loadLayout();
    let decision = this.lookupDecisionsByCallId.get(callId);
    if (decision === undefined) {
      decision = this.lookupDecision(message, layout).catch(
        (): LookupDecision => ({ status: 'unavailable', layout, values: generalCallValues(message) }),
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
      if (isTerminal(current) && this.activeCallId === callId) this.scheduleClose();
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

  async close(): Promise<void> {
    this.clearCloseTimer();
    if (!isInsideDesktopShell()) return;
    if (this.popupWindow === null && !(await this.existingWindow())) return;
    this.clearPlacementTimer();
    // A position that cannot be saved keeps the window open; the caller sees the failure.
    await this.ports.placement.save(CALL_POPUP_WINDOW_LABEL);
    await windowOperations.close(CALL_POPUP_WINDOW_LABEL);
    this.cleanup();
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

  private async lookupDecision(message: RelayDeliveryMessage, layout: PopupLayout): Promise<LookupDecision> {
    const phoneNumber = remoteNumber(message);
    const general = generalCallValues(message);
    let snapshots: readonly BusinessConnectorSnapshotView[];
    try {
      snapshots = await this.ports.runtime.ensureSelectedWidgets(layoutSelections(layout));
    } catch {
      return this.localOnlyDecision(phoneNumber, layout, general, 'unavailable');
    }
    const connected = snapshots.filter((snapshot) => snapshot.connected);
    const reconciled = reconcilePopupLayoutCatalog(layout, connected.map(widgetGroupOf));

    const answers: ProviderAnswer[] = await Promise.all(
      connected.map((snapshot) =>
        this.ports.runtime
          .resolveCaller({ providerKey: snapshot.providerKey, phoneNumber, widgetIds: requestedWidgetIds(snapshot, reconciled) })
          .then(
            (projection): ProviderAnswer => ({ providerKey: snapshot.providerKey, projection }),
            (): ProviderAnswer => ({ providerKey: snapshot.providerKey, failed: true }),
          ),
      ),
    );

    let values = general;
    for (const answer of answers) {
      if ('projection' in answer && answer.projection.status === 'resolved') {
        values = withProviderValues(values, answer.providerKey, answer.projection.widgets);
      }
    }
    const statusOf = (answer: ProviderAnswer) => ('projection' in answer ? answer.projection.status : 'failed');
    if (answers.some((answer) => statusOf(answer) === 'resolved')) {
      const displayName = displayNameFromValues(reconciled, values);
      return { status: 'known', layout: reconciled, values, ...(displayName === undefined ? {} : { displayName }) };
    }
    // A failed lookup is not "not found": an expired credential must never offer to create a
    // contact that may exist.
    const fallback: LookupStatus = answers.some((answer) => statusOf(answer) === 'ambiguous')
      ? 'ambiguous'
      : answers.some((answer) => statusOf(answer) === 'failed')
        ? 'unavailable'
        : 'unknown';
    const local = await this.localOnlyDecision(phoneNumber, reconciled, values, fallback);
    if (local.status !== 'ambiguous') return local;

    const choice = answers.find(
      (answer) => 'projection' in answer && answer.projection.status === 'ambiguous' && answer.projection.candidates?.length === 2,
    );
    const othersNotFound = answers.every((answer) => answer === choice || statusOf(answer) === 'not-found');
    if (!choice || !('projection' in choice) || !othersNotFound) return local;
    const [first, second] = (choice.projection.candidates ?? []).map((candidate): CallPopupCandidate => {
      const candidateValues = withProviderValues(general, choice.providerKey, candidate.widgets);
      const displayName = displayNameFromValues(reconciled, candidateValues);
      return { values: candidateValues, ...(displayName === undefined ? {} : { displayName }) };
    });
    if (!first || !second) return local;
    return { status: 'multiple', layout: reconciled, values: first.values, candidates: [first, second] };
  }

  private async localOnlyDecision(
    phoneNumber: string,
    layout: PopupLayout,
    values: PopupWidgetValues,
    fallback: LookupStatus,
  ): Promise<LookupDecision> {
    try {
      const contact = await this.ports.localContacts.lookup(phoneNumber);
      if (contact === null) return { status: fallback, layout, values };
      const displayName = boundedDisplayName(contact.displayName);
      return { status: 'known', layout, values, ...(displayName === undefined ? {} : { displayName }) };
    } catch {
      return { status: 'unavailable', layout, values };
    }
  }

  private async show(state: CallPopupRenderState): Promise<void> {
    this.clearCloseTimer();
    this.activeCallId = state.message.envelope.data.callId;
    this.activeMessage = state.message;
    this.activeLayout = state.layout;
    const size = windowSize(state);
    await this.ensureWindow(state, size);
    await windowOperations.setSize({ width: size.widthPx, height: size.heightPx }, CALL_POPUP_WINDOW_LABEL);
    const checked = CallPopupRenderStateSchema.safeParse(state);
    if (!checked.success) throw new CallPopupError('CALL_POPUP_RENDER_STATE_INVALID');
    await emitTo(CALL_POPUP_WINDOW_LABEL, CALL_POPUP_MESSAGE_EVENT, checked.data);
    await windowOperations.show(CALL_POPUP_WINDOW_LABEL);
  }

  // One window at a time: a render state that arrives while the window is being opened waits
  // for it instead of creating a second one.
  private async ensureWindow(state: CallPopupRenderState, size: { widthPx: number; heightPx: number }): Promise<void> {
    while (this.popupWindow === null) {
      if (this.opening) {
        await this.opening.catch(() => undefined);
        continue;
      }
      const opening = this.acquireWindow(state, size);
      this.opening = opening;
      try {
        await opening;
      } finally {
        if (this.opening === opening) this.opening = null;
      }
    }
  }

  private async acquireWindow(state: CallPopupRenderState, size: { widthPx: number; heightPx: number }): Promise<void> {
    if (await this.existingWindow()) {
      this.popupWindow = CALL_POPUP_WINDOW_LABEL;
      await this.observeWindow();
      return;
    }
    const ready = await this.startReadyWait();
    try {
      await this.createWindow(state, size, ready.promise);
    } catch (error) {
      ready.dispose();
      throw error;
    }
    this.popupWindow = CALL_POPUP_WINDOW_LABEL;
    try {
      await this.ports.placement.restore(CALL_POPUP_WINDOW_LABEL, this.defaultPlacementFor(state.message.envelope.data.providerKey));
    } catch (error) {
      // Nobody would ever show or close this hidden window: it goes at once.
      ready.dispose();
      this.popupWindow = null;
      await windowOperations.destroy(CALL_POPUP_WINDOW_LABEL).catch(() => undefined);
      throw error;
    }
    await this.observeWindow();
    await ready.promise;
  }

  // A catalog that cannot be read, or a surface out of bounds, leaves the window centred.
  private defaultPlacementFor(providerKey: string): PopupDefaultPlacement | null {
    try {
      return this.ports.defaultPlacement(providerKey);
    } catch {
      return null;
    }
  }

  private async existingWindow(): Promise<boolean> {
    try {
      const labels = await windowOperations.getAllWindows();
      return Array.isArray(labels) && labels.includes(CALL_POPUP_WINDOW_LABEL);
    } catch {
      return false;
    }
  }

  private async createWindow(state: CallPopupRenderState, size: { widthPx: number; heightPx: number }, ready: Promise<void>): Promise<void> {
    let announced!: () => void;
    const created = new Promise<void>((resolve) => {
      announced = resolve;
    });
    const removeCreatedListener = await listen<unknown>(WINDOW_CREATED_EVENT, (payload) => {
      if (labelOf(payload) === CALL_POPUP_WINDOW_LABEL) announced();
    });
    try {
      await windowOperations
        .createWebviewWindow({
          label: CALL_POPUP_WINDOW_LABEL,
          url: CALL_POPUP_ROUTE,
          title: state.contact.status === 'unknown' ? 'Kontakt ergänzen' : 'Anruf',
          width: size.widthPx,
          height: size.heightPx,
          minWidth: POPUP_WIDTH_RANGE.minimum,
          minHeight: POPUP_HEIGHT_RANGE.minimum,
          maxWidth: POPUP_WIDTH_RANGE.maximum,
          maxHeight: POPUP_HEIGHT_RANGE.maximum,
          alwaysOnTop: true,
          center: true,
          resizable: true,
          visible: false,
        })
        .catch(() => {
          throw new CallPopupError('CALL_POPUP_CREATE_FAILED');
        });
      // The ready wait bounds this too, so a created event that never comes cannot hang the call.
      await Promise.race([created, ready.then(() => created)]);
    } finally {
      removeCreatedListener();
    }
  }

  private async startReadyWait(): Promise<ReadyWait> {
    let settled = false;
    let resolveReady!: () => void;
    let rejectReady!: (reason: unknown) => void;
    const promise = new Promise<void>((resolve, reject) => {
      resolveReady = resolve;
      rejectReady = reject;
    });
    promise.catch(() => undefined);
    const timers: { wait?: ReturnType<typeof setTimeout> } = {};
    const remove = await listen<unknown>(CALL_POPUP_READY_EVENT, (payload) => {
      if (payload !== CALL_POPUP_WINDOW_LABEL || settled) return;
      settled = true;
      clearTimeout(timers.wait);
      resolveReady();
    });
    timers.wait = setTimeout(() => {
      if (settled) return;
      settled = true;
      rejectReady(new CallPopupError('CALL_POPUP_READY_TIMEOUT'));
    }, READY_WAIT_MILLISECONDS);
    const removalTimer = setTimeout(remove, READY_LISTENER_LIFE_MILLISECONDS);
    return {
      promise,
      dispose: () => {
        settled = true;
        clearTimeout(timers.wait);
        clearTimeout(removalTimer);
        remove();
      },
    };
  }

  private async observeWindow(): Promise<void> {
    this.removeWindowListeners();
    const observation = ++this.observation;
    const current = () => observation === this.observation;
    const installed = await Promise.allSettled([
      listen<unknown>(WINDOW_DESTROYED_EVENT, (payload) => {
        if (current() && labelOf(payload) === CALL_POPUP_WINDOW_LABEL) this.cleanup();
      }),
      listen<unknown>(WINDOW_MOVED_EVENT, (payload) => {
        if (current() && labelOf(payload) === CALL_POPUP_WINDOW_LABEL) this.schedulePlacementSave();
      }),
      listen<unknown>(CALL_POPUP_CONTACT_SAVED_EVENT, (payload) => {
        if (current()) this.acceptSavedLocalContact(payload);
      }),
      listen<unknown>(CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT, (payload) => {
        if (current()) void this.acceptBusinessContactSaveRequest(payload);
      }),
    ]);
    const removers = installed.flatMap((result) => (result.status === 'fulfilled' ? [result.value] : []));
    const failure = installed.find((result) => result.status === 'rejected');
    if (failure || !current()) {
      removers.forEach((remove) => remove());
      if (failure) throw failure.reason;
      return;
    }
    [this.removeDestroyedListener, this.removeMoveListener, this.removeContactSavedListener, this.removeBusinessSaveListener] = removers as [
      Unlisten,
      Unlisten,
      Unlisten,
      Unlisten,
    ];
  }

  private removeWindowListeners(): void {
    this.removeDestroyedListener?.();
    this.removeMoveListener?.();
    this.removeContactSavedListener?.();
    this.removeBusinessSaveListener?.();
    this.removeDestroyedListener = null;
    this.removeMoveListener = null;
    this.removeContactSavedListener = null;
    this.removeBusinessSaveListener = null;
  }

  private scheduleClose(): void {
    this.clearCloseTimer();
    this.closeTimer = setTimeout(() => {
      this.closeTimer = null;
      void this.close().catch(() => undefined);
    }, TERMINAL_POPUP_DELAY_MILLISECONDS);
  }

  private schedulePlacementSave(): void {
    this.clearPlacementTimer();
    this.placementTimer = setTimeout(() => {
      this.placementTimer = null;
      void this.ports.placement.save(CALL_POPUP_WINDOW_LABEL).catch(() => undefined);
    }, PLACEMENT_SAVE_DELAY_MILLISECONDS);
  }

  private clearCloseTimer(): void {
    if (this.closeTimer !== null) clearTimeout(this.closeTimer);
    this.closeTimer = null;
  }

  private clearPlacementTimer(): void {
    if (this.placementTimer !== null) clearTimeout(this.placementTimer);
    this.placementTimer = null;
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
        throw new CallPopupError('CONTACT_DESTINATION_CHANGED');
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
      const errorCode = failureCode(error) === 'BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED' ? 'reauthorization_required' : 'save_failed';
      await emitTo(CALL_POPUP_WINDOW_LABEL, CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT, {
        requestId: request.requestId,
        status: 'error',
        errorCode,
      }).catch(() => undefined);
    }
  }

  // The user has dealt with a capture form by closing it; its call gets no further pop-up.
  private cleanup(): void {
    this.clearCloseTimer();
    this.clearPlacementTimer();
    this.observation += 1;
    this.removeWindowListeners();
    this.popupWindow = null;
    if (this.activeCallId !== null && this.contactStatesByCallId.get(this.activeCallId)?.status === 'unknown') {
      rememberBounded(this.suppressedCallIds, this.activeCallId);
    }
    this.activeCallId = null;
    this.activeMessage = null;
    this.activeLayout = null;
  }
}
