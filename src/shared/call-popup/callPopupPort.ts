import type { RelayDeliveryMessage } from '@rir-cti/contracts/relay';
import { CallPopupPresenter } from './callPopupPresenter';

// What call delivery needs of the pop-up: `publish` settles when the pop-up work for a message is
// done (or skipped by the presenter's own rules), `close` closes an open pop-up and may fail.
export type CallPopupPort = {
  publish(message: RelayDeliveryMessage): Promise<void>;
  close(): Promise<void>;
};

// Each delivery run gets a presenter of its own, so its per-call memory starts empty.
export const createCallPopupPresenter = (): CallPopupPort => new CallPopupPresenter();
