import { businessContactCapturePreference, type BusinessContactCaptureBridge } from './businessContactCapture';
import { sharedCallerResolution, type CallerResolutionPort } from './callerResolution';
import {
  checkedContactTargets,
  contactDestinationCommands,
  type BusinessContactTarget,
  type ContactDestinationCommands,
  type ContactDestinationPreference,
} from './contactDestination';
import { historyContactActions, type HistoryContactFlow } from './historyContactActions';
import { localContacts, type LocalContactsBridge } from './localContacts';

// The contact decisions the settings page and the pop-up share: the one capture switch the user
// sees (folding the local and the business switch) and the destination of new contacts.
export type ContactSettingsActions = {
  getCaptureEnabled(): Promise<boolean>;
  setCaptureEnabled(enabled: boolean): Promise<boolean>;
  getPreference(): Promise<ContactDestinationPreference>;
  setPreference(preference: ContactDestinationPreference): Promise<ContactDestinationPreference>;
  targets(): Promise<BusinessContactTarget[]>;
};

// With the call history's contact flow: every contact decision that needs several sources at once.
export type ContactActions = ContactSettingsActions & HistoryContactFlow;

export type ContactActionsPorts = {
  localContacts: Pick<LocalContactsBridge, 'getCapturePreference' | 'setCapturePreference'>;
  businessCapture: BusinessContactCaptureBridge;
  destination: ContactDestinationCommands;
  runtime: () => Pick<CallerResolutionPort, 'contactCreateTargets'>;
};

export function createContactActions(ports: ContactActionsPorts): ContactSettingsActions {
  return {
    async getCaptureEnabled() {
      const [local, business] = await Promise.all([ports.localContacts.getCapturePreference(), ports.businessCapture.get()]);
      return local.enabled || business.enabled;
    },
    // The web UI only ever switches the local switch off; turning capture on means the business
    // switch, which the native side settles against the local one.
    async setCaptureEnabled(enabled) {
      if (!enabled) await ports.localContacts.setCapturePreference(false);
      const reply = await ports.businessCapture.set(enabled);
      return reply.enabled;
    },
    getPreference: () => ports.destination.get(),
    setPreference: (preference) => ports.destination.set(preference),
    async targets() {
      return checkedContactTargets(await ports.runtime().contactCreateTargets());
    },
  };
}

export const contactActions: ContactActions = {
  ...createContactActions({
    localContacts,
    businessCapture: businessContactCapturePreference,
    destination: contactDestinationCommands,
    runtime: sharedCallerResolution,
  }),
  ...historyContactActions,
};
