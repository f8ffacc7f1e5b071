import { afterEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { TelephonyDialer } from './telephonyDialer';

const SESSION = { relayBaseUrl: 'http://127.0.0.1:3102', accessToken: 'a'.repeat(43) };
const INPUT = { providerKey: 'webex-calling', phoneNumber: '+4930123456' };
const REPLY = { specVersion: '1.0', providerKey: 'webex-calling', callId: 'c-1', callSessionId: 's-1' };

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

function dialer(answer: () => unknown = () => REPLY) {
  shell = installFakeShell({ answers: { dial_telephony_number: answer } });
  const instance = new TelephonyDialer();
  instance.configure(SESSION);
  return instance;
}

describe('TelephonyDialer', () => {
  it('dials through the native side with a fresh request id every time', async () => {
    const instance = dialer();
    await instance.dial(INPUT);
    await instance.dial(INPUT);
    const calls = shell?.invocations ?? [];
    expect(calls.map((call) => call.command)).toEqual(['dial_telephony_number', 'dial_telephony_number']);
    expect(calls[0]?.args).toMatchObject({ ...SESSION, ...INPUT });
    expect(calls[0]?.args.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/u);
    expect(calls[0]?.args.requestId).not.toBe(calls[1]?.args.requestId);
  });

  it.each([
    ['a number with a space', { phoneNumber: '+49 30123456' }],
    ['"00" instead of "+"', { phoneNumber: '004930123456' }],
    ['16 digits', { phoneNumber: '+1234567890123456' }],
    ['6 digits', { phoneNumber: '+123456' }],
    ['an upper-case provider key', { providerKey: 'Webex-calling' }],
    ['a provider key of 81 characters', { providerKey: 'w'.repeat(81) }],
    ['an extra key', { extra: 1 }],
  ])('refuses %s as invalid_number without a native call', async (_name, change) => {
    const instance = dialer();
    await expect(instance.dial({ ...INPUT, ...change })).rejects.toMatchObject({ name: 'TelephonyDialError', code: 'invalid_number' });
    expect(shell?.invocations).toEqual([]);
  });

  it('is unavailable without a dial session', async () => {
    const instance = dialer();
    instance.configure(null);
    await expect(instance.dial(INPUT)).rejects.toMatchObject({ code: 'unavailable' });
    expect(shell?.invocations).toEqual([]);
  });

  it.each([
    ['the refusal TELEPHONY_UNAVAILABLE', () => Promise.reject('TELEPHONY_UNAVAILABLE'), 'unavailable'],
    ['the refusal TELEPHONY_FORBIDDEN', () => Promise.reject('TELEPHONY_FORBIDDEN'), 'unavailable'],
    ['the refusal TELEPHONY_OUTCOME_UNKNOWN', () => Promise.reject('TELEPHONY_OUTCOME_UNKNOWN'), 'unknown_outcome'],
    ['free text of the bridge', () => Promise.reject('missing argument requestId'), 'unknown_outcome'],
    ['a callId of 2,049 characters', () => ({ ...REPLY, callId: 'c'.repeat(2049) }), 'unknown_outcome'],
    ['a reply for another provider', () => ({ ...REPLY, providerKey: 'placetel' }), 'unknown_outcome'],
    ['a reply with an extra key', () => ({ ...REPLY, extra: 1 }), 'unknown_outcome'],
  ])('maps %s to %s', async (_name, answer, code) => {
    await expect(dialer(answer).dial(INPUT)).rejects.toMatchObject({ code, message: 'Call could not be started' });
  });

  it.each([
    ['succeeds', () => REPLY],
    ['fails', () => Promise.reject('TELEPHONY_OUTCOME_UNKNOWN')],
  ])('refuses a second dial as busy while the first runs, and accepts one after the first %s', async (_name, outcome) => {
    let release: () => void = () => undefined;
    const instance = dialer(() => new Promise<void>((resolve) => (release = resolve)).then(outcome));
    const first = instance.dial(INPUT).catch(() => undefined);
    await expect(instance.dial(INPUT)).rejects.toMatchObject({ code: 'busy' });
    release();
    await first;
    shell?.answer('dial_telephony_number', () => REPLY);
    await expect(instance.dial(INPUT)).resolves.toBeUndefined();
    expect(shell?.invocations).toHaveLength(2);
  });
});
