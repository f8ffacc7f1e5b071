// @vitest-environment node
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfigurationDouble } from './configuration';
import { HubSpotDouble } from './hubspot';
import { IdentityDouble } from './identity';
import { LexwareDouble } from './lexware';
import { OAuthBrokerDouble } from './oauth-broker';
import { StateFile, type PersistentDouble } from './persistence';
import { RelayDouble } from './relay';
import { startDouble, type StartedDouble } from './server';

const INSTALLATION = '6f1c2a4e-7b3d-4e8f-9a0b-1c2d3e4f5a6b';

// What one `make run` is made of, as the doubles' main module builds it.
function world() {
  const identity = new IdentityDouble();
  const lexware = new LexwareDouble();
  const hubspot = new HubSpotDouble();
  lexware.reset();
  hubspot.reset();
  const doubles = {
    identity,
    relay: new RelayDouble(),
    configuration: new ConfigurationDouble((token) => identity.resolveAccessToken(token)),
    'oauth-broker': new OAuthBrokerDouble(),
    lexware,
    hubspot,
  };
  return doubles satisfies Record<string, PersistentDouble>;
}

describe('the state a make run keeps', () => {
  const directories: string[] = [];
  const started: StartedDouble[] = [];
  afterEach(async () => {
    await Promise.all(started.splice(0).map((double) => double.close()));
    for (const directory of directories.splice(0)) rmSync(directory, { recursive: true, force: true });
  });
  const statePath = () => {
    const directory = mkdtempSync(join(tmpdir(), 'vir-doubles-state-'));
    directories.push(directory);
    return join(directory, 'service-doubles.state');
  };

  async function serve(identity: IdentityDouble) {
    const running = await startDouble(0, identity.routes());
    started.push(running);
    return async (path: string, body: unknown, token?: string) => {
      const response = await fetch(`${running.url}${path}`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
        body: JSON.stringify(body),
      });
      return { status: response.status, body: (await response.json()) as Record<string, unknown> };
    };
  }

  it('continues where the last run stopped: sessions, connections, keys and contacts', async () => {
    const path = statePath();
    const first = world();
    first.identity.addUser('jana@example.com', 'Bäckerei Nord GmbH');
    const post = await serve(first.identity);
    await post('/v1/auth/otp/send', { email: 'jana@example.com' });
    const otp = first.identity.lastCode('jana@example.com');
    const session = await post('/v1/auth/otp/verify', { email: 'jana@example.com', otp, device: { installationId: INSTALLATION, platform: 'macos' } });
    expect(session.status).toBe(200);
    (first.lexware.keptState().data as { contacts: unknown[] }).contacts.push({ id: 'c-1', person: { firstName: 'Jürgen', lastName: 'Größe' } });
    (first.hubspot.keptState().tokens as Set<string>).add('hubspot-token-of-this-run');
    const file = new StateFile(path, first);
    expect(file.load()).toBe('fresh');
    file.stop();

    const second = world();
    expect(new StateFile(path, second).load()).toBe('restored');
    // The same refresh token renews the session: the user stays signed in.
    const renewed = await (await serve(second.identity))('/v1/auth/refresh', { refreshToken: session.body.refreshToken, deviceInstallationId: INSTALLATION });
    expect(renewed.status).toBe(200);
    expect(second['oauth-broker'].publicKey).toBe(first['oauth-broker'].publicKey);
    expect((second.lexware.keptState().data as { contacts: unknown[] }).contacts).toEqual([{ id: 'c-1', person: { firstName: 'Jürgen', lastName: 'Größe' } }]);
    expect(second.hubspot.keptState().tokens).toEqual(new Set([second.hubspot.defaultCredential, 'hubspot-token-of-this-run']));
  });

  it('writes only when something changed, and sets an unreadable file aside', () => {
    const path = statePath();
    const doubles = world();
    const file = new StateFile(path, doubles);
    file.save();
    const written = readFileSync(path);
    writeFileSync(path, 'not a state');
    file.save();
    expect(readFileSync(path, 'utf8')).toBe('not a state');
    doubles.identity.addUser('neu@example.com');
    file.save();
    expect(readFileSync(path).equals(written)).toBe(false);

    writeFileSync(path, 'not a state');
    expect(new StateFile(path, world()).load()).toBe('unreadable');
    expect(readFileSync(`${path}.unreadable`, 'utf8')).toBe('not a state');
  });
});
