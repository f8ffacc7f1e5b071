import { callingCodeLength } from '@rir-cti/connector-sdk/phone';

// The national number of an international one ("+4930123456" gives "30123456"): the digits after
// the country calling code.
export function nationalNumber(international: string): string {
  const digits = international.replace(/^\+/u, '');
  return digits.slice(callingCodeLength(digits));
}
