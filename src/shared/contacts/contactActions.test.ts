import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { createBusinessContactCaptureBridge } from './businessContactCapture';
import { createContactActions } from './contactActions';
import { createContactDestinationCommands } from './contactDestination';
import { createLocalContactsBridge } from './localContacts';

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

const projection = (enabled: boolean) => ({ specVersion: '1.0', enabled });

function actionsWith(answers: Record<string, (args: Record<string, unknown>) => unknown>, targets: () => Promise<readonly unknown[]> = () => Promise.resolve([])) {
  shell = installFakeShell({ answers });
  return createContactActions({
    localContacts: createLocalContactsBridge(),
    businessCapture: createBusinessContactCaptureBridge(),
    destination: createContactDestinationCommands(),
    runtime: () => ({ contactCreateTargets: targets as never }),
  });
}

const SWITCH_COMMANDS = {
  get_unknown_caller_capture_preference: () => projection(false),
  get_unknown_caller_business_capture_preference: () => projection(false),
  set_unknown_caller_capture_preference: (args: Record<string, unknown>) => projection(args.enabled === true),
  set_unknown_caller_business_capture_preference: (args: Record<string, unknown>) => projection(args.enabled === true),
};

describe('the one capture switch', () => {
  it.each([
    [
      'on sets only the business switch',
      true,
      [['set_unknown_caller_business_capture_preference', { enabled: true }]],
    ],
    [
      'off sets the local switch off first, then the business switch',
      false,
      [
        ['set_unknown_caller_capture_preference', { enabled: false }],
        ['set_unknown_caller_business_capture_preference', { enabled: false }],
      ],
    ],
  ])('turned %s', async (_name, enabled, calls) => {
    const actions = actionsWith(SWITCH_COMMANDS);
    await expect(actions.setCaptureEnabled(enabled)).resolves.toBe(enabled);
    expect(shell?.invocations.map((call) => [call.command, call.args])).toEqual(calls);
  });

  it('turned off stops when the local switch cannot be set, leaving the business switch alone', async () => {
    const actions = actionsWith({
      ...SWITCH_COMMANDS,
      set_unknown_caller_capture_preference: () => {
        throw 'UNKNOWN_CALLER_PREFERENCE_WRITE_FAILED';
      },
    });
    await expect(actions.setCaptureEnabled(false)).rejects.toMatchObject({ code: 'UNKNOWN_CALLER_PREFERENCE_WRITE_FAILED' });
    expect(shell?.commands()).toEqual(['set_unknown_caller_capture_preference']);
  });

  it('answers the business reply, which the native side may have settled', async () => {
    const actions = actionsWith({ ...SWITCH_COMMANDS, set_unknown_caller_business_capture_preference: () => projection(false) });
    await expect(actions.setCaptureEnabled(true)).resolves.toBe(false);
  });

  it.each([
    ['neither switch', false, false, true, false],
    ['the local switch', true, false, true, true],
    ['the business switch', false, true, true, true],
  ])('reads as on with %s on', async (_name, local, business, _ok, expected) => {
    const actions = actionsWith({
      get_unknown_caller_capture_preference: () => projection(local),
      get_unknown_caller_business_capture_preference: () => projection(business),
    });
    await expect(actions.getCaptureEnabled()).resolves.toBe(expected);
  });

  it.each([
    ['a failed read', () => Promise.reject('UNKNOWN_CALLER_PREFERENCE_READ_FAILED'), 'UNKNOWN_CALLER_PREFERENCE_READ_FAILED'],
    ['a reply with an unknown key', () => ({ ...projection(true), extra: 1 }), 'UNKNOWN_CALLER_PREFERENCE_REPLY_INVALID'],
  ])('fails to read on %s of either switch', async (_name, business, code) => {
    const actions = actionsWith({ get_unknown_caller_capture_preference: () => projection(true), get_unknown_caller_business_capture_preference: business });
    await expect(actions.getCaptureEnabled()).rejects.toMatchObject({ code });
  });

  it('keeps the switches in memory outside the shell', async () => {
    const actions = createContactActions({
      localContacts: createLocalContactsBridge(),
      businessCapture: createBusinessContactCaptureBridge(),
      destination: createContactDestinationCommands(),
      runtime: () => ({ contactCreateTargets: () => Promise.resolve([]) }),
    });
    await expect(actions.getCaptureEnabled()).resolves.toBe(false);
    await actions.setCaptureEnabled(true);
    await expect(actions.getCaptureEnabled()).resolves.toBe(true);
  });
});

describe('destination preference and targets', () => {
  it('checks a preference before sending it and checks the reply', async () => {
    const actions = actionsWith({ set_contact_destination_preference: (args) => args.preference });
    await expect(actions.setPreference({ specVersion: '1.0', mode: 'business', providerKey: 'hub_spot' })).resolves.toEqual({
      specVersion: '1.0',
      mode: 'business',
      providerKey: 'hub_spot',
    });
    await expect(actions.setPreference({ specVersion: '1.0', mode: 'local', providerKey: 'x' } as never)).rejects.toMatchObject({
      code: 'CONTACT_DESTINATION_INVALID',
    });
    expect(shell?.commands()).toEqual(['set_contact_destination_preference']);
  });

  it('refuses a stored preference the web schema does not know', async () => {
    const actions = actionsWith({ get_contact_destination_preference: () => ({ specVersion: '1.1', mode: 'automatic' }) });
    await expect(actions.getPreference()).rejects.toMatchObject({ code: 'CONTACT_DESTINATION_REPLY_INVALID' });
  });

  it('starts automatic and remembers the preference outside the shell', async () => {
    const actions = createContactActions({
      localContacts: createLocalContactsBridge(),
      businessCapture: createBusinessContactCaptureBridge(),
      destination: createContactDestinationCommands(),
      runtime: () => ({ contactCreateTargets: () => Promise.resolve([]) }),
    });
    await expect(actions.getPreference()).resolves.toEqual({ specVersion: '1.0', mode: 'automatic' });
    await actions.setPreference({ specVersion: '1.0', mode: 'local' });
    await expect(actions.getPreference()).resolves.toEqual({ specVersion: '1.0', mode: 'local' });
  });

  it.each([
    ['20 targets', 20, true],
    ['21 targets', 21, false],
  ])('takes %s: %s', async (_name, count, accepted) => {
    const targets = Array.from({ length: count }, (_, index) => ({ providerKey: `p${index}`, displayName: `P ${index}`, optionalFields: [] }));
    const actions = actionsWith({}, () => Promise.resolve(targets));
    const result = actions.targets();
    if (accepted) await expect(result).resolves.toHaveLength(count);
    else await expect(result).rejects.toMatchObject({ code: 'BUSINESS_CONTACT_TARGETS_INVALID' });
  });
});
