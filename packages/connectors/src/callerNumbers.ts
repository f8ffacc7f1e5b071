// Caller numbers every adapter accepts: "+", a first digit 1 to 9, 8 to 15 digits in all.
export const CALLER_NUMBER = /^\+[1-9]\d{7,14}$/u;

export function isCallerNumber(value: unknown): value is string {
  return typeof value === 'string' && CALLER_NUMBER.test(value);
}

// A digit-run prefilter, run before a whole-book reader runs its normaliser on every stored text:
// whether a text holds the caller's digits, so that it may normalise to the caller's number. Those
// normalisers keep the digits in order and drop only invisible format characters, a leading "00"
// or trunk 0 (for "49"), one 0 right after a country code of at most three digits, and trailing
// extension digits: the caller's digits after its first three are always a run of the text's
// digits. False for every text when the number is no caller number, as the normalisers' comparison
// would be.
export function mayContainCallerDigits(phoneNumber: unknown): (text: string) => boolean {
  if (!isCallerNumber(phoneNumber)) return () => false;
  const run = phoneNumber.slice(4);
  // Runs for every text of a whole book: char codes compared in place, without the string a pattern
  // would make of the digits (the run is at most 12 digits long).
  return (text) => {
    for (let start = 0; start < text.length; start++) {
      let at = start;
      let matched = 0;
      while (at < text.length && matched < run.length) {
        const code = text.charCodeAt(at++);
        if (code < 48 || code > 57) {
          if (matched === 0) break;
          continue;
        }
        if (code !== run.charCodeAt(matched)) break;
        matched += 1;
      }
      if (matched === run.length) return true;
    }
    return false;
  };
}
