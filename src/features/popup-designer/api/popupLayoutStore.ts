import { PopupLayoutSchema, type IntegrationWidgetGroup, type PopupLayout, type PopupWidget } from '@rir-cti/popup-sdk/layout';
import { popupLayoutCommands, type PopupLayoutCommands } from '../../../shared/popup-layout/popupLayoutCommands';
import { isInsideDesktopShell } from '../../../shared/shell/shellClient';

export type StoredDeviceLayout = {
  // Null when none is stored (or it fails the schema).
  readonly layout: PopupLayout | null;
  // The designer's mark that the layout holds edits the cloud has not taken yet; null when none.
  readonly syncMark: string | null;
};

export type PopupLayoutStorePort = {
  isAvailable(): boolean;
  // Throws when the stored layout cannot be read.
  load(): Promise<StoredDeviceLayout>;
  // The groups tell which fields their connectors switch on by default; a save without a mark
  // removes the stored one.
  save(layout: PopupLayout, groups: readonly IntegrationWidgetGroup[], syncMark: string | null): Promise<void>;
};

// The catalog default of a connector field: the first group whose id prefixes it decides; null when
// no group knows the field.
function catalogDefaultEnabled(widgetId: string, groups: readonly IntegrationWidgetGroup[]): boolean | null {
  const group = groups.find((candidate) => widgetId.startsWith(`${candidate.integrationId}.`));
  const field = group?.widgets.find((candidate) => `${group.integrationId}.${candidate.id}` === widgetId);
  return field === undefined ? null : (field.defaultEnabled ?? false);
}

// The device file holds the selected fields, not the whole connector catalog. A field the user
// removed is kept as disabled when its connector would switch it on by default (or when no
// connector known now can tell), so reconciling never brings it back.
export function storedSelection(layout: PopupLayout, groups: readonly IntegrationWidgetGroup[]): PopupLayout {
  const kept = (widget: PopupWidget) => widget.source.kind === 'general' || widget.enabled || catalogDefaultEnabled(widget.id, groups) !== false;
  const widgets = [...layout.widgets]
    .filter(kept)
    .sort((left, right) => left.order - right.order)
    .map((widget, order) => ({ ...widget, order }));
  return PopupLayoutSchema.parse({ ...layout, widgets });
}

export function createPopupLayoutStore(
  commands: PopupLayoutCommands = popupLayoutCommands,
  insideShell: () => boolean = isInsideDesktopShell,
): PopupLayoutStorePort {
  return {
    isAvailable: insideShell,
    async load() {
      if (!insideShell()) return { layout: null, syncMark: null };
      return commands.loadWithSyncMark();
    },
    async save(layout, groups, syncMark) {
      if (!insideShell()) return;
      await commands.save(storedSelection(layout, groups), syncMark);
    },
  };
}

export const popupLayoutStore: PopupLayoutStorePort = createPopupLayoutStore();
