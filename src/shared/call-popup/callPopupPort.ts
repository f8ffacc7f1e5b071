import type { RelayDeliveryMessage } from '@rir-cti/contracts/relay';

// What call delivery needs of the pop-up: `publish` settles when the pop-up work for a message is
// done (or skipped by the presenter's own rules), `close` closes an open pop-up and may fail.
export type CallPopupPort = {
  publish(message: RelayDeliveryMessage): Promise<void>;
  close(): Promise<void>;
};

// Until the presenter exists every message counts as shown, so journal and acknowledgement still run.
export const withoutCallPopup: CallPopupPort = {
  publish: () => Promise.resolve(),
  close: () => Promise.resolve(),
};

// The pop-up subsystem fills this with its presenter; each delivery run gets a fresh one.
export const createCallPopupPresenter: () => CallPopupPort = () => withoutCallPopup;
