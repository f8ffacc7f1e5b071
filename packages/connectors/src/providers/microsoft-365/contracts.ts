import { z } from 'zod/mini';
import { eachOf, IsoDateTimeSchema, memberOf, optionalText, textsOf, trimmedText } from '../../answers';

// Microsoft Graph's Outlook contacts as the adapter reads them: members not listed are ignored, the
// contact list is read contact by contact and each contact's lists entry by entry, so one odd
// contact or address leaves only itself out. A contact may carry any number of phone numbers.

const phoneTexts = z._default(eachOf(z.string().check(z.maxLength(120))), []);

export const Microsoft365ContactSchema = z.object({
  id: trimmedText(1, 512),
  displayName: optionalText(320),
  givenName: optionalText(160),
  surname: optionalText(160),
  companyName: optionalText(320),
  department: optionalText(320),
  jobTitle: optionalText(320),
  emailAddresses: z._default(eachOf(z.object({ address: trimmedText(1, 320), name: optionalText(320) })), []),
  businessPhones: phoneTexts,
  homePhones: phoneTexts,
  mobilePhone: optionalText(120),
  businessAddress: z.optional(
    z.nullable(
      z.object({
        street: optionalText(500),
        city: optionalText(160),
        state: optionalText(160),
        postalCode: optionalText(40),
        countryOrRegion: optionalText(160),
      }),
    ),
  ),
  personalNotes: optionalText(10_000),
  categories: z._default(eachOf(trimmedText(1, 160), 100), []),
  lastModifiedDateTime: z.optional(z.nullable(IsoDateTimeSchema)),
});
export type Microsoft365Contact = z.output<typeof Microsoft365ContactSchema>;

// `wanted` as for eachOf: only the contacts it keeps are read.
export const microsoft365ContactPageSchema = (wanted?: (candidate: unknown) => boolean) =>
  z.object({
    value: eachOf(Microsoft365ContactSchema, 10_000, wanted),
    '@odata.nextLink': z.optional(z.string().check(z.maxLength(4_096), z.url())),
  });

export const Microsoft365ContactPageSchema = microsoft365ContactPageSchema();

// A contact's phone texts in the order matching uses them ("contact.phone" shows the first that
// matches): of the contact as the answer holds it, for the caller lookup's prefilter, and of the
// contact as read, for the match and the contact search. One walk for both, so that the read
// contact's texts are the answer's, less only what reading left out.
export const microsoft365PhoneTexts = (contact: unknown): string[] => [
  ...textsOf(memberOf(contact, 'businessPhones')),
  ...textsOf(memberOf(contact, 'homePhones')),
  ...textsOf(memberOf(contact, 'mobilePhone')),
];
