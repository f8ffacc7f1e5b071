import { describe, expect, it } from 'vitest';
import { CodedError, errorCode } from './failureCode';

describe('errorCode', () => {
  it.each([
    ['a native refusal as text', 'BUSINESS_CONNECTOR_VAULT_WRITE_FAILED', 'BUSINESS_CONNECTOR_VAULT_WRITE_FAILED'],
    ['a coded error', new CodedError('CALL_POPUP_READY_TIMEOUT'), 'CALL_POPUP_READY_TIMEOUT'],
    ['an error carrying a code beside its own message', Object.assign(new Error('Identity request failed'), { code: 'AUTH_INVALID' }), 'AUTH_INVALID'],
    ['a plain object carrying a code', { code: 'AUTH_REVOKED' }, 'AUTH_REVOKED'],
    ['a plain error thrown with a code as its message', new Error('BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED'), 'BUSINESS_OAUTH_REAUTHORIZATION_REQUIRED'],
    // A shell refusal without a code keeps none, whatever its message says.
    ['an error whose code is null', Object.assign(new Error('LOOKS_LIKE_A_CODE'), { code: null }), null],
    ['an error whose code is not a text', Object.assign(new Error('Shell command failed'), { code: 401 }), null],
    ['an error with free text', new Error('vault key missing'), null],
    ['an error whose message only holds a code', new Error('failed: LOCAL_TABULAR_KEY_INVALID'), null],
    ['a message-like object that is no error', { message: 'AUTH_INVALID' }, null],
    ['null', null, null],
    ['undefined', undefined, null],
    ['a number', 42, null],
  ])('reads %s', (_name, failure, code) => {
    expect(errorCode(failure)).toBe(code);
  });
});
