import { z } from 'zod/mini';
import { maxUtf16Units } from '@rir-cti/connector-sdk/text';
import * as shellClient from '../shell/shellClient';
import { checked, type ContactsShell } from './localContacts';

// Where a newly named caller goes, from the pop-up and from the call history alike.

// Wider than the native rule on purpose: a key with "." or "_" is refused there, not here.
export const ProviderKeySchema = z.string().check(z.regex(/^[a-z0-9._-]{1,80}$/u));
const specVersion = z.literal('1.0');

export const ContactDestinationPreferenceSchema = z.discriminatedUnion('mode', [
  z.strictObject({ specVersion, mode: z.literal('automatic') }),
  z.strictObject({ specVersion, mode: z.literal('local') }),
  z.strictObject({ specVersion, mode: z.literal('business'), providerKey: ProviderKeySchema }),
]);
export type ContactDestinationPreference = z.infer<typeof ContactDestinationPreferenceSchema>;

export const AUTOMATIC_CONTACT_DESTINATION: ContactDestinationPreference = { specVersion: '1.0', mode: 'automatic' };

export const BusinessContactOptionalFieldSchema = z.enum(['last-name', 'company-name']);
export type BusinessContactOptionalField = z.infer<typeof BusinessContactOptionalFieldSchema>;

const trimmedName = z.string().check(z.trim(), z.minLength(1), maxUtf16Units(80));

export const BusinessContactTargetSchema = z.strictObject({
  providerKey: ProviderKeySchema,
  displayName: trimmedName,
  optionalFields: z
    .array(BusinessContactOptionalFieldSchema)
    .check(
      z.maxLength(2),
      z.refine((fields) => new Set(fields).size === fields.length),
    ),
});
export type BusinessContactTarget = z.infer<typeof BusinessContactTargetSchema>;

export const MAXIMUM_CONTACT_TARGETS = 20;

const ContactTargetsSchema = z.array(BusinessContactTargetSchema).check(z.maxLength(MAXIMUM_CONTACT_TARGETS));

// The runtime's writable business systems as the pop-up, the settings and the history take them.
export function checkedContactTargets(targets: unknown): BusinessContactTarget[] {
  return checked(ContactTargetsSchema, targets, 'BUSINESS_CONTACT_TARGETS_INVALID');
}

export const ContactDestinationSchema = z.discriminatedUnion('kind', [
  z.strictObject({ kind: z.literal('local'), displayName: z.string().check(z.minLength(1), maxUtf16Units(80)) }),
  z.strictObject({
    kind: z.literal('business'),
    providerKey: ProviderKeySchema,
    displayName: trimmedName,
    optionalFields: BusinessContactTargetSchema.shape.optionalFields,
  }),
]);
export type ContactDestination = z.infer<typeof ContactDestinationSchema>;

export const LOCAL_CONTACT_BOOK_NAME = 'Lokales Telefonbuch';

// Both local, or both the same business system: what a save compares with the preparation.
export function isSameContactDestination(left: ContactDestination, right: ContactDestination): boolean {
  if (left.kind === 'local' || right.kind === 'local') return left.kind === right.kind;
  return left.providerKey === right.providerKey;
}

const businessDestination = (target: BusinessContactTarget): ContactDestination => ({
  kind: 'business',
  providerKey: target.providerKey,
  displayName: target.displayName,
  optionalFields: [...target.optionalFields],
});

// An explicitly chosen business system is never replaced: when it cannot take contacts now,
// there is no destination at all.
export function resolveContactDestination(
  preference: ContactDestinationPreference,
  targets: readonly BusinessContactTarget[],
): ContactDestination | null {
  switch (preference.mode) {
    case 'local':
      return { kind: 'local', displayName: LOCAL_CONTACT_BOOK_NAME };
    case 'business': {
      const target = targets.find((candidate) => candidate.providerKey === preference.providerKey);
      return target ? businessDestination(target) : null;
    }
    case 'automatic': {
      const [first] = [...targets].sort((left, right) => left.providerKey.localeCompare(right.providerKey));
      return first ? businessDestination(first) : { kind: 'local', displayName: LOCAL_CONTACT_BOOK_NAME };
    }
  }
}

export type ContactDestinationCommands = {
  get(): Promise<ContactDestinationPreference>;
  set(preference: ContactDestinationPreference): Promise<ContactDestinationPreference>;
};

// The two destination commands; in a plain browser the preference lives in memory, automatic at first.
export function createContactDestinationCommands(shell: ContactsShell = shellClient): ContactDestinationCommands {
  let preview: ContactDestinationPreference = AUTOMATIC_CONTACT_DESTINATION;
  return {
    async get() {
      if (!shell.isInsideDesktopShell()) return preview;
      const reply = await shell.invoke('get_contact_destination_preference');
      return checked(ContactDestinationPreferenceSchema, reply, 'CONTACT_DESTINATION_REPLY_INVALID');
    },
    async set(preference) {
      const valid = checked(ContactDestinationPreferenceSchema, preference, 'CONTACT_DESTINATION_INVALID');
      if (!shell.isInsideDesktopShell()) {
        preview = valid;
        return valid;
      }
      const reply = await shell.invoke('set_contact_destination_preference', { preference: valid });
      return checked(ContactDestinationPreferenceSchema, reply, 'CONTACT_DESTINATION_REPLY_INVALID');
    },
  };
}

// One instance for the whole web UI, so that the in-memory preference of a plain browser is the
// same for the settings, the pop-up and the call history.
export const contactDestinationCommands: ContactDestinationCommands = createContactDestinationCommands();
