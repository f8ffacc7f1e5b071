import { CodedError } from '@rir-cti/contracts/failureCode';
import { EDGE_RUNTIME_UNAVAILABLE } from '../../../shared/errors/edgeRuntimeUnavailable';
import { invoke, isInsideDesktopShell } from '../../../shared/shell/shellClient';

export type PhoneDefaultSettingsPort = {
  isAvailable(): boolean;
  open(): Promise<void>;
};

export const phoneDefaultSettings: PhoneDefaultSettingsPort = {
  isAvailable: isInsideDesktopShell,
  async open() {
    if (!isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
    await invoke('open_phone_default_settings');
  },
};
