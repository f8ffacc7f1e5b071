import * as shellClient from '../shell/shellClient';
import { CapturePreferenceProjectionSchema, checked, type CapturePreferenceProjection, type ContactsShell } from './localContacts';

export type BusinessContactCaptureBridge = {
  get(): Promise<CapturePreferenceProjection>;
  set(enabled: boolean): Promise<CapturePreferenceProjection>;
};

// The adapter to the business capture switch; in a plain browser an in-memory flag, off at first.
export function createBusinessContactCaptureBridge(shell: ContactsShell = shellClient): BusinessContactCaptureBridge {
  let previewEnabled = false;
  return {
    async get() {
      if (!shell.isInsideDesktopShell()) return { specVersion: '1.0', enabled: previewEnabled };
      const reply = await shell.invoke('get_unknown_caller_business_capture_preference');
      return checked(CapturePreferenceProjectionSchema, reply, 'UNKNOWN_CALLER_PREFERENCE_REPLY_INVALID');
    },
    async set(enabled) {
      if (!shell.isInsideDesktopShell()) {
        previewEnabled = enabled;
        return { specVersion: '1.0', enabled };
      }
      const reply = await shell.invoke('set_unknown_caller_business_capture_preference', { enabled });
      return checked(CapturePreferenceProjectionSchema, reply, 'UNKNOWN_CALLER_PREFERENCE_REPLY_INVALID');
    },
  };
}

export const businessContactCapturePreference: BusinessContactCaptureBridge = createBusinessContactCaptureBridge();
