import { z } from 'zod/mini';
import { maxUtf16Units } from '@rir-cti/connector-sdk/text';
import { CodedError } from '@rir-cti/contracts/failureCode';

// The pop-up layout as the web UI models it: the schema of the stored record (stricter than the
// device store on ids and general sources, looser on counts; lengths in UTF-16 units), the
// templates and general fields, and the pure operations that build and change a layout.

// Runs of a-z and 0-9 joined by single separators.
const STABLE_ID = /^[a-z0-9]+(?:[._-][a-z0-9]+)*$/u;
const BRAND_COLOR = /^#[0-9a-f]{6}$/u;

const boundedText = (maximum: number) => z.string().check(z.minLength(1), maxUtf16Units(maximum));

export const POPUP_WIDGET_PRESENTATIONS = [
  'note',
  'text',
  'link',
  'date',
  'phone',
  'email',
  'person',
  'status',
  'company',
  'generic',
  'activity-list',
] as const;
export const PopupWidgetPresentationSchema = z.enum(POPUP_WIDGET_PRESENTATIONS);
export type PopupWidgetPresentation = z.infer<typeof PopupWidgetPresentationSchema>;

export const PopupWidgetAreaSchema = z.enum(['compact', 'normal', 'fixed']);
export type PopupWidgetArea = z.infer<typeof PopupWidgetAreaSchema>;
// The areas a user can move fields into; "fixed" is the call header.
export type EditablePopupWidgetArea = Exclude<PopupWidgetArea, 'fixed'>;
export type PopupWidgetPlacement = 'before' | 'after';

export const PopupTemplateIdSchema = z.enum(['standard', 'compact', 'service']);
export type PopupTemplateId = z.infer<typeof PopupTemplateIdSchema>;

export const PopupDensitySchema = z.enum(['comfortable', 'compact']);
export type PopupDensity = z.infer<typeof PopupDensitySchema>;

const GeneralSourceSchema = z.strictObject({ kind: z.literal('general') });
const IntegrationSourceSchema = z.strictObject({
  kind: z.literal('integration'),
  integrationId: z.string().check(z.regex(STABLE_ID)),
  integrationName: boundedText(80),
  brandColor: z.optional(z.nullable(z.string().check(z.regex(BRAND_COLOR)))),
});
export const PopupWidgetSourceSchema = z.discriminatedUnion('kind', [GeneralSourceSchema, IntegrationSourceSchema]);
export type PopupWidgetSource = z.infer<typeof PopupWidgetSourceSchema>;

export const PopupWidgetSchema = z.strictObject({
  id: z.string().check(z.regex(STABLE_ID)),
  label: boundedText(80),
  description: boundedText(160),
  presentation: PopupWidgetPresentationSchema,
  source: PopupWidgetSourceSchema,
  area: z._default(PopupWidgetAreaSchema, 'normal'),
  enabled: z.boolean(),
  order: z.int().check(z.minimum(0)),
});
export type PopupWidget = z.output<typeof PopupWidgetSchema>;

export const POPUP_WIDTH_RANGE = { minimum: 300, maximum: 720 } as const;
export const POPUP_HEIGHT_RANGE = { minimum: 240, maximum: 840 } as const;

type DimensionRange = { readonly minimum: number; readonly maximum: number };

const withinRange = (range: DimensionRange) => z.int().check(z.minimum(range.minimum), z.maximum(range.maximum));
const widthPx = withinRange(POPUP_WIDTH_RANGE);
const heightPx = withinRange(POPUP_HEIGHT_RANGE);

export const PopupWindowDimensionsSchema = z.strictObject({ widthPx, heightPx });
export type PopupWindowDimensions = z.infer<typeof PopupWindowDimensionsSchema>;

export const PopupLayoutSchema = z.strictObject({
  templateId: PopupTemplateIdSchema,
  widthPx,
  heightPx,
  density: PopupDensitySchema,
  compactAreaEnabled: z._default(z.boolean(), false),
  widgets: z.array(PopupWidgetSchema),
});
export type PopupLayout = z.output<typeof PopupLayoutSchema>;

// The fields one connected business connector offers; ids are the connector's own field ids.
export type IntegrationWidgetDefinition = {
  readonly id: string;
  readonly label: string;
  readonly description: string;
  readonly presentation?: PopupWidgetPresentation;
  readonly popularity?: number;
  readonly defaultEnabled?: boolean;
  readonly catalogSection?: { readonly id: string; readonly label: string; readonly order: number };
};

export type IntegrationWidgetGroup = {
  readonly integrationId: string;
  readonly integrationName: string;
  readonly markDataUrl: string | null;
  readonly brandColor: string | null;
  readonly widgets: readonly IntegrationWidgetDefinition[];
};

export type GeneralPopupFieldId = 'phone-number' | 'call-status';

export type GeneralPopupField = {
  readonly id: GeneralPopupFieldId;
  readonly label: string;
  readonly description: string;
  readonly presentation: PopupWidgetPresentation;
};

export const generalPopupFields: readonly GeneralPopupField[] = [
  { id: 'phone-number', label: 'Telefonnummer', description: 'Nummer des eingehenden Anrufs', presentation: 'phone' },
  { id: 'call-status', label: 'Anrufstatus', description: 'Klingelt, verbunden oder beendet', presentation: 'status' },
];

export type PopupTemplate = {
  readonly id: PopupTemplateId;
  readonly name: string;
  readonly description: string;
  readonly widthPx: number;
  readonly heightPx: number;
  readonly density: PopupDensity;
  readonly enabledGeneralFields: readonly GeneralPopupFieldId[];
};

export const popupTemplates: readonly PopupTemplate[] = [
  {
    id: 'compact',
    name: 'Klein',
    description: 'Für wenige Informationen',
    widthPx: 340,
    heightPx: 300,
    density: 'compact',
    enabledGeneralFields: ['phone-number', 'call-status'],
  },
  {
    id: 'standard',
    name: 'Standard',
    description: 'Anruf und Kontaktkontext',
    widthPx: 400,
    heightPx: 430,
    density: 'comfortable',
    enabledGeneralFields: ['phone-number', 'call-status'],
  },
  {
    id: 'service',
    name: 'Groß',
    description: 'Mehr Raum für Informationen',
    widthPx: 440,
    heightPx: 560,
    density: 'comfortable',
    enabledGeneralFields: ['phone-number', 'call-status'],
  },
];

function templateFor(id: PopupTemplateId): PopupTemplate {
  const template = popupTemplates.find((candidate) => candidate.id === id);
  if (!template) throw new Error(`Unknown pop-up template ${id}`);
  return template;
}

const NORMAL_AREA_PRESENTATIONS: ReadonlySet<PopupWidgetPresentation> = new Set(['note', 'activity-list', 'link', 'generic']);

export function defaultAreaForPresentation(presentation: PopupWidgetPresentation): EditablePopupWidgetArea {
  return NORMAL_AREA_PRESENTATIONS.has(presentation) ? 'normal' : 'compact';
}

function compactAreaEnabled(widgets: readonly PopupWidget[]): boolean {
  return widgets.some((widget) => widget.enabled && widget.area === 'compact');
}

function withWidgets(layout: PopupLayout, widgets: PopupWidget[]): PopupLayout {
  return { ...layout, compactAreaEnabled: compactAreaEnabled(widgets), widgets };
}

function sortedByOrder(widgets: readonly PopupWidget[]): PopupWidget[] {
  // Array sorting is stable, so equal orders keep their list order.
  return [...widgets].sort((left, right) => left.order - right.order);
}

function renumbered(widgets: readonly PopupWidget[]): PopupWidget[] {
  return widgets.map((widget, order) => (widget.order === order ? widget : { ...widget, order }));
}

// The enabled flag of a connector field comes from the first group whose id prefixes it.
function catalogDefaultEnabled(widgetId: string, groups: readonly IntegrationWidgetGroup[]): boolean {
  const group = groups.find((candidate) => widgetId.startsWith(`${candidate.integrationId}.`));
  if (!group) return false;
  const field = group.widgets.find((candidate) => `${group.integrationId}.${candidate.id}` === widgetId);
  return field?.defaultEnabled ?? false;
}

function catalogWidgets(template: PopupTemplate, groups: readonly IntegrationWidgetGroup[]): PopupWidget[] {
  const widgets: PopupWidget[] = generalPopupFields.map((field) => ({
    id: field.id,
    label: field.label,
    description: field.description,
    presentation: field.presentation,
    source: { kind: 'general' },
    area: 'fixed',
    enabled: template.enabledGeneralFields.includes(field.id),
    order: 0,
  }));
  for (const group of groups) {
    for (const field of group.widgets) {
      const id = `${group.integrationId}.${field.id}`;
      const presentation = field.presentation ?? 'generic';
      widgets.push({
        id,
        label: field.label,
        description: field.description,
        presentation,
        source: {
          kind: 'integration',
          integrationId: group.integrationId,
          integrationName: group.integrationName,
          brandColor: group.brandColor ?? null,
        },
        area: defaultAreaForPresentation(presentation),
        enabled: catalogDefaultEnabled(id, groups),
        order: 0,
      });
    }
  }
  return renumbered(widgets);
}

export function layoutForTemplate(templateId: PopupTemplateId, groups: readonly IntegrationWidgetGroup[] = []): PopupLayout {
  const template = templateFor(templateId);
  const widgets = catalogWidgets(template, groups);
  return {
    templateId: template.id,
    widthPx: template.widthPx,
    heightPx: template.heightPx,
    density: template.density,
    compactAreaEnabled: compactAreaEnabled(widgets),
    widgets,
  };
}

export const defaultPopupLayout: PopupLayout = layoutForTemplate('standard');

export function parsePopupLayout(value: unknown): PopupLayout | null {
  const parsed = PopupLayoutSchema.safeParse(value);
  return parsed.success ? parsed.data : null;
}

function sameSource(left: PopupWidgetSource, right: PopupWidgetSource): boolean {
  if (left.kind === 'general' || right.kind === 'general') return left.kind === right.kind;
  return (
    left.integrationId === right.integrationId &&
    left.integrationName === right.integrationName &&
    (left.brandColor ?? null) === (right.brandColor ?? null)
  );
}

function sameWidget(left: PopupWidget, right: PopupWidget): boolean {
  return (
    left.id === right.id &&
    left.label === right.label &&
    left.description === right.description &&
    left.presentation === right.presentation &&
    left.area === right.area &&
    left.enabled === right.enabled &&
    left.order === right.order &&
    sameSource(left.source, right.source)
  );
}

// Compares the widgets as a set keyed by position in order, so a list that only changed its
// array order but not its orders or areas counts as unchanged.
function sameLayout(left: PopupLayout, right: PopupLayout): boolean {
  if (
    left.templateId !== right.templateId ||
    left.widthPx !== right.widthPx ||
    left.heightPx !== right.heightPx ||
    left.density !== right.density ||
    left.compactAreaEnabled !== right.compactAreaEnabled ||
    left.widgets.length !== right.widgets.length
  ) {
    return false;
  }
  const leftSorted = sortedByOrder(left.widgets);
  const rightSorted = sortedByOrder(right.widgets);
  return leftSorted.every((widget, index) => {
    const other = rightSorted[index];
    return other !== undefined && sameWidget(widget, other);
  });
}

// Always a new layout, also for an unknown id.
export function setPopupWidgetEnabled(layout: PopupLayout, widgetId: string, enabled: boolean): PopupLayout {
  return withWidgets(
    layout,
    layout.widgets.map((widget) => (widget.id === widgetId ? { ...widget, enabled } : widget)),
  );
}

export function togglePopupWidget(layout: PopupLayout, widgetId: string): PopupLayout {
  const widget = layout.widgets.find((candidate) => candidate.id === widgetId);
  return widget ? setPopupWidgetEnabled(layout, widgetId, !widget.enabled) : layout;
}

export function addPopupWidget(layout: PopupLayout, widgetId: string): PopupLayout {
  return movePopupWidget(setPopupWidgetEnabled(layout, widgetId, true), widgetId, 'normal');
}

// Disables the field and keeps its area and order, so adding it again finds it where it was.
export function removePopupWidget(layout: PopupLayout, widgetId: string): PopupLayout {
  const widget = layout.widgets.find((candidate) => candidate.id === widgetId);
  if (!widget || widget.area === 'fixed' || !widget.enabled) return layout;
  return setPopupWidgetEnabled(layout, widgetId, false);
}

function insertionIndex(
  rest: readonly PopupWidget[],
  targetArea: EditablePopupWidgetArea,
  targetWidgetId: string | undefined,
  placement: PopupWidgetPlacement,
): number {
  if (targetWidgetId !== undefined) {
    const target = rest.findIndex((widget) => widget.id === targetWidgetId && widget.enabled && widget.area === targetArea);
    if (target >= 0) return placement === 'before' ? target : target + 1;
  }
  const lastInArea = rest.findLastIndex((widget) => widget.enabled && widget.area === targetArea);
  if (lastInArea >= 0) return lastInArea + 1;
  if (targetArea === 'compact') {
    const firstNormal = rest.findIndex((widget) => widget.enabled && widget.area === 'normal');
    if (firstNormal >= 0) return firstNormal;
  }
  return rest.findLastIndex((widget) => widget.area === 'fixed') + 1;
}

export function movePopupWidget(
  layout: PopupLayout,
  widgetId: string,
  targetArea: EditablePopupWidgetArea,
  targetWidgetId?: string,
  placement: PopupWidgetPlacement = 'after',
): PopupLayout {
  const sorted = sortedByOrder(layout.widgets);
  const moved = sorted.find((widget) => widget.id === widgetId);
  if (!moved || moved.area === 'fixed' || !moved.enabled) return layout;
  const rest = sorted.filter((widget) => widget !== moved);
  const index = Math.min(Math.max(insertionIndex(rest, targetArea, targetWidgetId, placement), 0), rest.length);
  rest.splice(index, 0, moved.area === targetArea ? moved : { ...moved, area: targetArea });
  const next = withWidgets(layout, renumbered(rest));
  return sameLayout(layout, next) ? layout : next;
}

export function setPopupWidgetArea(layout: PopupLayout, widgetId: string, area: EditablePopupWidgetArea): PopupLayout {
  return movePopupWidget(layout, widgetId, area);
}

export function reorderPopupWidget(
  layout: PopupLayout,
  widgetId: string,
  targetWidgetId: string,
  placement: PopupWidgetPlacement = 'before',
): PopupLayout {
  if (widgetId === targetWidgetId) return layout;
  const target = layout.widgets.find((widget) => widget.id === targetWidgetId);
  if (!target || target.area === 'fixed') return layout;
  return movePopupWidget(layout, widgetId, target.area, targetWidgetId, placement);
}

function clampDimension(value: number | undefined, current: number, range: DimensionRange): number {
  if (value === undefined) return current;
  if (typeof value !== 'number' || !Number.isFinite(value)) return range.minimum;
  return Math.min(range.maximum, Math.max(range.minimum, Math.round(value)));
}

export function updatePopupDimensions(layout: PopupLayout, dimensions: { widthPx?: number; heightPx?: number }): PopupLayout {
  const width = clampDimension(dimensions.widthPx, layout.widthPx, POPUP_WIDTH_RANGE);
  const height = clampDimension(dimensions.heightPx, layout.heightPx, POPUP_HEIGHT_RANGE);
  if (width === layout.widthPx && height === layout.heightPx) return layout;
  return { ...layout, widthPx: width, heightPx: height };
}

// Fits a stored layout to the fields the connected connectors offer now: catalog texts and
// sources win, the user's enabled flags, orders and (for connector fields) areas stay; fields no
// connector offers any more are dropped. Throws when the result breaks the schema.
export function reconcilePopupLayoutCatalog(layout: PopupLayout, groups: readonly IntegrationWidgetGroup[]): PopupLayout {
  const stored = new Map<string, PopupWidget>();
  for (const widget of layout.widgets) if (!stored.has(widget.id)) stored.set(widget.id, widget);
  const merged = catalogWidgets(templateFor(layout.templateId), groups).map((widget) => {
    const kept = stored.get(widget.id);
    if (!kept) return widget;
    return { ...widget, enabled: kept.enabled, order: kept.order, area: widget.source.kind === 'general' ? widget.area : kept.area };
  });
  const widgets = renumbered(sortedByOrder(merged));
  const next: PopupLayout = {
    templateId: layout.templateId,
    widthPx: layout.widthPx,
    heightPx: layout.heightPx,
    density: layout.density,
    compactAreaEnabled: compactAreaEnabled(widgets),
    widgets,
  };
  if (!PopupLayoutSchema.safeParse(next).success) throw new CodedError('POPUP_LAYOUT_RECONCILIATION_FAILED');
  return sameLayout(layout, next) ? layout : next;
}
