import { z } from 'zod/mini';
import { maxUtf16Units } from '@rir-cti/connector-sdk/text';
import { CodedError } from '@rir-cti/contracts/failureCode';
import { E164PhoneNumberSchema } from '@rir-cti/contracts/relay';
import * as shellClient from '../shell/shellClient';

// A contact as the web UI hands it to the local book: the name trimmed, 1 to 160 UTF-16 units.
export const LocalContactSchema = z.strictObject({
  phoneNumber: E164PhoneNumberSchema,
  displayName: z.string().check(z.trim(), z.minLength(1), maxUtf16Units(160)),
});
export type LocalContact = z.infer<typeof LocalContactSchema>;

// The book bounds a name by 160 whole characters, which can take up to 320 UTF-16 units; a reply
// is read with that bound, so a stored name of supplementary characters stays readable here.
const StoredLocalContactSchema = z.strictObject({
  phoneNumber: E164PhoneNumberSchema,
  displayName: z.string().check(z.trim(), z.minLength(1), maxUtf16Units(320)),
});

export const CapturePreferenceProjectionSchema = z.strictObject({ specVersion: z.literal('1.0'), enabled: z.boolean() });
export type CapturePreferenceProjection = z.infer<typeof CapturePreferenceProjectionSchema>;

// A record or reply outside its schema: nothing was sent, or the reply is not trusted.
export function checked<T>(schema: z.ZodMiniType<T>, value: unknown, code: string): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new CodedError(code);
  return parsed.data;
}

export type LocalContactsBridge = {
  lookup(phoneNumber: string, expectedAccountScope?: string): Promise<LocalContact | null>;
  upsert(contact: LocalContact): Promise<LocalContact>;
  getCapturePreference(): Promise<CapturePreferenceProjection>;
  setCapturePreference(enabled: boolean): Promise<CapturePreferenceProjection>;
};

export type ContactsShell = Pick<typeof shellClient, 'invoke' | 'isInsideDesktopShell'>;

export type CapturePreferenceSwitch = {
  get(): Promise<CapturePreferenceProjection>;
  set(enabled: boolean): Promise<CapturePreferenceProjection>;
};

// One capture switch of the native side, read and set by its two commands; in a plain browser an
// in-memory flag, off at first.
export function capturePreferenceSwitch(shell: ContactsShell, commands: { get: string; set: string }): CapturePreferenceSwitch {
  let previewEnabled = false;
  return {
    async get() {
      if (!shell.isInsideDesktopShell()) return { specVersion: '1.0', enabled: previewEnabled };
      const reply = await shell.invoke(commands.get);
      return checked(CapturePreferenceProjectionSchema, reply, 'UNKNOWN_CALLER_PREFERENCE_REPLY_INVALID');
    },
    async set(enabled) {
      if (!shell.isInsideDesktopShell()) {
        previewEnabled = enabled;
        return { specVersion: '1.0', enabled };
      }
      const reply = await shell.invoke(commands.set, { enabled });
      return checked(CapturePreferenceProjectionSchema, reply, 'UNKNOWN_CALLER_PREFERENCE_REPLY_INVALID');
    },
  };
}

// The adapter to the encrypted local contact book and the local capture switch. In a plain browser
// it keeps contacts and the switch in memory, so the pages can be tried without the program.
export function createLocalContactsBridge(shell: ContactsShell = shellClient): LocalContactsBridge {
  const previewContacts = new Map<string, LocalContact>();
  const capture = capturePreferenceSwitch(shell, {
    get: 'get_unknown_caller_capture_preference',
    set: 'set_unknown_caller_capture_preference',
  });

  return {
    async lookup(phoneNumber, expectedAccountScope) {
      if (!shell.isInsideDesktopShell()) return previewContacts.get(phoneNumber) ?? null;
      const reply = await shell.invoke('lookup_local_contact', {
        phoneNumber,
        ...(expectedAccountScope === undefined ? {} : { expectedAccountScope }),
      });
      return reply === null ? null : checked(StoredLocalContactSchema, reply, 'LOCAL_CONTACT_REPLY_INVALID');
    },
    async upsert(contact) {
      const valid = checked(LocalContactSchema, contact, 'LOCAL_CONTACT_RECORD_INVALID');
      if (!shell.isInsideDesktopShell()) {
        previewContacts.set(valid.phoneNumber, valid);
        return valid;
      }
      const reply = await shell.invoke('upsert_local_contact', { phoneNumber: valid.phoneNumber, displayName: valid.displayName });
      return checked(LocalContactSchema, reply, 'LOCAL_CONTACT_REPLY_INVALID');
    },
    getCapturePreference: () => capture.get(),
    setCapturePreference: (enabled) => capture.set(enabled),
  };
}

export const localContacts: LocalContactsBridge = createLocalContactsBridge();
