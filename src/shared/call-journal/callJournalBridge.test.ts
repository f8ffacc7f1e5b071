import { afterEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../shell/testing/fakeShell';
import { CALL_JOURNAL_UPDATED_EVENT, callJournalBridge, type CallJournalEntry, type CallJournalWrite } from './callJournalBridge';

const RECORD: CallJournalWrite = {
  callId: 'call-1',
  providerKey: 'webex-calling',
  direction: 'inbound',
  status: 'ended',
  remoteNumber: '+4930123456',
  startedAtEpochMs: 1_000,
  endedAtEpochMs: 121_000,
  durationSeconds: 120,
};

function entry(index: number, extra: Record<string, unknown> = {}): CallJournalEntry {
  const { callId: _callId, ...rest } = RECORD;
  void _callId;
  return { journalId: `00000000-0000-4000-8000-${String(index).padStart(12, '0')}`, ...rest, ...extra };
}

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
});

function emitted(fake: FakeShell) {
  return fake.invocations.filter((call) => call.command === 'plugin:event|emit_to');
}

describe('callJournalBridge.upsert', () => {
  it('stores the record, then tells the main window without a payload', async () => {
    shell = installFakeShell({ answers: { upsert_call_journal: () => null } });
    await callJournalBridge.upsert({ ...RECORD, localNumber: '+4940654321' });
    expect(shell.commands()).toEqual(['upsert_call_journal', 'plugin:event|emit_to']);
    expect(shell.invocations[0]?.args).toEqual({ record: { ...RECORD, localNumber: '+4940654321' } });
    expect(emitted(shell)[0]?.args).toEqual({ target: 'main', event: CALL_JOURNAL_UPDATED_EVENT, payload: undefined });
  });

  it.each([
    ['an end before the start', { endedAtEpochMs: 999 }],
    ['a duration above a week', { durationSeconds: 604_801 }],
    ['a callId of 129 characters', { callId: 'c'.repeat(129) }],
    ['a status that is not terminal', { status: 'ringing' }],
    ['a local number with a leading zero', { localNumber: '+0301234567' }],
    ['a negative start', { startedAtEpochMs: -1 }],
    ['an unknown key', { journalId: '00000000-0000-4000-8000-000000000001' }],
  ])('refuses %s before any command and announces nothing', async (_name, change) => {
    shell = installFakeShell({ answers: { upsert_call_journal: () => null } });
    await expect(callJournalBridge.upsert({ ...RECORD, ...change } as CallJournalWrite)).rejects.toMatchObject({
      code: 'CALL_JOURNAL_RECORD_INVALID',
    });
    expect(shell.commands()).toEqual([]);
  });

  it('accepts equal start and end times', async () => {
    shell = installFakeShell({ answers: { upsert_call_journal: () => null } });
    await callJournalBridge.upsert({ ...RECORD, endedAtEpochMs: 1_000, durationSeconds: 0 });
    expect(emitted(shell)).toHaveLength(1);
  });

  it('passes a refusal on with its code and announces nothing', async () => {
    shell = installFakeShell({
      answers: {
        upsert_call_journal: () => {
          throw 'CALL_JOURNAL_WRITE_FAILED';
        },
      },
    });
    await expect(callJournalBridge.upsert(RECORD)).rejects.toMatchObject({ code: 'CALL_JOURNAL_WRITE_FAILED' });
    expect(emitted(shell)).toEqual([]);
  });

  it('fails when the announcement fails although the record is stored', async () => {
    shell = installFakeShell({
      answers: {
        upsert_call_journal: () => null,
        'plugin:event|emit_to': () => {
          throw 'Command plugin:event|emit_to not allowed by ACL';
        },
      },
    });
    await expect(callJournalBridge.upsert(RECORD)).rejects.toMatchObject({ command: 'plugin:event|emit_to', code: null });
    expect(shell.commands()[0]).toBe('upsert_call_journal');
  });
});

describe('callJournalBridge reads', () => {
  it('lists with the filter and checks every entry', async () => {
    const entries = [entry(1), entry(2, { localNumber: '+4940654321' })];
    shell = installFakeShell({ answers: { list_call_journal: () => entries } });
    await expect(callJournalBridge.list({ fromEpochMs: 0, toEpochMs: 5 })).resolves.toEqual(entries);
    expect(shell.invocations[0]?.args).toEqual({ filter: { fromEpochMs: 0, toEpochMs: 5 } });
  });

  it.each([
    ['1,001 entries', Array.from({ length: 1_001 }, (_, index) => entry(index))],
    ['an entry with an unknown key', [entry(1, { callId: 'x' })]],
    ['an entry whose id is no UUID', [entry(1, { journalId: 'j-1' })]],
    ['no array', { entries: [] }],
    ['a bad entry in its last slice', Array.from({ length: 1_000 }, (_, index) => (index === 999 ? entry(index, { journalId: 'j-1' }) : entry(index)))],
  ])('refuses a list reply of %s', async (_name, reply) => {
    shell = installFakeShell({ answers: { list_call_journal: () => reply } });
    await expect(callJournalBridge.list({})).rejects.toMatchObject({ code: 'CALL_JOURNAL_REPLY_INVALID' });
  });

  it('accepts exactly 1,000 entries', async () => {
    shell = installFakeShell({ answers: { list_call_journal: () => Array.from({ length: 1_000 }, (_, index) => entry(index)) } });
    const listed = await callJournalBridge.list({});
    expect(listed).toHaveLength(1_000);
    // The order of the reply survives the slices.
    expect(listed.map((record) => record.journalId)).toEqual(Array.from({ length: 1_000 }, (_, index) => entry(index).journalId));
  });

  it('refuses a filter whose start lies after its end without a command', async () => {
    shell = installFakeShell({ answers: { list_call_journal: () => [] } });
    await expect(callJournalBridge.list({ fromEpochMs: 6, toEpochMs: 5 })).rejects.toMatchObject({ code: 'CALL_JOURNAL_FILTER_INVALID' });
    expect(shell.commands()).toEqual([]);
  });

  it.each([
    [0, true],
    [1_000_000, true],
    [1_000_001, false],
    [-1, false],
    [2.5, false],
  ])('count reply %s is accepted: %s', async (reply, valid) => {
    shell = installFakeShell({ answers: { count_call_journal: () => reply } });
    const counted = callJournalBridge.count({ fromEpochMs: 1 });
    if (valid) await expect(counted).resolves.toBe(reply);
    else await expect(counted).rejects.toMatchObject({ code: 'CALL_JOURNAL_REPLY_INVALID' });
  });

  it('deletes everything and announces it', async () => {
    shell = installFakeShell({ answers: { delete_call_journal: () => null } });
    await callJournalBridge.deleteAll();
    expect(shell.commands()).toEqual(['delete_call_journal', 'plugin:event|emit_to']);
  });
});

describe('outside the desktop shell', () => {
  it.each([
    ['upsert', () => callJournalBridge.upsert(RECORD)],
    ['list', () => callJournalBridge.list({})],
    ['count', () => callJournalBridge.count({})],
    ['deleteAll', () => callJournalBridge.deleteAll()],
  ])('%s fails with EDGE_RUNTIME_UNAVAILABLE', async (_name, call) => {
    await expect(call()).rejects.toThrow('EDGE_RUNTIME_UNAVAILABLE');
  });
});
