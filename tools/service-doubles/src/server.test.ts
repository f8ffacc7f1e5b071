// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import { onlyKeys, readJsonObject, RequestError, startDouble, type StartedDouble } from './server';

describe('service double server', () => {
  let started: StartedDouble | undefined;
  afterEach(async () => {
    await started?.close();
    started = undefined;
  });

  it.each([
    ['{"a":1,"a":2}', true],
    ['{"a":{"b":1,"b":1}}', true],
    ['{"a":[{"b":1},{"b":2}]}', false],
    ['{"a":"}","b":"\\"a"}', false],
    ['[1,2]', true],
    ['not json', true],
  ])('reads %s strictly (refused: %s)', (body, refused) => {
    if (refused) expect(() => readJsonObject(body)).toThrow(RequestError);
    else expect(() => readJsonObject(body)).not.toThrow();
  });

  it('refuses keys outside the contract', () => {
    expect(() => onlyKeys({ email: 'a', extra: 1 }, ['email'])).toThrow(RequestError);
  });

  it('answers CORS only for the app origins and the error envelope for unknown routes', async () => {
    started = await startDouble(0, [
      (request) => (request.path === '/ping' ? { status: 200, body: { ok: true } } : undefined),
    ]);
    const ok = await fetch(`${started.url}/ping`, { headers: { origin: 'vir://localhost' } });
    expect(ok.status).toBe(200);
    expect(ok.headers.get('access-control-allow-origin')).toBe('vir://localhost');
    const foreign = await fetch(`${started.url}/ping`, { headers: { origin: 'https://elsewhere.example' } });
    expect(foreign.headers.get('access-control-allow-origin')).toBeNull();
    const missing = await fetch(`${started.url}/nope`);
    expect(missing.status).toBe(404);
    expect(await missing.json()).toMatchObject({ code: 'NOT_FOUND' });
  });
});
