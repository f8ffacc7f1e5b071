// How the web side reads the code of a failure, whatever raised it: a native command rejects with
// the code text itself, the web side's own errors carry it as `code`, and a plain error thrown with
// a code as its message counts as that code. Every package and the web UI read codes through here.

const CODE = /^[A-Z][A-Z0-9_]*$/u;

// Upper-case letters, digits and underscores, beginning with a letter: the form of every code.
export function isFailureCode(text: string): boolean {
  return CODE.test(text);
}

// A failure that is nothing but its code: the message and `code` are the code text.
export class CodedError extends Error {
  readonly code: string;

  constructor(code: string) {
    super(code);
    this.name = 'CodedError';
    this.code = code;
  }
}

// The failure's code, or null when it carries none. A `code` that is not a text counts as none.
export function errorCode(error: unknown): string | null {
  if (typeof error === 'string') return error;
  if (typeof error !== 'object' || error === null) return null;
  if ('code' in error) return typeof error.code === 'string' ? error.code : null;
  return error instanceof Error && isFailureCode(error.message) ? error.message : null;
}
