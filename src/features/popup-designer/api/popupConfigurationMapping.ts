import {
  BUSINESS_WIDGET_CAPABILITY,
  CALL_SIGNAL_CAPABILITY,
  MAXIMUM_DEFINITION_WIDGETS,
  PopupLayoutDefinitionSchema,
  type PopupLayoutDefinition,
  type PopupLogicalSize,
  type PopupWidgetDefinition,
  type PopupWidgetDefinitionPresentation,
} from '@rir-cti/contracts/popupConfiguration';
import {
  layoutForTemplate,
  PopupLayoutSchema,
  type IntegrationWidgetGroup,
  type PopupLayout,
  type PopupTemplateId,
  type PopupWidget,
} from '@rir-cti/popup-sdk/layout';

// The cloud definition is narrower than the local layout: ids, order, visibility and a coarse
// presentation, a logical size and the density. Labels and the field catalog come from each
// device's own connectors; pixel sizes stay on the device.

export class PopupDefinitionMappingError extends Error {
  constructor() {
    super('Popup layout cannot be mapped to a cloud definition');
    this.name = 'PopupDefinitionMappingError';
  }
}

const LOGICAL_SIZE_OF_TEMPLATE: Readonly<Record<PopupTemplateId, PopupLogicalSize>> = {
  compact: 'small',
  standard: 'standard',
  service: 'large',
};

const TEMPLATE_OF_LOGICAL_SIZE: Readonly<Record<PopupLogicalSize, PopupTemplateId>> = {
  small: 'compact',
  standard: 'standard',
  large: 'service',
};

const byOrder = <T extends { order: number }>(items: readonly T[]): T[] => [...items].sort((left, right) => left.order - right.order);

function definitionPresentation(widget: PopupWidget): PopupWidgetDefinitionPresentation {
  if (widget.area === 'normal') return widget.presentation === 'link' ? 'action' : 'context';
  return 'contact';
}

function checkedDefinition(candidate: unknown): PopupLayoutDefinition {
  const parsed = PopupLayoutDefinitionSchema.safeParse(candidate);
  if (!parsed.success) throw new PopupDefinitionMappingError();
  return parsed.data;
}

// The local layout as a cloud definition. With a previous definition (the baseline's) its entries
// keep what this device does not manage (capability, field and label keys), and fields of
// connectors this device does not have stay where they were. Throws when the result breaks the
// definition's schema, for example with more than 100 fields to carry.
export function toCloudPopupDefinition(layout: PopupLayout, previous?: PopupLayoutDefinition | null): PopupLayoutDefinition {
  const previousWidgets = previous ? byOrder(previous.widgets) : [];
  const previousById = new Map(previousWidgets.map((widget) => [widget.widgetId, widget]));
  const taken =
    layout.widgets.length <= MAXIMUM_DEFINITION_WIDGETS
      ? layout.widgets
      : layout.widgets.filter((widget) => widget.source.kind === 'general' || widget.enabled || previousById.has(widget.id));

  const local = byOrder(taken).map((widget): PopupWidgetDefinition => {
    const presentation = definitionPresentation(widget);
    const kept = previousById.get(widget.id);
    if (kept) return { ...kept, order: widget.order, visible: widget.enabled, presentation };
    return {
      widgetId: widget.id,
      capabilityId: widget.source.kind === 'general' ? CALL_SIGNAL_CAPABILITY : BUSINESS_WIDGET_CAPABILITY,
      order: widget.order,
      visible: widget.enabled,
      presentation,
    };
  });

  // The walk over the previous definition: fields unknown here keep their place; every other
  // place goes to the next local field not placed yet.
  const knownHere = new Set(layout.widgets.map((widget) => widget.id));
  const merged: PopupWidgetDefinition[] = [];
  let next = 0;
  for (const widget of previousWidgets) {
    if (!knownHere.has(widget.widgetId)) merged.push(widget);
    else if (next < local.length) merged.push(local[next++] as PopupWidgetDefinition);
  }
  merged.push(...local.slice(next));

  return checkedDefinition({
    schemaVersion: '1.0',
    logicalSize: LOGICAL_SIZE_OF_TEMPLATE[layout.templateId],
    density: layout.density,
    widgets: merged.map((widget, order) => ({ ...widget, order })),
  });
}

// The cloud definition on this device: the template's catalog of the connected connectors, with
// the definition's visibility, order and area where it names a field. Fields the catalog lacks stay
// in the baseline only. The size is the local one while the template stays the same.
export function fromCloudPopupDefinition(
  definition: PopupLayoutDefinition,
  groups: readonly IntegrationWidgetGroup[],
  localLayout: PopupLayout,
): PopupLayout {
  const checked = checkedDefinition(definition);
  const templateId = TEMPLATE_OF_LOGICAL_SIZE[checked.logicalSize];
  const catalog = layoutForTemplate(templateId, groups);
  const named = new Map(checked.widgets.map((widget) => [widget.widgetId, widget]));
  const widgets = byOrder(
    catalog.widgets.map((widget): PopupWidget => {
      const entry = named.get(widget.id);
      if (!entry) return widget;
      const area = widget.source.kind === 'general' ? 'fixed' : entry.presentation === 'contact' ? 'compact' : 'normal';
      return { ...widget, enabled: entry.visible, order: entry.order, area };
    }),
  ).map((widget, order) => ({ ...widget, order }));
  const sameTemplate = localLayout.templateId === templateId;
  const parsed = PopupLayoutSchema.safeParse({
    templateId,
    widthPx: sameTemplate ? localLayout.widthPx : catalog.widthPx,
    heightPx: sameTemplate ? localLayout.heightPx : catalog.heightPx,
    density: checked.density,
    compactAreaEnabled: widgets.some((widget) => widget.enabled && widget.area === 'compact'),
    widgets,
  });
  if (!parsed.success) throw new PopupDefinitionMappingError();
  return parsed.data;
}

// Two definitions with the same fingerprint are equal, so a cloud write that would change nothing
// is skipped.
export function cloudPopupDefinitionFingerprint(definition: PopupLayoutDefinition): string {
  return JSON.stringify(checkedDefinition(definition));
}
