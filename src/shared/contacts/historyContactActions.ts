import { z } from 'zod/mini';
import { cutToUtf16Units, maxUtf16Units } from '@rir-cti/connector-sdk/text';
import { CodedError, errorCode } from '@rir-cti/contracts/failureCode';
import { UuidSchema } from '@rir-cti/contracts/identity';
import { E164PhoneNumberSchema } from '@rir-cti/contracts/relay';
import { BusinessContactDraftSchema } from '../call-popup/callPopupContract';
import { CallJournalEntrySchema, type CallJournalEntry } from '../call-journal/callJournalBridge';
import { EDGE_RUNTIME_UNAVAILABLE } from '../errors/edgeRuntimeUnavailable';
import { businessConnectorRuntime, type BusinessConnectorRuntime } from '../provider-connections/businessConnectorRuntime';
import * as shellClient from '../shell/shellClient';
import {
  checkedContactTargets,
  contactDestinationCommands,
  ContactDestinationSchema,
  isSameContactDestination,
  LOCAL_CONTACT_BOOK_NAME,
  ProviderKeySchema,
  resolveContactDestination,
  type BusinessContactTarget,
  type ContactDestination,
  type ContactDestinationPreference,
} from './contactDestination';
import { checked, localContacts, type ContactsShell, type LocalContactsBridge } from './localContacts';
import { readBusinessOperationScope } from './operationScope';

// The contact side of the call history: whether the caller of a journal record is already known
// somewhere, and saving an unknown caller to the destination of the settings. Every step is bound
// to the account generation and the business operation scope taken at its start, so nothing of a
// previous account is shown or written after a sign-in or sign-out.

const SourceNameSchema = z.string().check(z.trim(), z.minLength(1), maxUtf16Units(80));

export const MAXIMUM_MATCH_NAME_UNITS = 4_096;

export const ExistingHistoryContactSchema = z.strictObject({
  source: z.discriminatedUnion('kind', [
    z.strictObject({ kind: z.literal('local'), displayName: SourceNameSchema }),
    z.strictObject({ kind: z.literal('business'), providerKey: ProviderKeySchema, displayName: SourceNameSchema }),
  ]),
  displayName: z.optional(z.string().check(z.trim(), z.minLength(1), maxUtf16Units(MAXIMUM_MATCH_NAME_UNITS))),
});
export type ExistingHistoryContact = z.infer<typeof ExistingHistoryContactSchema>;
export type ContactSource = ExistingHistoryContact['source'];

// The local book and at most 20 business systems.
const MAXIMUM_MATCHES = 21;

const ExistingPreparationSchema = z.strictObject({
  status: z.literal('existing'),
  matches: z.array(ExistingHistoryContactSchema).check(z.minLength(1), z.maxLength(MAXIMUM_MATCHES)),
});

export const HistoryContactPreparationSchema = z.discriminatedUnion('status', [
  ExistingPreparationSchema,
  z.strictObject({ status: z.literal('unavailable') }),
  z.strictObject({ status: z.literal('ready'), destination: ContactDestinationSchema, phoneNumber: E164PhoneNumberSchema }),
]);
export type HistoryContactPreparation = z.infer<typeof HistoryContactPreparationSchema>;

export const HistoryContactSaveInputSchema = z.strictObject({
  journalId: UuidSchema,
  contact: BusinessContactDraftSchema,
  expectedDestination: ContactDestinationSchema,
});
export type HistoryContactSaveInput = z.infer<typeof HistoryContactSaveInputSchema>;
export type HistoryContactDraft = HistoryContactSaveInput['contact'];

// The local book's name rule: trimmed, 1 to 160 UTF-16 units, no C0 or C1 control character. A
// name that breaks it is refused by the book for certain, so it is refused before anything is sent.
export const LOCAL_CONTACT_NAME_UNITS = 160;
const hasControlCharacter = (name: string) =>
  [...name].some((character) => {
    const code = character.codePointAt(0) ?? 0;
    return code < 0x20 || (code >= 0x7f && code <= 0x9f);
  });
export const LocalHistoryContactNameSchema = z
  .string()
  .check(
    z.trim(),
    z.minLength(1),
    maxUtf16Units(LOCAL_CONTACT_NAME_UNITS),
    z.refine((name) => !hasControlCharacter(name), { message: 'No control characters' }),
  );

// The name the local book stores for a contact from the history: first and last name joined by
// one blank; a company is not stored locally.
export function localHistoryContactName(contact: Pick<HistoryContactDraft, 'firstName' | 'lastName'>): string {
  return contact.lastName === undefined ? contact.firstName : `${contact.firstName} ${contact.lastName}`;
}

// "name_invalid" is a certain refusal of the local book's name rule and "book_full" one of its
// 10,000 contacts: nothing was written.
export type ContactActionErrorCode =
  | 'record_unavailable'
  | 'lookup_unavailable'
  | 'destination_unavailable'
  | 'write_outcome_unknown'
  | 'busy'
  | 'name_invalid'
  | 'book_full';

export class ContactActionError extends Error {
  readonly code: ContactActionErrorCode;
  constructor(code: ContactActionErrorCode) {
    super('Contact action could not be completed');
    this.name = 'ContactActionError';
    this.code = code;
  }
}

// Epoch milliseconds: a business contact book read since then also answers a number it does not
// hold, so that one page of the history reads each book at most once.
export type HistoryLookupOptions = { readonly bookReadSince?: number };

export type HistoryContactActions = {
  prepareHistoryContact(journalId: string, options?: HistoryLookupOptions): Promise<HistoryContactPreparation>;
  saveHistoryContact(input: HistoryContactSaveInput): Promise<{ outcome: 'created' | 'existing' }>;
};

export type HistoryContactContext = { readonly expectedAccountGeneration: number; readonly expectedAccountScope: string };

export type HistoryContactClassification =
  | z.infer<typeof ExistingPreparationSchema>
  | { status: 'unknown' }
  | { status: 'unavailable' };

// The steps behind the two actions; only the actions themselves are used elsewhere.
export type HistoryContactFlow = HistoryContactActions & {
  captureContext(): Promise<HistoryContactContext>;
  history(journalId: string, context: HistoryContactContext): Promise<CallJournalEntry>;
  classify(phoneNumber: string, context: HistoryContactContext, options?: HistoryLookupOptions): Promise<HistoryContactClassification>;
  prepareWithContext(journalId: string, context: HistoryContactContext): Promise<HistoryContactPreparation>;
};

export type HistoryLocalSaveInput = { journalId: string; displayName: string; expectedAccountScope: string };

export type HistoryContactNativePort = {
  captureAccountScope(): Promise<unknown>;
  readHistory(journalId: string, expectedAccountScope: string): Promise<unknown>;
  saveLocal(input: HistoryLocalSaveInput): Promise<unknown>;
};

export type HistoryContactPorts = {
  native: HistoryContactNativePort;
  runtime: Pick<BusinessConnectorRuntime, 'getAccountGeneration' | 'assertAccountGeneration' | 'ensureReady' | 'resolveCaller' | 'createContact'>;
  localContacts: Pick<LocalContactsBridge, 'lookup'>;
  destination: {
    getPreference(): Promise<ContactDestinationPreference>;
    targets(): Promise<BusinessContactTarget[]>;
  };
};

export function createHistoryContactNativePort(shell: ContactsShell = shellClient): HistoryContactNativePort {
  const requireShell = () => {
    if (!shell.isInsideDesktopShell()) throw new CodedError(EDGE_RUNTIME_UNAVAILABLE);
  };
  return {
    captureAccountScope: () => readBusinessOperationScope(shell),
    async readHistory(journalId, expectedAccountScope) {
      requireShell();
      return await shell.invoke('read_call_journal_entry', { journalId, expectedAccountScope });
    },
    async saveLocal(input) {
      requireShell();
      return await shell.invoke('save_history_local_contact', { input });
    },
  };
}

const LocalSaveReplySchema = z.strictObject({ outcome: z.enum(['created', 'existing']) });

// The book's certain refusals; any other failure may have written.
const LOCAL_REFUSALS: ReadonlyMap<string | null, ContactActionErrorCode> = new Map([
  ['LOCAL_CONTACT_NAME_INVALID', 'name_invalid'],
  ['LOCAL_CONTACT_LIMIT_REACHED', 'book_full'],
]);

type LookupAnswer = { kind: 'match'; match: ExistingHistoryContact } | { kind: 'not-found' } | { kind: 'ambiguous' };

// The identity values in widget order, trimmed, each once, joined and cut to the match's bound. A value
// that the name already holds as whole words is left out too: a CSV list's "Name" field joins its first
// and last name columns, which are identity fields of their own ("Jürgen Größe", not "Jürgen Größe
// Jürgen Größe").
function businessContactName(widgetIds: readonly string[], values: readonly { widgetId: string; value: string }[]): string {
  let joined = '';
  for (const widgetId of widgetIds) {
    for (const widget of values) {
      if (widget.widgetId !== widgetId) continue;
      const name = widget.value.trim();
      if (name !== '' && !` ${joined} `.includes(` ${name} `)) joined = joined === '' ? name : `${joined} ${name}`;
    }
  }
  return cutToUtf16Units(joined, MAXIMUM_MATCH_NAME_UNITS);
}

// What the prepares running at the same time (a page of the history) read once for all of them.
type SharedReads = {
  readonly generation: number;
  readonly context: Promise<HistoryContactContext>;
  destination: Promise<ContactDestination | null> | null;
  running: number;
};

export function createHistoryContactActions(ports: HistoryContactPorts): HistoryContactFlow {
  const { native, runtime } = ports;
  // Phone numbers whose history save is running.
  const pendingWrites = new Set<string>();
  // Prepares that overlap share one scope read and one destination read, each a few native round
  // trips; one that starts when none runs, or after an account change, reads both afresh.
  let shared: SharedReads | null = null;

  const resolveDestination = async (context: HistoryContactContext): Promise<ContactDestination | null> => {
    const [preference, targets] = await Promise.all([ports.destination.getPreference(), ports.destination.targets()]);
    runtime.assertAccountGeneration(context.expectedAccountGeneration);
    return resolveContactDestination(preference, targets);
  };

  const prepare = async (
    journalId: string,
    context: HistoryContactContext,
    destination: () => Promise<ContactDestination | null>,
    options?: HistoryLookupOptions,
  ): Promise<HistoryContactPreparation> => {
    const entry = await flow.history(journalId, context);
    const classified = await flow.classify(entry.remoteNumber, context, options);
    if (classified.status !== 'unknown') return classified;
    const resolved = await destination();
    if (resolved === null) return { status: 'unavailable' };
    return z.parse(HistoryContactPreparationSchema, { status: 'ready', destination: resolved, phoneNumber: entry.remoteNumber });
  };

  const sharedDestination = (reads: SharedReads, context: HistoryContactContext): Promise<ContactDestination | null> => {
    if (reads.destination === null) {
      const destination = resolveDestination(context);
      destination.catch(() => {
        if (reads.destination === destination) reads.destination = null;
      });
      reads.destination = destination;
    }
    return reads.destination;
  };

  const joinSharedReads = (): SharedReads => {
    const generation = runtime.getAccountGeneration();
    if (shared === null || shared.generation !== generation) {
      const reads: SharedReads = { generation, context: flow.captureContext(), destination: null, running: 0 };
      // A failed read is not handed to the prepares that start after it.
      reads.context.catch(() => {
        if (shared === reads) shared = null;
      });
      shared = reads;
    }
    shared.running += 1;
    return shared;
  };

  const flow: HistoryContactFlow = {
    async captureContext() {
      const expectedAccountGeneration = runtime.getAccountGeneration();
      const expectedAccountScope = checked(UuidSchema, await native.captureAccountScope(), 'BUSINESS_OPERATION_SCOPE_INVALID');
      runtime.assertAccountGeneration(expectedAccountGeneration);
      return { expectedAccountGeneration, expectedAccountScope };
    },

    async history(journalId, context) {
      try {
        runtime.assertAccountGeneration(context.expectedAccountGeneration);
        const id = z.parse(UuidSchema, journalId);
        const entry = z.parse(CallJournalEntrySchema, await native.readHistory(id, context.expectedAccountScope));
        runtime.assertAccountGeneration(context.expectedAccountGeneration);
        if (entry.journalId !== id) throw new Error('Another record was answered');
        return entry;
      } catch {
        throw new ContactActionError('record_unavailable');
      }
    },

    async classify(phoneNumber, context, options = {}) {
      const { expectedAccountGeneration, expectedAccountScope } = context;
      runtime.assertAccountGeneration(expectedAccountGeneration);
      const ready = await runtime.ensureReady().then(
        (snapshots) => ({ snapshots }),
        () => null,
      );
      runtime.assertAccountGeneration(expectedAccountGeneration);
      if (ready === null) return { status: 'unavailable' };

      const local = ports.localContacts.lookup(phoneNumber, expectedAccountScope).then(
        (contact): LookupAnswer =>
          contact === null
            ? { kind: 'not-found' }
            : { kind: 'match', match: { source: { kind: 'local', displayName: LOCAL_CONTACT_BOOK_NAME }, displayName: contact.displayName } },
      );
      const business = ready.snapshots
        .filter((snapshot) => snapshot.connected)
        .map(async (snapshot): Promise<LookupAnswer> => {
          // Identity fields count whether or not the pop-up layout shows them.
          const widgetIds = snapshot.widgets.filter((widget) => widget.presentation === 'person').map((widget) => widget.id);
          const projection = await runtime.resolveCaller({
            expectedAccountGeneration,
            expectedAccountScope,
            providerKey: snapshot.providerKey,
            phoneNumber,
            widgetIds,
            ...(options.bookReadSince === undefined ? {} : { bookReadSince: options.bookReadSince }),
          });
          if (projection.status !== 'resolved') return { kind: projection.status };
          const displayName = businessContactName(widgetIds, projection.widgets);
          return {
            kind: 'match',
            match: {
              source: { kind: 'business', providerKey: snapshot.providerKey, displayName: snapshot.displayName },
              ...(displayName === '' ? {} : { displayName }),
            },
          };
        });
      const settled = await Promise.allSettled([local, ...business]);
      runtime.assertAccountGeneration(expectedAccountGeneration);

      const matches = settled.flatMap((outcome) => (outcome.status === 'fulfilled' && outcome.value.kind === 'match' ? [outcome.value.match] : []));
      if (matches.length > 0) return z.parse(ExistingPreparationSchema, { status: 'existing', matches });
      // A failed or ambiguous lookup leaves open whether the caller is known.
      const allNotFound = settled.every((outcome) => outcome.status === 'fulfilled' && outcome.value.kind === 'not-found');
      return allNotFound ? { status: 'unknown' } : { status: 'unavailable' };
    },

    async prepareWithContext(journalId, context) {
      return await prepare(journalId, context, () => resolveDestination(context));
    },

    async prepareHistoryContact(journalId, options) {
      const reads = joinSharedReads();
      try {
        const context = await reads.context;
        return await prepare(journalId, context, () => sharedDestination(reads, context), options);
      } finally {
        reads.running -= 1;
        if (reads.running === 0 && shared === reads) shared = null;
      }
    },

    async saveHistoryContact(input) {
      const valid = z.parse(HistoryContactSaveInputSchema, input);
      const expectedAccountGeneration = runtime.getAccountGeneration();
      const { contact } = valid;
      // Two records of one number must not run their duplicate checks against each other.
      if (pendingWrites.has(contact.phoneNumber)) throw new ContactActionError('busy');
      pendingWrites.add(contact.phoneNumber);
      try {
        const expectedAccountScope = checked(UuidSchema, await native.captureAccountScope(), 'BUSINESS_OPERATION_SCOPE_INVALID');
        runtime.assertAccountGeneration(expectedAccountGeneration);
        const context: HistoryContactContext = { expectedAccountGeneration, expectedAccountScope };

        const prepared = await flow.prepareWithContext(valid.journalId, context);
        if (prepared.status === 'existing') return { outcome: 'existing' };
        if (prepared.status !== 'ready') throw new ContactActionError('lookup_unavailable');
        if (prepared.phoneNumber !== contact.phoneNumber) throw new ContactActionError('record_unavailable');
        if (!isSameContactDestination(prepared.destination, valid.expectedDestination)) throw new ContactActionError('destination_unavailable');

        const entry = await flow.history(valid.journalId, context);
        runtime.assertAccountGeneration(expectedAccountGeneration);
        if (entry.remoteNumber !== prepared.phoneNumber) throw new ContactActionError('record_unavailable');

        const destination = await resolveDestination(context);
        if (destination === null || !isSameContactDestination(destination, prepared.destination)) {
          throw new ContactActionError('destination_unavailable');
        }

        if (destination.kind === 'local') {
          const name = LocalHistoryContactNameSchema.safeParse(localHistoryContactName(contact));
          if (!name.success) throw new ContactActionError('name_invalid');
          let reply: unknown;
          try {
            reply = await native.saveLocal({ journalId: entry.journalId, displayName: name.data, expectedAccountScope });
          } catch (failure) {
            throw new ContactActionError(LOCAL_REFUSALS.get(errorCode(failure)) ?? 'write_outcome_unknown');
          }
          const outcome = LocalSaveReplySchema.safeParse(reply);
          if (!outcome.success) throw new ContactActionError('write_outcome_unknown');
          return { outcome: outcome.data.outcome };
        }

        try {
          const created = await runtime.createContact({
            expectedAccountGeneration,
            expectedAccountScope,
            providerKey: destination.providerKey,
            phoneNumber: contact.phoneNumber,
            firstName: contact.firstName,
            ...(contact.lastName === undefined ? {} : { lastName: contact.lastName }),
            ...(contact.companyName === undefined ? {} : { companyName: contact.companyName }),
          });
          return { outcome: created.outcome };
        } catch {
          throw new ContactActionError('write_outcome_unknown');
        }
      } finally {
        pendingWrites.delete(contact.phoneNumber);
      }
    },
  };
  return flow;
}

export const historyContactActions: HistoryContactFlow = createHistoryContactActions({
  native: createHistoryContactNativePort(),
  runtime: businessConnectorRuntime,
  localContacts,
  destination: {
    getPreference: () => contactDestinationCommands.get(),
    targets: async () => checkedContactTargets(await businessConnectorRuntime.contactCreateTargets()),
  },
});
