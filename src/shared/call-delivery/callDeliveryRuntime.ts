import {
  localPartyPhoneNumber,
  parseOccurredAt,
  RelayDeliveryMessageSchema,
  remotePartyPhoneNumber,
  type RelayDeliveryMessage,
} from '@rir-cti/contracts/relay';
import { createCallJournalBridge, CallJournalWriteSchema, type CallJournalWrite } from '../call-journal/callJournalBridge';
import { createCallPopupPresenter, type CallPopupPort } from '../call-popup/callPopupPort';
import { CallDeliveryBridge, type CallDeliveryStart, type RelayStatusEvent } from './callDeliveryBridge';

export type { CallDeliveryStart, RelayConnectionStatus } from './callDeliveryBridge';

export type RelayStatusListener = (event: RelayStatusEvent) => void;

export type CallJournalPort = { upsert(record: CallJournalWrite): Promise<void> };

export type CallDeliveryBridgePort = Pick<CallDeliveryBridge, 'start' | 'stop' | 'acknowledge' | 'subscribeToMessages' | 'subscribeToStatus'>;

// One run of the incoming-call road as the frame sees it.
export type CallDeliveryRun = {
  start(options: CallDeliveryStart): Promise<void>;
  stop(): Promise<void>;
};

export type CallDeliveryRuntimeFactory = (statusListener: RelayStatusListener) => CallDeliveryRun;

export const ACKNOWLEDGED_EVENT_MEMORY = 2_000;
// A "ringing" signal older than this when it arrives (the relay delivering it again after an outage)
// is a call long answered or over: it is journalled and acknowledged, but rings no pop-up.
export const STALE_RINGING_MILLISECONDS = 60_000;
// Calls whose latest signal is remembered, to tell a late "ringing" from a current one.
export const CALL_SEQUENCE_MEMORY = 2_000;

export type CallDeliveryClock = () => number;

// Raised inside a handling whose run was stopped meanwhile; the handling then ends without effects.
class RunEnded extends Error {}

// Receives relay messages of one session, drops invalid and repeated ones, hands each to the pop-up,
// journals ended and failed calls, and acknowledges a message only after all of that succeeded.
// An unacknowledged message comes again from the relay: that is the only retry. Every `stop` (and the
// `stop` that each `start` begins with) opens a new run; work of an earlier run that is still under
// way ends at its next step and neither writes nor acknowledges anything.
export class CallDeliveryRuntime implements CallDeliveryRun {
  private readonly delivery: CallDeliveryBridgePort;
  private readonly popup: CallPopupPort;
  private readonly journal: CallJournalPort;
  private readonly onStatus: RelayStatusListener;
  private run = 0;
  private removeMessageListener: (() => void) | null = null;
  private removeStatusListener: (() => void) | null = null;
  private readonly processingEventIds = new Set<string>();
  private readonly acknowledgedEventIds = new Set<string>();
  private readonly startedAtByCallId = new Map<string, number>();
  // The highest `sequence` that arrived of each call, the most recent calls only.
  private readonly latestSequenceByCallId = new Map<string, number>();
  private readonly handlings = new Set<Promise<void>>();
  private readonly now: CallDeliveryClock;

  constructor(
    delivery: CallDeliveryBridgePort,
    popup: CallPopupPort,
    journal: CallJournalPort,
    onStatus: RelayStatusListener,
    now: CallDeliveryClock = Date.now,
  ) {
    this.delivery = delivery;
    this.popup = popup;
    this.journal = journal;
    this.onStatus = onStatus;
    this.now = now;
  }

  async start(input: CallDeliveryStart): Promise<void> {
    const { native } = await this.halt();
    // A pop-up that could not be closed must not keep this run from receiving calls.
    if (native.status === 'rejected') throw native.reason;
    const run = this.run;
    const removeMessages = await this.delivery.subscribeToMessages((text) => this.track(this.handle(text, run)));
    if (run !== this.run) return removeMessages();
    this.removeMessageListener = removeMessages;
    let removeStatus: () => void;
    try {
      removeStatus = await this.delivery.subscribeToStatus((event) => {
        if (run === this.run) this.onStatus(event);
      });
    } catch (reason) {
      if (run === this.run) this.endSubscriptions();
      throw reason;
    }
    if (run !== this.run) return removeStatus();
    this.removeStatusListener = removeStatus;
    try {
      await this.delivery.start(input);
    } catch (reason) {
      if (run === this.run) this.endSubscriptions();
      throw reason;
    }
  }

  async stop(): Promise<void> {
    const { native, closed } = await this.halt();
    if (native.status === 'rejected') throw native.reason;
    if (closed.status === 'rejected') throw closed.reason;
  }

  processSerializedMessage(text: string): Promise<void> {
    return this.handle(text, this.run);
  }

  applyMessage(message: RelayDeliveryMessage): Promise<void> {
    return this.effects(message, this.run);
  }

  // Resolves once every message received so far has been handled to its end: a test sees that a
  // message left no effect by waiting for this, not for time to pass.
  async idle(): Promise<void> {
    while (this.handlings.size > 0) await Promise.all(this.handlings);
  }

  private track(handling: Promise<void>): void {
    this.handlings.add(handling);
    const done = () => this.handlings.delete(handling);
    void handling.then(done, done);
  }

  private async halt() {
    this.run += 1;
    this.endSubscriptions();
    this.processingEventIds.clear();
    this.acknowledgedEventIds.clear();
    this.startedAtByCallId.clear();
    this.latestSequenceByCallId.clear();
    const [native, closed] = await Promise.allSettled([this.delivery.stop(), this.popup.close()]);
    return { native, closed };
  }

  private endSubscriptions(): void {
    this.removeMessageListener?.();
    this.removeStatusListener?.();
    this.removeMessageListener = null;
    this.removeStatusListener = null;
  }

  private async handle(text: string, run: number): Promise<void> {
    if (run !== this.run) return;
    let json: unknown;
    try {
      json = JSON.parse(text);
    } catch {
      return;
    }
    const parsed = RelayDeliveryMessageSchema.safeParse(json);
    if (!parsed.success) return;
    const message = parsed.data;
    const eventId = message.envelope.eventId;
    // Either case names the same event; the native side writes it lower-case on the wire.
    const key = eventId.toLowerCase();
    if (this.processingEventIds.has(key)) return;
    if (this.acknowledgedEventIds.has(key)) {
      await this.delivery.acknowledge(eventId).catch(() => undefined);
      return;
    }
    this.processingEventIds.add(key);
    try {
      await this.effects(message, run);
      if (run !== this.run) return;
      await this.delivery.acknowledge(eventId);
      if (run !== this.run) return;
      this.remember(key);
    } catch {
      // Left unacknowledged on purpose: the relay delivers it again. Nothing is logged.
    } finally {
      if (run === this.run) this.processingEventIds.delete(key);
    }
  }

  private remember(key: string): void {
    this.acknowledgedEventIds.delete(key);
    this.acknowledgedEventIds.add(key);
    while (this.acknowledgedEventIds.size > ACKNOWLEDGED_EVENT_MEMORY) {
      const oldest = this.acknowledgedEventIds.values().next();
      if (oldest.done) break;
      this.acknowledgedEventIds.delete(oldest.value);
    }
  }

  // A time ahead of the device clock counts as now.
  private isStale(occurredAt: number): boolean {
    return this.now() - occurredAt > STALE_RINGING_MILLISECONDS;
  }

  // Remembers the signal's sequence; answers whether a later signal of the call came before it.
  private noteSequence(callId: string, sequence: number): boolean {
    const latest = this.latestSequenceByCallId.get(callId);
    if (latest !== undefined && latest > sequence) return true;
    this.latestSequenceByCallId.delete(callId);
    this.latestSequenceByCallId.set(callId, sequence);
    while (this.latestSequenceByCallId.size > CALL_SEQUENCE_MEMORY) {
      const oldest = this.latestSequenceByCallId.keys().next();
      if (oldest.done) break;
      this.latestSequenceByCallId.delete(oldest.value);
    }
    return false;
  }

  private async effects(message: RelayDeliveryMessage, run: number): Promise<void> {
    const signal = message.envelope.data;
    const occurredAt = parseOccurredAt(message.envelope.occurredAt);
    if (occurredAt === null) return;
    if (signal.status === 'ringing' || signal.status === 'answered') {
      // Recorded before the first wait, so a terminal message handled alongside still finds it.
      const earlier = this.startedAtByCallId.get(signal.callId);
      this.startedAtByCallId.set(signal.callId, earlier === undefined ? occurredAt : Math.min(earlier, occurredAt));
    }
    const superseded = this.noteSequence(signal.callId, signal.sequence);
    if (signal.status === 'ringing' && (superseded || this.isStale(occurredAt))) return;
    await this.popup.publish(message);
    if (run !== this.run) throw new RunEnded();
    if (signal.status === 'ringing' || signal.status === 'answered') return;
    const duration = signal.durationSeconds ?? 0;
    const localNumber = localPartyPhoneNumber(signal);
    const record = {
      callId: signal.callId,
      providerKey: signal.providerKey,
      direction: signal.direction,
      status: signal.status,
      remoteNumber: remotePartyPhoneNumber(signal),
      ...(localNumber === undefined ? {} : { localNumber }),
      startedAtEpochMs: this.startedAtByCallId.get(signal.callId) ?? occurredAt - duration * 1_000,
      endedAtEpochMs: occurredAt,
      durationSeconds: duration,
    };
    const checked = CallJournalWriteSchema.safeParse(record);
    if (!checked.success) throw new Error('CALL_JOURNAL_RECORD_INVALID');
    await this.journal.upsert(checked.data);
    if (run === this.run) this.startedAtByCallId.delete(signal.callId);
  }
}

// Each session gets a fresh bridge, pop-up presenter and journal bridge of its own.
export const createCallDeliveryRuntime: CallDeliveryRuntimeFactory = (statusListener) =>
  new CallDeliveryRuntime(new CallDeliveryBridge(), createCallPopupPresenter(), createCallJournalBridge(), statusListener);
