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

// The national number of an international one ("+4930123456" gives "30123456"): the digits after
// the country calling code.
export function nationalNumber(international: string): string {
  const digits = international.replace(/^\+/u, '');
  return digits.slice(callingCodeLength(digits));
}
