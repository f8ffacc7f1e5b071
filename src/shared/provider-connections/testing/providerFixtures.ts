import type { SealedBusinessCredentialEnvelope } from '@rir-cti/contracts/businessOAuth';
import type { FetchFunction } from '../../http/requestWithTimeout';
import type { ActiveDesktopSession } from '../../session/activeSession';
import { testSession } from '../../session/testing/sessionFixtures';
import type { SessionAccess } from '../sessionRetry';

export const CONTEXT_ID = '3f2b8c1d-6a4e-4f7b-9c0d-1e2f3a4b5c6d';
export const DEVICE_KEY = 'D'.repeat(43);
export const BROKER_KEY = 'B'.repeat(43);
export const TOKEN_A = 'a'.repeat(43);
export const TOKEN_B = 'b'.repeat(43);

export function envelope(purpose: SealedBusinessCredentialEnvelope['purpose'] = 'credential-handoff', contextId = CONTEXT_ID): SealedBusinessCredentialEnvelope {
  return {
    version: 1,
    algorithm: 'X25519-HKDF-SHA256-AES-256-GCM',
    providerKey: 'hubspot',
    purpose,
    contextId,
    senderPublicKey: BROKER_KEY,
    salt: 'S'.repeat(43),
    nonce: 'N'.repeat(16),
    ciphertext: 'C'.repeat(40),
  };
}

export const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json', ...headers } });

export const apiError = (status: number, code: string) => json(status, { specVersion: '1.0', error: { code, requestId: 'req-1' } });

// Answers each request with the next response of the list and records them; the last entry repeats,
// which only a function (a new response each time) can do.
export function scriptedFetch(...responses: (Response | Error | (() => Response))[]) {
  const requests: { url: string; init: RequestInit | undefined }[] = [];
  let index = 0;
  const fetchFunction = vi.fn<FetchFunction>((url, init) => {
    requests.push({ url, init });
    const next = responses[Math.min(index, responses.length - 1)];
    index += 1;
    if (next instanceof Error) return Promise.reject(next);
    if (typeof next === 'function') return Promise.resolve(next());
    if (next === undefined || next.bodyUsed) return Promise.resolve(new Response(null, { status: 500 }));
    return Promise.resolve(next);
  });
  return { fetchFunction, requests };
}

// A session that renews to the next token in the list, or signs out (null) at the list's end.
export function sessionAccess(tokens: (string | null | Error)[] = [TOKEN_B], first: string | null = TOKEN_A) {
  let current: ActiveDesktopSession | null = first === null ? null : testSession(first);
  const renewals = tokens.slice();
  const refresh = vi.fn(async () => {
    const next = renewals.shift() ?? null;
    if (next instanceof Error) throw next;
    current = next === null ? null : testSession(next);
    return current;
  });
  const access: SessionAccess = { current: () => current, refresh };
  return { access, refresh };
}
