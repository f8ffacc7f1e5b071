import { cutToUtf16Units } from '@rir-cti/connector-sdk/text';
import { remotePartyPhoneNumber, type RelayDeliveryMessage } from '@rir-cti/contracts/relay';
import {
  POPUP_WIDGET_PRESENTATIONS,
  reconcilePopupLayoutCatalog,
  type IntegrationWidgetGroup,
  type PopupLayout,
  type PopupWidgetPresentation,
} from '@rir-cti/popup-sdk/layout';
import { fitPopupWidgetValue, type PopupWidgetValues } from '@rir-cti/popup-sdk/values';
import type {
  BusinessConnectorSnapshotView,
  BusinessWidgetProjectionView,
  CallerLookupProjectionView,
  CallerResolutionPort,
  WidgetSelection,
} from '../contacts/callerResolution';
import type { LocalContactsBridge } from '../contacts/localContacts';
import { MAXIMUM_DISPLAY_NAME_UNITS, type CallPopupCandidate } from './callPopupContract';

// Who is calling, decided once per call from the connected business systems and the local book;
// it knows nothing of windows, so it is the same whichever window shows the answer.

export type CallerLookupStatus = 'known' | 'multiple' | 'unknown' | 'ambiguous' | 'unavailable';

export type CallerLookupDecision = {
  status: CallerLookupStatus;
  layout: PopupLayout;
  values: PopupWidgetValues;
  displayName?: string;
  candidates?: [CallPopupCandidate, CallPopupCandidate];
};

export type CallerLookupPorts = {
  runtime: Pick<CallerResolutionPort, 'ensureSelectedWidgets' | 'resolveCaller'>;
  localContacts: Pick<LocalContactsBridge, 'lookup'>;
};

type ProviderAnswer = { providerKey: string; projection: CallerLookupProjectionView } | { providerKey: string; failed: true };

// What every pop-up of a call shows, whoever calls.
export function generalCallValues(message: RelayDeliveryMessage): PopupWidgetValues {
  return { 'phone-number': { value: remotePartyPhoneNumber(message.envelope.data) } };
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

async function localOnlyDecision(
  ports: CallerLookupPorts,
  phoneNumber: string,
  layout: PopupLayout,
  values: PopupWidgetValues,
  fallback: CallerLookupStatus,
): Promise<CallerLookupDecision> {
  try {
    const contact = await ports.localContacts.lookup(phoneNumber);
    if (contact === null) return { status: fallback, layout, values };
    const displayName = boundedDisplayName(contact.displayName);
    return { status: 'known', layout, values, ...(displayName === undefined ? {} : { displayName }) };
  } catch {
    return { status: 'unavailable', layout, values };
  }
}

// The decision for the caller of `message` under `layout`; the layout comes back reconciled with
// the connected connectors' fields.
export async function decideCaller(ports: CallerLookupPorts, message: RelayDeliveryMessage, layout: PopupLayout): Promise<CallerLookupDecision> {
  const phoneNumber = remotePartyPhoneNumber(message.envelope.data);
  const general = generalCallValues(message);
  let snapshots: readonly BusinessConnectorSnapshotView[];
  try {
    snapshots = await ports.runtime.ensureSelectedWidgets(layoutSelections(layout));
  } catch {
    return localOnlyDecision(ports, phoneNumber, layout, general, 'unavailable');
  }
  const connected = snapshots.filter((snapshot) => snapshot.connected);
  const reconciled = reconcilePopupLayoutCatalog(layout, connected.map(widgetGroupOf));

  const answers: ProviderAnswer[] = await Promise.all(
    connected.map((snapshot) =>
      ports.runtime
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
  const fallback: CallerLookupStatus = answers.some((answer) => statusOf(answer) === 'ambiguous')
    ? 'ambiguous'
    : answers.some((answer) => statusOf(answer) === 'failed')
      ? 'unavailable'
      : 'unknown';
  const local = await localOnlyDecision(ports, phoneNumber, reconciled, values, fallback);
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
