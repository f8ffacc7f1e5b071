import {
  movePopupWidget,
  type EditablePopupWidgetArea,
  type IntegrationWidgetDefinition,
  type IntegrationWidgetGroup,
  type PopupLayout,
  type PopupWidget,
  type PopupWidgetPlacement,
} from '@rir-cti/popup-sdk/layout';

// What the content editor shows of a layout and its connectors' catalogs, and how pointer and
// keyboard turn into moves. Pure: every move is computed with the layout model.

export const DRAG_THRESHOLD_PX = 5;
export const FREQUENT_FIELD_COUNT = 8;
export const OTHER_SECTION = { id: 'other', label: 'Weitere Felder', order: 1000 } as const;

export type CatalogSection = { readonly id: string; readonly label: string; readonly order: number };
export type DropIntent = { readonly area: EditablePopupWidgetArea; readonly targetWidgetId?: string; readonly placement: PopupWidgetPlacement };

const collator = new Intl.Collator('de');
const germanLower = (text: string) => text.toLocaleLowerCase('de');
const byOrder = (widgets: readonly PopupWidget[]) => [...widgets].sort((left, right) => left.order - right.order);

export type EditorLists = {
  readonly fixed: readonly PopupWidget[];
  readonly compact: readonly PopupWidget[];
  readonly normal: readonly PopupWidget[];
  // Connector fields that are not shown: the libraries offer them.
  readonly available: readonly PopupWidget[];
};

export function editorLists(layout: PopupLayout): EditorLists {
  const sorted = byOrder(layout.widgets);
  return {
    fixed: sorted.filter((widget) => widget.area === 'fixed'),
    compact: sorted.filter((widget) => widget.enabled && widget.area === 'compact'),
    normal: sorted.filter((widget) => widget.enabled && widget.area === 'normal'),
    available: sorted.filter((widget) => !widget.enabled && widget.source.kind === 'integration'),
  };
}

// Field definitions by widget id (the group's id, ".", the field's id) across all groups.
export function fieldDefinitions(groups: readonly IntegrationWidgetGroup[]): Map<string, IntegrationWidgetDefinition> {
  const definitions = new Map<string, IntegrationWidgetDefinition>();
  for (const group of groups) for (const field of group.widgets) definitions.set(`${group.integrationId}.${field.id}`, field);
  return definitions;
}

const popularityOf = (definitions: ReadonlyMap<string, IntegrationWidgetDefinition>, widgetId: string) => definitions.get(widgetId)?.popularity ?? 0;

// Most popular first, then by label in German collation.
export function byPopularity(definitions: ReadonlyMap<string, IntegrationWidgetDefinition>) {
  return (left: PopupWidget, right: PopupWidget) =>
    popularityOf(definitions, right.id) - popularityOf(definitions, left.id) || collator.compare(left.label, right.label);
}

// The eight most popular fields across all connectors; a popularity of 0 is never frequent.
export function frequentFieldIds(groups: readonly IntegrationWidgetGroup[]): Set<string> {
  const candidates = groups.flatMap((group) =>
    group.widgets
      .filter((field) => (field.popularity ?? 0) > 0)
      .map((field) => ({ id: `${group.integrationId}.${field.id}`, popularity: field.popularity ?? 0, label: field.label })),
  );
  candidates.sort((left, right) => right.popularity - left.popularity || collator.compare(left.label, right.label));
  return new Set(candidates.slice(0, FREQUENT_FIELD_COUNT).map((candidate) => candidate.id));
}

export function catalogSectionOf(definition: IntegrationWidgetDefinition | undefined): CatalogSection {
  return definition?.catalogSection ?? OTHER_SECTION;
}

const belongsTo = (group: IntegrationWidgetGroup) => (widget: PopupWidget) =>
  widget.source.kind === 'integration' && widget.source.integrationId === group.integrationId && widget.id.startsWith(`${group.integrationId}.`);

export type LibrarySection = CatalogSection & { readonly widgets: readonly PopupWidget[] };
export type LibraryContent =
  | { readonly kind: 'search'; readonly results: readonly PopupWidget[] }
  | { readonly kind: 'browse'; readonly frequent: readonly PopupWidget[]; readonly sections: readonly LibrarySection[] };

export function normalizedQuery(text: string): string {
  return germanLower(text.trim());
}

// What one connector's library offers for a search text (empty: browse by frequency and section).
export function libraryContent(group: IntegrationWidgetGroup, layout: PopupLayout, groups: readonly IntegrationWidgetGroup[], searchText: string): LibraryContent {
  const definitions = fieldDefinitions(groups);
  const sort = byPopularity(definitions);
  const available = editorLists(layout).available.filter(belongsTo(group));
  const query = normalizedQuery(searchText);
  if (query !== '') {
    const fieldIdOf = (widget: PopupWidget) => widget.id.slice(group.integrationId.length + 1);
    const results = available.filter((widget) => germanLower(`${widget.label} ${widget.description} ${fieldIdOf(widget)}`).includes(query));
    return { kind: 'search', results: results.sort(sort) };
  }
  const frequent = frequentFieldIds(groups);
  const sections = new Map<string, { section: CatalogSection; widgets: PopupWidget[] }>();
  for (const widget of available) {
    if (frequent.has(widget.id)) continue;
    const section = catalogSectionOf(definitions.get(widget.id));
    const entry = sections.get(section.id) ?? { section, widgets: [] };
    entry.widgets.push(widget);
    sections.set(section.id, entry);
  }
  return {
    kind: 'browse',
    frequent: available.filter((widget) => frequent.has(widget.id)).sort(sort),
    sections: [...sections.values()]
      .map(({ section, widgets }) => ({ ...section, widgets: widgets.sort(sort) }))
      .sort((left, right) => left.order - right.order || collator.compare(left.label, right.label)),
  };
}

export function pastDragThreshold(start: { x: number; y: number }, point: { x: number; y: number }): boolean {
  return Math.hypot(point.x - start.x, point.y - start.y) >= DRAG_THRESHOLD_PX;
}

// What lies under the pointer, as the editor's markup tells it.
export type PointTarget = {
  readonly area: EditablePopupWidgetArea | null;
  readonly card: { readonly widgetId: string; readonly top: number; readonly height: number } | null;
};

export function dropIntentAt(target: PointTarget, pointY: number, draggedWidgetId: string): DropIntent | null {
  if (target.area === null) return null;
  if (target.card === null) return { area: target.area, placement: 'after' };
  if (target.card.widgetId === draggedWidgetId) return null;
  return {
    area: target.area,
    targetWidgetId: target.card.widgetId,
    placement: pointY < target.card.top + target.card.height / 2 ? 'before' : 'after',
  };
}

export function applyDrop(layout: PopupLayout, widgetId: string, intent: DropIntent): PopupLayout {
  return movePopupWidget(layout, widgetId, intent.area, intent.targetWidgetId, intent.placement);
}

// The arrow keys on a field's grip; null when the key is not one of them or the move changes nothing.
export function keyboardMove(layout: PopupLayout, widgetId: string, key: string): PopupLayout | null {
  const widget = layout.widgets.find((candidate) => candidate.id === widgetId);
  if (!widget || widget.area === 'fixed' || !widget.enabled) return null;
  let next: PopupLayout = layout;
  if (key === 'ArrowLeft' && widget.area === 'normal') next = movePopupWidget(layout, widgetId, 'compact');
  else if (key === 'ArrowRight' && widget.area === 'compact') next = movePopupWidget(layout, widgetId, 'normal');
  else if (key === 'ArrowUp' || key === 'ArrowDown') {
    const lists = editorLists(layout);
    const area = widget.area === 'compact' ? lists.compact : lists.normal;
    const index = area.findIndex((candidate) => candidate.id === widgetId);
    const neighbour = key === 'ArrowUp' ? area[index - 1] : area[index + 1];
    if (neighbour) next = movePopupWidget(layout, widgetId, widget.area, neighbour.id, key === 'ArrowUp' ? 'before' : 'after');
  }
  return next === layout ? null : next;
}
