import { z } from 'zod/mini';
import { CodedError } from '@rir-cti/contracts/failureCode';
import { POPUP_HEIGHT_RANGE, POPUP_WIDTH_RANGE } from '@rir-cti/popup-sdk/layout';
import { EDGE_RUNTIME_UNAVAILABLE } from '../errors/edgeRuntimeUnavailable';
import { connectorCatalog, type ConnectorCatalogPort } from '../provider-connections/connectorCatalog';
import * as shellClient from '../shell/shellClient';

// Where the detached pop-up windows open: the native side remembers the last position and keeps
// it on the screens; without one it places a call window above the telephony provider's own call
// window as the provider catalog describes it.

export type PlacedWindowLabel = 'call-popup' | 'popup-preview';

// Both windows keep to the sizes a layout may have, whoever resizes them.
export const POPUP_WINDOW_SIZE_LIMITS = {
  minWidth: POPUP_WIDTH_RANGE.minimum,
  minHeight: POPUP_HEIGHT_RANGE.minimum,
  maxWidth: POPUP_WIDTH_RANGE.maximum,
  maxHeight: POPUP_HEIGHT_RANGE.maximum,
} as const;

const bounded = (minimum: number, maximum: number) => z.int().check(z.minimum(minimum), z.maximum(maximum));

export const NativePopupDefaultPlacementSchema = z.strictObject({
  strategy: z.literal('above_provider_window'),
  referenceWindow: z.strictObject({
    widthPx: bounded(160, 960),
    heightPx: bounded(80, 720),
    rightInsetPx: bounded(0, 240),
    bottomInsetPx: bounded(0, 240),
    gapPx: bounded(0, 80),
  }),
});
export type PopupDefaultPlacement = z.infer<typeof NativePopupDefaultPlacementSchema>;

export type DesktopCallSurface = {
  readonly defaultPlacement: PopupDefaultPlacement['strategy'];
  readonly referenceWindow: PopupDefaultPlacement['referenceWindow'];
};

// The provider catalog's call surfaces, for a catalog whose entries do not carry them yet.
export const BUILT_IN_DESKTOP_CALL_SURFACES: Readonly<Record<string, DesktopCallSurface>> = {
  'webex-calling': {
    defaultPlacement: 'above_provider_window',
    referenceWindow: { widthPx: 360, heightPx: 224, rightInsetPx: 16, bottomInsetPx: 16, gapPx: 12 },
  },
};

// The call surface of a catalog entry, or null; throws when the catalog cannot be read.
export type DesktopCallSurfaceReader = (providerKey: string) => unknown;

export function catalogDesktopCallSurface(providerKey: string, catalog: ConnectorCatalogPort = connectorCatalog): unknown {
  const entry = catalog.entries().find((candidate) => candidate.id === providerKey);
  if (!entry) return null;
  if ('desktopCallSurface' in entry) return Reflect.get(entry, 'desktopCallSurface') ?? null;
  return BUILT_IN_DESKTOP_CALL_SURFACES[providerKey] ?? null;
}

// The default placement for the telephony provider of a call, or null. A surface out of bounds
// throws, as does a catalog that cannot be read.
export function popupDefaultPlacementForProvider(
  providerKey: string,
  readSurface: DesktopCallSurfaceReader = catalogDesktopCallSurface,
): PopupDefaultPlacement | null {
  const surface = readSurface(providerKey);
  if (surface === null || surface === undefined) return null;
  if (typeof surface !== 'object') throw new CodedError('POPUP_DEFAULT_PLACEMENT_INVALID');
  const parsed = NativePopupDefaultPlacementSchema.safeParse({
    strategy: Reflect.get(surface, 'defaultPlacement'),
    referenceWindow: Reflect.get(surface, 'referenceWindow'),
  });
  if (!parsed.success) throw new CodedError('POPUP_DEFAULT_PLACEMENT_INVALID');
  return parsed.data;
}

export type PopupWindowPlacementCommands = {
  save(windowLabel: PlacedWindowLabel): Promise<void>;
  // True when the window was moved, false when nothing applied.
  restore(windowLabel: PlacedWindowLabel, defaultPlacement?: PopupDefaultPlacement | null): Promise<boolean>;
};

export type PlacementShell = Pick<typeof shellClient, 'invoke' | 'isInsideDesktopShell'>;

export function createPopupWindowPlacementCommands(shell: PlacementShell = shellClient): PopupWindowPlacementCommands {
  const requireShell = () => {
    if (!shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
  };
  return {
    async save(windowLabel) {
      requireShell();
      await shell.invoke('save_popup_window_placement', { windowLabel });
    },
    async restore(windowLabel, defaultPlacement) {
      requireShell();
      const moved = await shell.invoke('restore_popup_window_placement', {
        windowLabel,
        ...(defaultPlacement ? { defaultPlacement } : {}),
      });
      return moved === true;
    },
  };
}

export const popupWindowPlacement: PopupWindowPlacementCommands = createPopupWindowPlacementCommands();
