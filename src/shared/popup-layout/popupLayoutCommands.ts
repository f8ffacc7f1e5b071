import { CodedError } from '@rir-cti/contracts/failureCode';
import { parsePopupLayout, PopupLayoutSchema, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import { z } from 'zod/mini';
import { EDGE_RUNTIME_UNAVAILABLE } from '../errors/edgeRuntimeUnavailable';
import * as shellClient from '../shell/shellClient';

export type PopupLayoutCommands = {
  // The stored layout with its defaults filled in, or null when none is stored or it does not
  // pass the web UI's schema.
  load(): Promise<PopupLayout | null>;
  // The same, with the designer's mark kept beside it (null when there is none).
  loadWithSyncMark(): Promise<{ layout: PopupLayout | null; syncMark: string | null }>;
  // A save without a mark removes the stored one.
  save(layout: PopupLayout, syncMark?: string | null): Promise<void>;
};

const SyncMarkedReplySchema = z.strictObject({ layout: z.unknown(), syncMark: z.nullable(z.string()) });

export type PopupLayoutShell = Pick<typeof shellClient, 'invoke' | 'isInsideDesktopShell'>;

// The device's one pop-up layout, kept by the native side for the main window.
export function createPopupLayoutCommands(shell: PopupLayoutShell = shellClient): PopupLayoutCommands {
  const requireShell = () => {
    if (!shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
  };
  return {
    async load() {
      requireShell();
      const reply = await shell.invoke('load_popup_layout');
      return reply === null ? null : parsePopupLayout(reply);
    },
    async loadWithSyncMark() {
      requireShell();
      const reply = SyncMarkedReplySchema.parse(await shell.invoke('load_popup_layout', { withSyncMark: true }));
      return { layout: reply.layout === null ? null : parsePopupLayout(reply.layout), syncMark: reply.syncMark };
    },
    async save(layout, syncMark = null) {
      requireShell();
      const parsed = PopupLayoutSchema.safeParse(layout);
      if (!parsed.success) throw new CodedError('POPUP_LAYOUT_INVALID');
      await shell.invoke('save_popup_layout', syncMark === null ? { layout: parsed.data } : { layout: parsed.data, syncMark });
    },
  };
}

export const popupLayoutCommands: PopupLayoutCommands = createPopupLayoutCommands();
