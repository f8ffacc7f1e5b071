import { z } from 'zod/mini';
import { eachOf, IsoDateTimeSchema, memberOf, textsOf, trimmedText } from '../../answers';

// Lexware's answers as the adapter reads them: members not listed are ignored, and the contact and
// voucher lists are read record by record, so one record outside its schema leaves only itself out.

const text = (maximum: number) => z.optional(z.string().check(z.maxLength(maximum)));
const roleNumber = z.union([z.string().check(z.maxLength(80)), z.int().check(z.minimum(0))]);
const role = z.optional(z.object({ number: z.optional(roleNumber) }));

export const LexwareContactPersonSchema = z.object({
  salutation: text(80),
  firstName: text(160),
  lastName: text(160),
  primary: z.optional(z.boolean()),
  emailAddress: text(320),
  phoneNumber: text(120),
});
export type LexwareContactPerson = z.output<typeof LexwareContactPersonSchema>;

const address = z.object({
  supplement: text(240),
  street: text(240),
  zip: text(40),
  city: text(160),
  countryCode: z.optional(z.string().check(z.regex(/^[A-Z]{2}$/u))),
});

const textGroups = z._default(z.record(z.string().check(z.maxLength(80)), z.array(z.string().check(z.maxLength(500))).check(z.maxLength(100))), {});

export const LexwareContactSchema = z.object({
  id: z.uuid(),
  version: z.optional(z.int().check(z.minimum(0))),
  roles: z._default(z.object({ customer: role, vendor: role }), {}),
  company: z.optional(z.object({ name: trimmedText(1, 240), contactPersons: z.optional(eachOf(LexwareContactPersonSchema, 100)) })),
  person: z.optional(z.object({ salutation: text(80), firstName: text(160), lastName: text(160) })),
  addresses: z._default(
    z.object({ billing: z.optional(eachOf(address, 20)), shipping: z.optional(eachOf(address, 20)) }),
    {},
  ),
  emailAddresses: textGroups,
  phoneNumbers: textGroups,
  note: text(10_000),
  archived: z._default(z.boolean(), false),
});
export type LexwareContact = z.output<typeof LexwareContactSchema>;

const pageNumber = (maximum: number) => z.optional(z.int().check(z.minimum(0), z.maximum(maximum)));

// `wanted` as for eachOf: only the contacts it keeps are read.
export const lexwareContactPageSchema = (wanted?: (candidate: unknown) => boolean) =>
  z.object({
    content: eachOf(LexwareContactSchema, 10_000, wanted),
    first: z.optional(z.boolean()),
    last: z.optional(z.boolean()),
    totalPages: pageNumber(40),
    totalElements: pageNumber(10_000),
    numberOfElements: pageNumber(10_000),
    size: pageNumber(10_000),
    number: pageNumber(39),
  });

export const LexwareContactPageSchema = lexwareContactPageSchema();

// A contact's phone texts, those of every group in the map's order, then each contact person's: of
// the contact as the answer holds it, for the caller lookup's prefilter, and of the contact as read,
// for the match and the contact search. One walk for both, so that the read contact's texts are the
// answer's, less only what reading left out.
// Run on every contact of a whole book: plain loops, without the lists that spreading would make.
export function lexwarePhoneTexts(contact: unknown): string[] {
  const texts: string[] = [];
  const groups = memberOf(contact, 'phoneNumbers');
  if (typeof groups === 'object' && groups !== null) {
    for (const group of Object.values(groups)) texts.push(...textsOf(group));
  }
  const persons = memberOf(memberOf(contact, 'company'), 'contactPersons');
  if (Array.isArray(persons)) {
    for (const person of persons) texts.push(...textsOf(memberOf(person, 'phoneNumber')));
  }
  return texts;
}

export const LexwareContactCreateResponseSchema = z.object({
  id: z.uuid(),
  resourceUri: z.optional(z.url()),
  version: z.optional(z.int().check(z.minimum(0))),
});

// A draft has no open amount yet: it stays in the list and out of the sum.
export const LexwareVoucherSchema = z.object({
  id: z.uuid(),
  voucherType: trimmedText(1, 80),
  voucherStatus: trimmedText(1, 80),
  voucherNumber: trimmedText(1, 120),
  voucherDate: IsoDateTimeSchema,
  dueDate: z.optional(z.nullable(IsoDateTimeSchema)),
  contactId: z.nullable(z.uuid()),
  contactName: z.optional(z.nullable(z.string().check(z.maxLength(240)))),
  totalAmount: z.optional(z.nullable(z.number())),
  openAmount: z.optional(z.nullable(z.number())),
  currency: z.literal('EUR'),
  archived: z.boolean(),
});
export type LexwareVoucher = z.output<typeof LexwareVoucherSchema>;

export const LexwareVoucherPageSchema = z.object({ content: eachOf(LexwareVoucherSchema, 10_000) });
