import { z } from 'zod/mini';
import { CodedError } from '@rir-cti/contracts/failureCode';
import { RelayDeliveryAckSchema } from '@rir-cti/contracts/relay';
import { EDGE_RUNTIME_UNAVAILABLE } from '../errors/edgeRuntimeUnavailable';
import * as shellClient from '../shell/shellClient';

export const RELAY_MESSAGE_EVENT = 'rir://relay/message';
export const RELAY_STATUS_EVENT = 'rir://relay/status';
export const RELAY_AVAILABILITY_EVENT = 'rir://relay/availability';

export type RelayConnectionStatus = 'connecting' | 'connected' | 'disconnected' | 'reauthorization_required';
export type RelayStatusEvent = { status: RelayConnectionStatus };

const RelayStatusEventSchema = z.strictObject({
  status: z.enum(['connecting', 'connected', 'disconnected', 'reauthorization_required']),
});

const CallDeliveryAvailabilitySchema = z.strictObject({ available: z.boolean() });

export type CallDeliveryStart = { relayBaseUrl: string; accessToken: string };

export type CallDeliveryShell = Pick<typeof shellClient, 'invoke' | 'listen' | 'isInsideDesktopShell'>;

// There is one native delivery per process, shared by every bridge. Its start and stop commands
// leave in the order they were asked for, each after the previous one was answered, and a bridge
// that no longer owns the delivery can neither stop it nor acknowledge through it: a late stop of
// an old run must not end the run that replaced it.
export class NativeDeliveryControl {
  private owner: object | null = null;
  private queue: Promise<unknown> = Promise.resolve();

  private serialise<T>(task: () => Promise<T>): Promise<T> {
    const next = this.queue.then(task, task);
    this.queue = next.catch(() => undefined);
    return next;
  }

  start(owner: object, run: () => Promise<unknown>): Promise<unknown> {
    this.owner = owner;
    return this.serialise(run).catch((reason: unknown) => {
      // A refused start leaves the previous task running; its owner may still stop it.
      if (this.owner === owner) this.owner = null;
      throw reason;
    });
  }

  stop(owner: object, run: () => Promise<unknown>): Promise<unknown> {
    if (this.owner !== null && this.owner !== owner) return Promise.resolve(null);
    this.owner = null;
    return this.serialise(run);
  }

  owns(owner: object): boolean {
    return this.owner === owner;
  }
}

export const nativeDeliveryControl = new NativeDeliveryControl();

export const RELAY_NOT_RUNNING = 'RELAY_NOT_RUNNING';

// The adapter from one delivery run to the native relay task and its two events.
export class CallDeliveryBridge {
  private readonly shell: CallDeliveryShell;
  private readonly control: NativeDeliveryControl;

  constructor(shell: CallDeliveryShell = shellClient, control: NativeDeliveryControl = nativeDeliveryControl) {
    this.shell = shell;
    this.control = control;
  }

  private requireShell(): void {
    if (!this.shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
  }

  async start(input: CallDeliveryStart): Promise<null> {
    this.requireShell();
    const { relayBaseUrl, accessToken } = input;
    await this.control.start(this, () => this.shell.invoke('start_call_delivery', { relayBaseUrl, accessToken }));
    return null;
  }

  async stop(): Promise<void> {
    if (!this.shell.isInsideDesktopShell()) return;
    await this.control.stop(this, () => this.shell.invoke('stop_call_delivery'));
  }

  async acknowledge(eventId: string): Promise<void> {
    this.requireShell();
    const acknowledgement = RelayDeliveryAckSchema.parse({ specVersion: '1.0', type: 'delivery.ack', eventId });
    if (!this.control.owns(this)) throw new Error(RELAY_NOT_RUNNING);
    // Key order is the wire format: specVersion, type, eventId, no white space.
    const serializedAcknowledgement = JSON.stringify({
      specVersion: acknowledgement.specVersion,
      type: acknowledgement.type,
      eventId: acknowledgement.eventId,
    });
    await this.shell.invoke('ack_call_delivery', { serializedAcknowledgement });
  }

  async subscribeToMessages(listener: (text: string) => void): Promise<() => void> {
    this.requireShell();
    return await this.shell.listen<unknown>(RELAY_MESSAGE_EVENT, (payload) => {
      if (typeof payload === 'string') listener(payload);
    });
  }

  async subscribeToStatus(listener: (event: RelayStatusEvent) => void): Promise<() => void> {
    this.requireShell();
    return await this.shell.listen<unknown>(RELAY_STATUS_EVENT, (payload) => {
      const parsed = RelayStatusEventSchema.safeParse(payload);
      if (parsed.success) listener({ status: parsed.data.status });
    });
  }
}

// Whether a call can reach the program now, as the native side decides it: false while delivery runs
// and has had no connection for longer than its grace (an ordinary reconnect shows nothing).
export type CallDeliveryAvailabilityPort = {
  available(): Promise<boolean>;
  // The listener hears each change; answers the function that ends the subscription.
  subscribe(listener: (available: boolean) => void): Promise<() => void>;
};

export function callDeliveryAvailability(shell: CallDeliveryShell = shellClient): CallDeliveryAvailabilityPort {
  return {
    async available() {
      if (!shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
      const parsed = CallDeliveryAvailabilitySchema.safeParse(await shell.invoke('get_call_delivery_availability'));
      if (!parsed.success) throw new Error('RELAY_STATE_UNAVAILABLE');
      return parsed.data.available;
    },
    async subscribe(listener) {
      if (!shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
      return await shell.listen<unknown>(RELAY_AVAILABILITY_EVENT, (payload) => {
        const parsed = CallDeliveryAvailabilitySchema.safeParse(payload);
        if (parsed.success) listener(parsed.data.available);
      });
    },
  };
}
