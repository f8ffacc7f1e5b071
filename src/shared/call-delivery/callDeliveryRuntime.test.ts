import { afterEach, describe, expect, it, vi } from 'vitest';
import { z } from 'zod/mini';
import type { RelayDeliveryMessage } from '@rir-cti/contracts/relay';
import type { CallPopupPort } from '../call-popup/callPopupPort';
import { createCallJournalBridge } from '../call-journal/callJournalBridge';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { CallDeliveryBridge, NativeDeliveryControl, RELAY_MESSAGE_EVENT, RELAY_STATUS_EVENT, type RelayStatusEvent } from './callDeliveryBridge';
import { ACKNOWLEDGED_EVENT_MEMORY, CallDeliveryRuntime } from './callDeliveryRuntime';

const START = { relayBaseUrl: 'http://127.0.0.1:3102', accessToken: 't'.repeat(43) };

function eventId(index: number): string {
  return `00000000-0000-4000-8000-${index.toString(16).padStart(12, '0')}`;
}

type SignalChange = Record<string, unknown>;

function text(index: number, data: SignalChange = {}, occurredAt = '2026-12-15T10:00:00Z'): string {
  return JSON.stringify({
    specVersion: '1.0',
    type: 'delivery.call_signal',
    envelope: {
      specVersion: '1.0',
      type: 'call.signal',
      eventId: eventId(index),
      correlationId: '1f0c2d3e-4b5a-7c6d-8e9f-a0b1c2d3e4f5',
      occurredAt,
      data: {
        callId: 'call-1',
        providerKey: 'webex-calling',
        fromNumber: '+4930123456',
        toNumber: '+4940654321',
        direction: 'inbound',
        status: 'ringing',
        sequence: index,
        targetUserId: '0e3b7d1c-2a4f-4b6e-8c9d-1a2b3c4d5e6f',
        ...data,
      },
    },
  });
}

type Deferred = { resolve: () => void; reject: (reason: unknown) => void };

// A pop-up whose work the test settles by hand when `hold` is on.
function popupDouble() {
  const published: RelayDeliveryMessage[] = [];
  const pending: Deferred[] = [];
  const port = {
    hold: false,
    failPublish: false,
    failClose: false,
    closes: 0,
    published,
    pending,
    async publish(message: RelayDeliveryMessage) {
      published.push(message);
      if (port.failPublish) throw new Error('POPUP_FAILED');
      if (port.hold) await new Promise<void>((resolve, reject) => pending.push({ resolve, reject }));
    },
    async close() {
      port.closes += 1;
      if (port.failClose) throw new Error('POPUP_PLACEMENT_WRITE_FAILED');
    },
  } satisfies CallPopupPort & Record<string, unknown>;
  return port;
}

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

// The device clock of the tests: half a minute after the signals' usual time.
const NOW = Date.UTC(2026, 11, 15, 10, 0, 30);

function harness(
  options: { upsert?: () => unknown; ack?: () => unknown; start?: () => unknown; control?: NativeDeliveryControl; now?: number } = {},
) {
  const journal: unknown[] = [];
  const acks: string[] = [];
  const fake = installFakeShell({
    answers: {
      start_call_delivery: options.start ?? (() => null),
      stop_call_delivery: () => null,
      ack_call_delivery: (args) => {
        const result = options.ack?.();
        acks.push(String(args.serializedAcknowledgement));
        return result ?? null;
      },
      upsert_call_journal: (args) => {
        const result = options.upsert?.();
        journal.push(args.record);
        return result ?? null;
      },
    },
  });
  shell = fake;
  const control = options.control ?? new NativeDeliveryControl();
  const statuses: RelayStatusEvent[] = [];
  const popup = popupDouble();
  const runtimes: CallDeliveryRuntime[] = [];
  const make = () => {
    const made = new CallDeliveryRuntime(
      new CallDeliveryBridge(undefined, control),
      popup,
      createCallJournalBridge(),
      (event) => statuses.push(event),
      () => options.now ?? NOW,
    );
    runtimes.push(made);
    return made;
  };
  const runtime = make();
  // Every message handed over so far has been handled to its end, by every runtime of the test.
  const handled = async () => {
    await Promise.all(runtimes.map((made) => made.idle()));
  };
  const deliver = async (message: string) => {
    fake.dispatch(RELAY_MESSAGE_EVENT, message);
    await handled();
  };
  // For a pop-up on `hold`: the message has reached the pop-up, which keeps it until released.
  const deliverHeld = async (message: string) => {
    const held = popup.pending.length + 1;
    fake.dispatch(RELAY_MESSAGE_EVENT, message);
    await vi.waitFor(() => expect(popup.pending).toHaveLength(held));
  };
  const ackedIds = () => acks.map((ack) => (JSON.parse(ack) as { eventId: string }).eventId);
  return { fake, runtime, make, popup, journal, acks, ackedIds, statuses, handled, deliver, deliverHeld, control };
}

describe('message handling', () => {
  it('shows a ringing call and acknowledges it without a journal record', async () => {
    const h = harness();
    await h.runtime.start(START);
    await h.deliver(text(1));
    expect(h.popup.published).toHaveLength(1);
    expect(h.journal).toEqual([]);
    expect(h.acks).toEqual([`{"specVersion":"1.0","type":"delivery.ack","eventId":"${eventId(1)}"}`]);
  });

  it.each([
    ['a text that is not JSON', '{"specVersion":'],
    ['an extra key', text(1, { extra: true })],
    ['a hyphen in the type', text(1).replace('delivery.call_signal', 'delivery-call_signal')],
    ['an inbound signal without fromNumber', text(1, { fromNumber: undefined })],
    ['a sequence of 1.5', text(1, { sequence: 1.5 })],
    ['an occurredAt without a zone', text(1, {}, '2026-12-15T10:00:00')],
  ])('drops %s without a trace', async (_name, message) => {
    const h = harness();
    await h.runtime.start(START);
    await h.deliver(message);
    expect(h.popup.published).toEqual([]);
    expect(h.acks).toEqual([]);
  });

  it.each([
    [
      'ringing, answered and ended',
      [
        text(1, { status: 'ringing' }, '2026-12-15T10:00:00Z'),
        text(2, { status: 'answered' }, '2026-12-15T10:00:05Z'),
        text(3, { status: 'ended', durationSeconds: 120 }, '2026-12-15T10:02:05Z'),
      ],
      { startedAtEpochMs: Date.UTC(2026, 11, 15, 10, 0, 0), endedAtEpochMs: Date.UTC(2026, 11, 15, 10, 2, 5), durationSeconds: 120 },
    ],
    [
      'an ended signal alone with a duration',
      [text(1, { status: 'ended', durationSeconds: 30 }, '2026-12-15T10:02:05Z')],
      { startedAtEpochMs: Date.UTC(2026, 11, 15, 10, 1, 35), endedAtEpochMs: Date.UTC(2026, 11, 15, 10, 2, 5), durationSeconds: 30 },
    ],
    [
      'an ended signal alone without a duration',
      [text(1, { status: 'failed' }, '2026-12-15T10:02:05+01:00')],
      { startedAtEpochMs: Date.UTC(2026, 11, 15, 9, 2, 5), endedAtEpochMs: Date.UTC(2026, 11, 15, 9, 2, 5), durationSeconds: 0 },
    ],
  ])('journals %s', async (_name, messages, times) => {
    const h = harness();
    await h.runtime.start(START);
    for (const message of messages) await h.deliver(message);
    expect(h.journal).toHaveLength(1);
    expect(h.journal[0]).toEqual({
      callId: 'call-1',
      providerKey: 'webex-calling',
      direction: 'inbound',
      status: messages.length === 1 && messages[0]?.includes('"failed"') ? 'failed' : 'ended',
      remoteNumber: '+4930123456',
      localNumber: '+4940654321',
      ...times,
    });
    expect(h.ackedIds()).toHaveLength(messages.length);
  });

  it('journals an outbound call without a local number', async () => {
    const h = harness();
    await h.runtime.start(START);
    await h.deliver(text(1, { direction: 'outbound', fromNumber: undefined, status: 'ended' }));
    expect(h.journal[0]).toMatchObject({ direction: 'outbound', remoteNumber: '+4940654321' });
    expect(h.journal[0]).not.toHaveProperty('localNumber');
  });

  it('acknowledges an ended call only after its record is stored and announced', async () => {
    const h = harness();
    await h.runtime.start(START);
    await h.deliver(text(1, { status: 'ended' }));
    const order = h.fake.commands().filter((command) => !command.startsWith('plugin:event|listen'));
    expect(order.slice(-3)).toEqual(['upsert_call_journal', 'plugin:event|emit_to', 'ack_call_delivery']);
  });

  it.each([
    ['the pop-up fails', { popup: true }, 0],
    ['the journal write fails', { upsert: true }, 1],
    ['a record breaks the journal rules', { duration: 604_801 }, 0],
  ] as [string, { popup?: boolean; upsert?: boolean; duration?: number }, number][])('leaves the message unacknowledged when %s, and its redelivery runs everything again', async (_name, fault, firstWrites) => {
    let failWrite = fault.upsert === true;
    const h = harness({
      upsert: () => {
        if (failWrite) throw 'CALL_JOURNAL_WRITE_FAILED';
      },
    });
    h.popup.failPublish = fault.popup === true;
    await h.runtime.start(START);
    const message = text(1, { status: 'ended', durationSeconds: fault.duration ?? 5 });
    await h.deliver(message);
    expect(h.acks).toEqual([]);
    expect(h.fake.commands().filter((command) => command === 'upsert_call_journal')).toHaveLength(firstWrites);
    if (fault.duration !== undefined) return;
    failWrite = false;
    h.popup.failPublish = false;
    await h.deliver(message);
    expect(h.popup.published).toHaveLength(2);
    expect(h.journal).toHaveLength(1);
    expect(h.ackedIds()).toEqual([eventId(1)]);
  });

  it('runs the effects again after a failed acknowledgement', async () => {
    let refuse = true;
    const h = harness({
      ack: () => {
        if (refuse) throw 'RELAY_NOT_RUNNING';
      },
    });
    await h.runtime.start(START);
    await h.deliver(text(1, { status: 'ended' }));
    refuse = false;
    await h.deliver(text(1, { status: 'ended' }));
    expect(h.journal).toHaveLength(2);
    expect(h.popup.published).toHaveLength(2);
  });
});

describe('a ringing signal that comes late', () => {
  const at = (offsetSeconds: number) => new Date(NOW + offsetSeconds * 1_000).toISOString();
  it.each([
    ['59 s old', [text(1, { status: 'ringing' }, at(-59))], [1]],
    ['61 s old', [text(1, { status: 'ringing' }, at(-61))], []],
    ['exactly 60 s old', [text(1, { status: 'ringing' }, at(-60))], [1]],
    ['five minutes ahead of the device clock', [text(1, { status: 'ringing' }, at(300))], [1]],
    ['after a later signal of its call', [text(2, { status: 'answered' }, at(-5)), text(1, { status: 'ringing' }, at(-10))], [2]],
    ['of a call whose later signal has ended it', [text(2, { status: 'ended', durationSeconds: 4 }, at(-5)), text(1, { status: 'ringing' }, at(-10))], [2]],
    ['of another call than the later signal', [text(2, { status: 'answered', callId: 'call-2' }, at(-5)), text(1, { status: 'ringing' }, at(-10))], [2, 1]],
    ['answered 61 s ago (only ringing waits for nobody)', [text(1, { status: 'answered' }, at(-61))], [1]],
  ])('%s', async (_name, messages, shown) => {
    const h = harness();
    await h.runtime.start(START);
    for (const message of messages) await h.deliver(message);
    expect(h.popup.published.map((message) => message.envelope.data.sequence)).toEqual(shown);
    // Nothing is lost: every signal is acknowledged.
    const delivered = messages.map((message) => (JSON.parse(message) as { envelope: { eventId: string } }).envelope.eventId);
    expect(h.ackedIds()).toEqual(delivered);
  });

  it('is journalled with its ringing time once its call ends, though it rang no pop-up', async () => {
    const h = harness({ now: Date.UTC(2026, 11, 15, 10, 5, 0) });
    await h.runtime.start(START);
    await h.deliver(text(1, { status: 'ringing' }, '2026-12-15T10:00:00Z'));
    await h.deliver(text(2, { status: 'ended', durationSeconds: 42 }, '2026-12-15T10:01:00Z'));
    expect(h.popup.published.map((message) => message.envelope.data.status)).toEqual(['ended']);
    expect(h.journal).toEqual([
      expect.objectContaining({ startedAtEpochMs: Date.UTC(2026, 11, 15, 10, 0, 0), endedAtEpochMs: Date.UTC(2026, 11, 15, 10, 1, 0), durationSeconds: 42 }),
    ]);
    expect(h.ackedIds()).toEqual([eventId(1), eventId(2)]);
  });
});

describe('duplicates', () => {
  it('handles a text delivered twice while the first is still in progress once', async () => {
    const h = harness();
    h.popup.hold = true;
    await h.runtime.start(START);
    await h.deliverHeld(text(1));
    h.fake.dispatch(RELAY_MESSAGE_EVENT, text(1));
    h.popup.pending.forEach((work) => work.resolve());
    await h.handled();
    expect(h.popup.published).toHaveLength(1);
    expect(h.acks).toHaveLength(1);
  });

  it('acknowledges an already acknowledged event again without its effects', async () => {
    const h = harness();
    await h.runtime.start(START);
    await h.deliver(text(1, { status: 'ended' }));
    await h.deliver(text(1, { status: 'ended' }).replace(eventId(1), eventId(1).toUpperCase()));
    expect(h.popup.published).toHaveLength(1);
    expect(h.journal).toHaveLength(1);
    expect(h.ackedIds()).toEqual([eventId(1), eventId(1)]);
  });

  it.each([
    ['still remembered after 1,999 others', ACKNOWLEDGED_EVENT_MEMORY - 1, 1],
    ['handled as new after 2,000 others', ACKNOWLEDGED_EVENT_MEMORY, 2],
  ])('an event is %s', async (_name, others, shown) => {
    const h = harness();
    await h.runtime.start(START);
    for (let index = 0; index <= others; index += 1) h.fake.dispatch(RELAY_MESSAGE_EVENT, text(index + 1, { callId: `call-${index}` }));
    await h.handled();
    await h.deliver(text(1, { callId: 'call-0' }));
    expect(h.popup.published.filter((message) => message.envelope.eventId === eventId(1))).toHaveLength(shown);
  });
});

describe('lifecycle', () => {
  it('forwards valid status events only', async () => {
    const h = harness();
    await h.runtime.start(START);
    for (const payload of [{ status: 'connected' }, { status: 'connected', extra: 1 }, { status: 'offline' }, 'connected', null]) {
      h.fake.dispatch(RELAY_STATUS_EVENT, payload);
    }
    expect(h.statuses).toEqual([{ status: 'connected' }]);
  });

  it('subscribes before it starts the native delivery', async () => {
    const h = harness();
    await h.runtime.start(START);
    expect(h.fake.commands()).toEqual(['stop_call_delivery', 'plugin:event|listen', 'plugin:event|listen', 'start_call_delivery']);
    expect(h.fake.invocations.at(-1)?.args).toEqual(START);
  });

  it('after a stop, a message in progress neither journals nor acknowledges, and later messages do nothing', async () => {
    const h = harness();
    h.popup.hold = true;
    await h.runtime.start(START);
    await h.deliverHeld(text(1, { status: 'ended' }));
    await h.runtime.stop();
    h.popup.pending.forEach((work) => work.resolve());
    await h.handled();
    await h.deliver(text(2, { status: 'ended' }));
    expect(h.popup.published).toHaveLength(1);
    expect(h.journal).toEqual([]);
    expect(h.acks).toEqual([]);
    expect(h.fake.listenerCount(RELAY_MESSAGE_EVENT)).toBe(0);
    expect(h.fake.listenerCount(RELAY_STATUS_EVENT)).toBe(0);
  });

  it('receives calls although the open pop-up could not be closed', async () => {
    const h = harness();
    h.popup.failClose = true;
    await h.runtime.start(START);
    await h.deliver(text(1));
    expect(h.acks).toHaveLength(1);
    await expect(h.runtime.stop()).rejects.toThrow('POPUP_PLACEMENT_WRITE_FAILED');
  });

  it('ends both subscriptions and passes the refusal on when the native start is refused', async () => {
    const h = harness({
      start: () => {
        throw 'RELAY_URL_FORBIDDEN';
      },
    });
    await expect(h.runtime.start(START)).rejects.toMatchObject({ code: 'RELAY_URL_FORBIDDEN' });
    expect(h.fake.listenerCount(RELAY_MESSAGE_EVENT)).toBe(0);
    expect(h.fake.listenerCount(RELAY_STATUS_EVENT)).toBe(0);
  });

  it('a late stop of the previous run neither stops nor acknowledges through the run that replaced it', async () => {
    const h = harness();
    h.popup.hold = true;
    const previous = h.runtime;
    await previous.start(START);
    await h.deliverHeld(text(1));
    const next = h.make();
    await next.start(START);
    const commandsBefore = h.fake.commands().length;
    await previous.stop();
    h.popup.pending.forEach((work) => work.resolve());
    await h.handled();
    expect(h.fake.commands().slice(commandsBefore)).not.toContain('stop_call_delivery');
    expect(h.acks).toEqual([]);
    h.popup.hold = false;
    await h.deliver(text(2));
    expect(h.ackedIds()).toEqual([eventId(2)]);
  });
});

describe('CallDeliveryBridge', () => {
  it('sends its native commands in the order they were asked for, each after the previous answer', async () => {
    const answered: string[] = [];
    let releaseStart: () => void = () => undefined;
    shell = installFakeShell({
      answers: {
        start_call_delivery: () =>
          new Promise((resolve) => {
            releaseStart = () => resolve(null);
          }).then(() => answered.push('start')),
        stop_call_delivery: () => answered.push('stop'),
      },
    });
    const bridge = new CallDeliveryBridge(undefined, new NativeDeliveryControl());
    const started = bridge.start(START);
    const stopped = bridge.stop();
    await vi.waitFor(() => expect(shell?.commands()).toContain('start_call_delivery'));
    expect(shell.commands()).toEqual(['start_call_delivery']);
    releaseStart();
    await Promise.all([started, stopped]);
    expect(answered).toEqual(['start', 'stop']);
  });

  it('refuses to acknowledge an event id that is no UUID', async () => {
    shell = installFakeShell({ answers: { start_call_delivery: () => null, ack_call_delivery: () => null } });
    const bridge = new CallDeliveryBridge(undefined, new NativeDeliveryControl());
    await bridge.start(START);
    await expect(bridge.acknowledge('event-1')).rejects.toBeInstanceOf(z.core.$ZodError);
    expect(shell.commands()).toEqual(['start_call_delivery']);
  });

  it.each([
    ['start', (bridge: CallDeliveryBridge) => bridge.start(START)],
    ['acknowledge', (bridge: CallDeliveryBridge) => bridge.acknowledge(eventId(1))],
    ['subscribeToMessages', (bridge: CallDeliveryBridge) => bridge.subscribeToMessages(() => undefined)],
    ['subscribeToStatus', (bridge: CallDeliveryBridge) => bridge.subscribeToStatus(() => undefined)],
  ])('outside the shell, %s fails with EDGE_RUNTIME_UNAVAILABLE', async (_name, call) => {
    await expect(call(new CallDeliveryBridge())).rejects.toThrow('EDGE_RUNTIME_UNAVAILABLE');
  });

  it('outside the shell, stop succeeds quietly', async () => {
    await expect(new CallDeliveryBridge().stop()).resolves.toBeUndefined();
  });
});
