export type RelayConnectionStatus = 'connecting' | 'connected' | 'disconnected' | 'reauthorization_required';
export type RelayStatusListener = (event: { status: RelayConnectionStatus }) => void;

export type CallDeliveryStart = { relayBaseUrl: string; accessToken: string };

// One run of the incoming-call road: `start` first stops itself, `stop` also closes an open call pop-up.
export type CallDeliveryRuntime = {
  start(options: CallDeliveryStart): Promise<void>;
  stop(): Promise<void>;
};

export type CallDeliveryRuntimeFactory = (statusListener: RelayStatusListener) => CallDeliveryRuntime;

export class CallDeliveryUnavailableError extends Error {
  readonly code = 'CALL_DELIVERY_UNAVAILABLE';
  constructor() {
    super('Call delivery is not available in this build');
    this.name = 'CallDeliveryUnavailableError';
  }
}

// Filled in by the call-delivery subsystem (runtime over its bridge, pop-up presenter and journal bridge).
export const createCallDeliveryRuntime: CallDeliveryRuntimeFactory = () => ({
  start: () => Promise.reject(new CallDeliveryUnavailableError()),
  stop: () => Promise.resolve(),
});
