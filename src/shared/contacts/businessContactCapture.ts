import * as shellClient from '../shell/shellClient';
import { capturePreferenceSwitch, type CapturePreferenceSwitch, type ContactsShell } from './localContacts';

export type BusinessContactCaptureBridge = CapturePreferenceSwitch;

// The adapter to the business capture switch; in a plain browser an in-memory flag, off at first.
export function createBusinessContactCaptureBridge(shell: ContactsShell = shellClient): BusinessContactCaptureBridge {
  return capturePreferenceSwitch(shell, {
    get: 'get_unknown_caller_business_capture_preference',
    set: 'set_unknown_caller_business_capture_preference',
  });
}

export const businessContactCapturePreference: BusinessContactCaptureBridge = createBusinessContactCaptureBridge();
