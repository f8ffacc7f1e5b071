import { EdgeRuntimeUnavailableError } from '../../../shared/errors/edgeRuntimeUnavailable';
import { invoke, isInsideDesktopShell } from '../../../shared/shell/shellClient';

export type PhoneDefaultSettingsPort = {
  isAvailable(): boolean;
  open(): Promise<void>;
};

export const phoneDefaultSettings: PhoneDefaultSettingsPort = {
  isAvailable: isInsideDesktopShell,
  async open() {
    if (!isInsideDesktopShell()) throw new EdgeRuntimeUnavailableError();
    await invoke('open_phone_default_settings');
  },
};
