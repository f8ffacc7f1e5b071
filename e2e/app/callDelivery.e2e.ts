import { randomUUID } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { CallSignalInput } from '../../tools/service-doubles/src/relay';
import { invoke } from './appDriver';
import { recordRelayEvents, relayMessagesSeen, relayStatusesSeen } from './deliveryDoubles';
import { screenshot, TIMEOUT, waitFor, waitForHeading } from './desktopSession';
import { signedInProgram } from './signedInProgram';

// A call from the relay double into the real program's main window and back: the signal reaches the
// page, its end is journalled once and shown in the history, the acknowledgement reaches the relay,
// a renewal follows the relay's 4001, and a call-back from the history dials through the relay.

const EMAIL = 'berta@example.com';
const CALLER = '+4930123456';
const PROVIDER = 'webex-calling';

type Acknowledgements = { acknowledged: string[]; received: string[]; pending: string[] };
type Handshakes = { handshakes: Array<{ authorization: string | null; accepted: boolean }>; open: number };
type Dials = { dials: Array<{ providerKey: string; destination: string; authorization: string }> };
type JournalEntry = { journalId: string; providerKey: string; remoteNumber: string; status: string; durationSeconds: number };

function ackText(eventId: string): string {
  return JSON.stringify({ specVersion: '1.0', type: 'delivery.ack', eventId });
}

describe('call delivery in the real program', () => {
  const program = signedInProgram({
    users: { [EMAIL]: 'Nordlicht GmbH' },
    // From the sign-in page on, so the page's first connection states are heard too.
    beforeSignIn: ({ app }) => recordRelayEvents(app.browser),
  });
  const callId = `call-${randomUUID()}`;
  const endedEventId = randomUUID();
  let journalled: JournalEntry[] = [];

  // Through the double's control API, as the run command would; answers the text the double wrote.
  const inject = async (signal: Omit<CallSignalInput, 'targetUserId'>, eventId = randomUUID()) =>
    program.doubles.control<{ eventId: string; text: string }>('call-signals', { signal, eventId });
  const acknowledgements = () => program.doubles.control<Acknowledgements>('acknowledgements');
  const handshakes = () => program.doubles.control<Handshakes>('handshakes');
  const acknowledgedTimes = async (eventId: string) =>
    (await acknowledgements()).acknowledged.filter((id) => id === eventId).length;
  const journal = async (): Promise<JournalEntry[]> => {
    const listed = await invoke(program.app.browser, 'list_call_journal', { filter: {} });
    if (!listed.ok) throw new Error(`list_call_journal failed: ${JSON.stringify(listed.error)}`);
    return listed.value as JournalEntry[];
  };
  const seenEventIds = async () =>
    (await relayMessagesSeen(program.app.browser)).map(({ text }) => (JSON.parse(text) as { envelope: { eventId: string } }).envelope.eventId);

  it('connects to the relay once signed in and hands an injected call signal to the main window unchanged', async () => {
    await program.relayConnected();
    const accepted = (await handshakes()).handshakes.filter((handshake) => handshake.accepted);
    expect(accepted.length).toBeGreaterThanOrEqual(1);
    expect(accepted.at(-1)?.authorization).toMatch(/^Bearer \S{43,512}$/);
    await waitFor('the page to hear "connected"', async () => (await relayStatusesSeen(program.app.browser)).includes('connected'));
    expect((await relayStatusesSeen(program.app.browser))[0]).toBe('connecting');

    const { eventId, text } = await inject({ callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ringing', sequence: 0 });
    await waitFor('the signal in the page', async () => (await relayMessagesSeen(program.app.browser)).length > 0);
    expect((await relayMessagesSeen(program.app.browser)).map((seen) => seen.text)).toEqual([text]);
    // Handled, so acknowledged.
    await waitFor('the ringing signal acknowledged', async () => (await acknowledgedTimes(eventId)) === 1);
  });

  it('journals the ended call once, shows it in the history and acknowledges it to the relay', async () => {
    await inject(
      { callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 42 },
      endedEventId,
    );
    await waitFor('the ended signal acknowledged', async () => (await acknowledgedTimes(endedEventId)) === 1);
    // The native side writes the acknowledgement in its canonical form.
    expect((await acknowledgements()).received).toContain(ackText(endedEventId));
    journalled = await journal();
    expect(journalled).toHaveLength(1);
    expect(journalled[0]).toMatchObject({ providerKey: PROVIDER, remoteNumber: CALLER, status: 'ended', durationSeconds: 42 });

    await program.app.browser.$('a[title="Anruf-Historie"]').click();
    await waitForHeading(program.app, 'Anruf-Historie', 'failed-call-history.png');
    const rows = program.app.browser.$$('ul[aria-label="Lokale Anrufe"] > li');
    await waitFor('the history row', async () => (await rows.length) === 1, TIMEOUT);
    expect(await program.app.browser.$(`button[aria-label="${CALLER} anrufen"]`).isDisplayed()).toBe(true);
    await screenshot(program.app, 'app-delivery-01-history.png');
  });

  it('acknowledges a redelivered event again without a second record', async () => {
    const before = (await seenEventIds()).filter((id) => id === endedEventId).length;
    // The double writes the message again with a new `occurredAt`: handled a second time, the record
    // would change its end time; a longer duration would show as well.
    await inject(
      { callId, providerKey: PROVIDER, fromNumber: CALLER, direction: 'inbound', status: 'ended', sequence: 1, durationSeconds: 99 },
      endedEventId,
    );
    await waitFor('the redelivery acknowledged', async () => (await acknowledgedTimes(endedEventId)) === 2);
    expect((await seenEventIds()).filter((id) => id === endedEventId)).toHaveLength(before + 1);
    expect((await acknowledgements()).received.filter((text) => text === ackText(endedEventId))).toHaveLength(2);
    expect(await journal()).toEqual(journalled);
    expect(await program.app.browser.$$('ul[aria-label="Lokale Anrufe"] > li').length).toBe(1);
  });

  it('renews the session after close code 4001 and connects again with the new token', async () => {
    const refreshesBefore = program.doubles.refreshes();
    const handshakesBefore = (await handshakes()).handshakes.length;
    const oldBearer = (await handshakes()).handshakes.filter((handshake) => handshake.accepted).at(-1)?.authorization;
    const statusesBefore = (await relayStatusesSeen(program.app.browser)).length;
    await program.doubles.control('close', { code: 4001 });

    await waitFor('a session refresh at the identity double', () => program.doubles.refreshes() > refreshesBefore);
    await waitFor('a new relay connection', async () => {
      const now = await handshakes();
      return now.open === 1 && now.handshakes.slice(handshakesBefore).some((handshake) => handshake.accepted);
    });
    const renewed = (await handshakes()).handshakes.slice(handshakesBefore).filter((handshake) => handshake.accepted);
    expect(renewed).toHaveLength(1);
    expect(renewed[0]?.authorization).toMatch(/^Bearer \S{43,512}$/);
    expect(renewed[0]?.authorization).not.toBe(oldBearer);
    await waitFor('the page to hear "connected" again', async () =>
      (await relayStatusesSeen(program.app.browser)).slice(statusesBefore).includes('connected'),
    );
    // The relay's 4001 is told to the page, and the new task starts from "connecting".
    expect((await relayStatusesSeen(program.app.browser)).slice(statusesBefore)).toEqual(['reauthorization_required', 'connecting', 'connected']);

    // The new connection carries calls and acknowledgements.
    const { eventId } = await inject({
      callId: `call-${randomUUID()}`,
      providerKey: PROVIDER,
      fromNumber: '+4940987654',
      direction: 'inbound',
      status: 'ringing',
      sequence: 0,
    });
    await waitFor('a signal acknowledged over the new connection', async () => (await acknowledgedTimes(eventId)) === 1);
  });

  it('calls back from the history through the relay dial endpoint', async () => {
    const bearer = (await handshakes()).handshakes.filter((handshake) => handshake.accepted).at(-1)?.authorization;
    await program.app.browser.$(`button[aria-label="${CALLER} anrufen"]`).click();
    await waitFor('the dial at the relay', async () => (await program.doubles.control<Dials>('dials')).dials.length === 1);
    const [dial] = (await program.doubles.control<Dials>('dials')).dials;
    expect(dial).toEqual({ providerKey: PROVIDER, destination: CALLER, authorization: bearer });
    await program.app.browser.$('span=Rückruf an die Telefonanlage übergeben').waitForDisplayed({ timeout: TIMEOUT });
    await screenshot(program.app, 'app-delivery-02-call-back.png');

    // The started call comes back as an outbound signal on the delivery socket and is handled like any other.
    await waitFor('the outbound signal acknowledged', async () => (await acknowledgements()).pending.length === 0);
    const outbound = (await relayMessagesSeen(program.app.browser))
      .map(({ text }) => JSON.parse(text) as { envelope: { data: { direction: string; toNumber?: string } } })
      .filter(({ envelope }) => envelope.data.direction === 'outbound');
    expect(outbound.map(({ envelope }) => envelope.data.toNumber)).toEqual([CALLER]);
  });
});
