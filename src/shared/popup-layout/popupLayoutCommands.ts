import { parsePopupLayout, PopupLayoutSchema, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import { EdgeRuntimeUnavailableError } from '../errors/edgeRuntimeUnavailable';
import * as shellClient from '../shell/shellClient';

export type PopupLayoutCommands = {
  // The stored layout with its defaults filled in, or null when none is stored or it does not
  // pass the web UI's schema.
  load(): Promise<PopupLayout | null>;
  save(layout: PopupLayout): Promise<void>;
};

export class PopupLayoutCommandError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'PopupLayoutCommandError';
    this.code = code;
  }
}

export type PopupLayoutShell = Pick<typeof shellClient, 'invoke' | 'isInsideDesktopShell'>;

// The device's one pop-up layout, kept by the native side for the main window.
export function createPopupLayoutCommands(shell: PopupLayoutShell = shellClient): PopupLayoutCommands {
  const requireShell = () => {
    if (!shell.isInsideDesktopShell()) throw new EdgeRuntimeUnavailableError();
  };
  return {
    async load() {
      requireShell();
      const reply = await shell.invoke('load_popup_layout');
      return reply === null ? null : parsePopupLayout(reply);
    },
    async save(layout) {
      requireShell();
      const parsed = PopupLayoutSchema.safeParse(layout);
      if (!parsed.success) throw new PopupLayoutCommandError('POPUP_LAYOUT_INVALID');
      await shell.invoke('save_popup_layout', { layout: parsed.data });
    },
  };
}

export const popupLayoutCommands: PopupLayoutCommands = createPopupLayoutCommands();
