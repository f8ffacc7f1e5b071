// What every adapter's phone rule shares: the country calling codes and the trunk zero people write
// after one.

// Country calling codes are prefix-free: the first digits of an international number name exactly
// one code. Zones 1 and 7 are one digit, the codes below two digits, every other code three digits
// (docs/calling-codes.md lists them all).
const TWO_DIGIT_CODES = new Set([
  '20', '27',
  '30', '31', '32', '33', '34', '36', '39',
  '40', '41', '43', '44', '45', '46', '47', '48', '49',
  '51', '52', '53', '54', '55', '56', '57', '58',
  '60', '61', '62', '63', '64', '65', '66',
  '81', '82', '84', '86',
  '90', '91', '92', '93', '94', '95', '98',
]);

export function callingCodeLength(digits: string): 1 | 2 | 3 {
  if (digits.startsWith('1') || digits.startsWith('7')) return 1;
  return TWO_DIGIT_CODES.has(digits.slice(0, 2)) ? 2 : 3;
}

// The codes whose national significant numbers may begin with 0 (Italy: +39 06 …), so a 0 after
// them is part of the number. From libphonenumber's metadata (libphonenumber-js 1.13.18,
// metadata.max.json): the codes of which some region's national number pattern admits a leading 0.
// The native side names the same set (contacts/calling_codes.cpp).
export const NATIONAL_ZERO_CODES: ReadonlySet<string> = new Set([
  '39', '47', '62', '66', '81', '82', '91',
  '225', '226', '227', '229', '241', '242', '247', '250', '267', '268', '359', '378',
  '501', '507', '598', '676', '679', '687', '800', '853', '881', '888', '974', '992',
]);

// "+49 (0)30 …", "+49 030 …", "+49 (030) …": after a code whose national numbers never begin with 0,
// a 0 is the trunk prefix of the national spelling, no part of the international number. Given
// "+" and digits, answers them without that 0; any other text as it is.
export function withoutTrunkZero(international: string): string {
  if (!international.startsWith('+')) return international;
  const digits = international.slice(1);
  const length = callingCodeLength(digits);
  if (digits.charAt(length) !== '0' || NATIONAL_ZERO_CODES.has(digits.slice(0, length))) return international;
  return `+${digits.slice(0, length)}${digits.slice(length + 1)}`;
}

// Direction marks, zero-width spaces and byte-order marks (Unicode format characters) that a number
// copied from a contact card or a document carries unseen.
const FORMAT_CHARACTERS = /\p{Cf}/gu;

export function withoutFormatCharacters(text: string): string {
  return text.replace(FORMAT_CHARACTERS, '');
}
