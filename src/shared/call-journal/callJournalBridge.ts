import { z } from 'zod/mini';
import { CodedError } from '@rir-cti/contracts/failureCode';
import { UuidSchema } from '@rir-cti/contracts/identity';
import { EDGE_RUNTIME_UNAVAILABLE } from '../errors/edgeRuntimeUnavailable';
import * as shellClient from '../shell/shellClient';

export const CALL_JOURNAL_UPDATED_EVENT = 'rir://call-journal/updated';
export const MAXIMUM_LISTED_ENTRIES = 1_000;
export const MAXIMUM_COUNT = 1_000_000;

const EpochMillisecondsSchema = z.int().check(z.minimum(0), z.maximum(8_640_000_000_000_000));
const PhoneNumberSchema = z.string().check(z.regex(/^\+[1-9]\d{6,14}$/u));

const journalRecordShape = {
  providerKey: z.string().check(z.minLength(1), z.maxLength(80), z.regex(/^[a-z0-9-]+$/u)),
  direction: z.enum(['inbound', 'outbound']),
  status: z.enum(['ended', 'failed']),
  remoteNumber: PhoneNumberSchema,
  localNumber: z.optional(PhoneNumberSchema),
  startedAtEpochMs: EpochMillisecondsSchema,
  endedAtEpochMs: EpochMillisecondsSchema,
  durationSeconds: z.int().check(z.minimum(0), z.maximum(604_800)),
};

const endsAfterStart = (record: { startedAtEpochMs: number; endedAtEpochMs: number }) =>
  record.endedAtEpochMs >= record.startedAtEpochMs;

export const CallJournalWriteSchema = z
  .strictObject({ callId: z.string().check(z.minLength(1), z.maxLength(128)), ...journalRecordShape })
  .check(z.refine(endsAfterStart));
export type CallJournalWrite = z.infer<typeof CallJournalWriteSchema>;

export const CallJournalEntrySchema = z.strictObject({ journalId: UuidSchema, ...journalRecordShape }).check(z.refine(endsAfterStart));
export type CallJournalEntry = z.infer<typeof CallJournalEntrySchema>;

export const CallJournalFilterSchema = z
  .strictObject({ fromEpochMs: z.optional(EpochMillisecondsSchema), toEpochMs: z.optional(EpochMillisecondsSchema) })
  .check(
    z.refine((filter) => filter.fromEpochMs === undefined || filter.toEpochMs === undefined || filter.fromEpochMs <= filter.toEpochMs),
  );
export type CallJournalFilter = z.infer<typeof CallJournalFilterSchema>;

const CallJournalListSliceSchema = z.array(CallJournalEntrySchema);
// A full list takes tens of milliseconds to check; checked in slices, it never holds the page for a frame.
const LIST_SLICE_ENTRIES = 100;
const CallJournalCountSchema = z.int().check(z.minimum(0), z.maximum(MAXIMUM_COUNT));

export type CallJournalBridge = {
  upsert(record: CallJournalWrite): Promise<void>;
  list(filter: CallJournalFilter): Promise<CallJournalEntry[]>;
  count(filter: CallJournalFilter): Promise<number>;
  deleteAll(): Promise<void>;
};

export type CallJournalShell = Pick<typeof shellClient, 'invoke' | 'emitTo' | 'isInsideDesktopShell'>;

// A record, filter or reply outside its schema; nothing was sent, or the reply is not trusted.
function checked<T>(schema: z.ZodMiniType<T>, value: unknown, code: string): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new CodedError(code);
  return parsed.data;
}

// A turn of the event loop without the clamp nested timers get.
function nextTurn(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

async function checkedList(reply: unknown): Promise<CallJournalEntry[]> {
  if (!Array.isArray(reply) || reply.length > MAXIMUM_LISTED_ENTRIES) throw new CodedError('CALL_JOURNAL_REPLY_INVALID');
  const entries: CallJournalEntry[] = [];
  for (let first = 0; first < reply.length; first += LIST_SLICE_ENTRIES) {
    if (first > 0) await nextTurn();
    entries.push(...checked(CallJournalListSliceSchema, reply.slice(first, first + LIST_SLICE_ENTRIES), 'CALL_JOURNAL_REPLY_INVALID'));
  }
  return entries;
}

// The adapter to the journal commands. After a write or delete that the native side confirmed it
// tells the main window, which reloads history and dashboard; a refused command tells no one.
export function createCallJournalBridge(shell: CallJournalShell = shellClient): CallJournalBridge {
  const requireShell = () => {
    if (!shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
  };
  const announce = () => shell.emitTo('main', CALL_JOURNAL_UPDATED_EVENT);

  return {
    async upsert(record) {
      requireShell();
      const valid = checked(CallJournalWriteSchema, record, 'CALL_JOURNAL_RECORD_INVALID');
      await shell.invoke('upsert_call_journal', { record: valid });
      await announce();
    },
    async list(filter) {
      requireShell();
      const valid = checked(CallJournalFilterSchema, filter, 'CALL_JOURNAL_FILTER_INVALID');
      return await checkedList(await shell.invoke('list_call_journal', { filter: valid }));
    },
    async count(filter) {
      requireShell();
      const valid = checked(CallJournalFilterSchema, filter, 'CALL_JOURNAL_FILTER_INVALID');
      const reply = await shell.invoke('count_call_journal', { filter: valid });
      return checked(CallJournalCountSchema, reply, 'CALL_JOURNAL_REPLY_INVALID');
    },
    async deleteAll() {
      requireShell();
      await shell.invoke('delete_call_journal');
      await announce();
    },
  };
}

export const callJournalBridge: CallJournalBridge = createCallJournalBridge();
