import { resolveAppBuildChannel, resolveServiceRuntimeMode } from './buildChannel';
import { PRODUCTION_API_ORIGIN, resolvePublicServiceOrigin, SERVICE_CONFIGURATION } from './serviceOrigins';

describe('build channel', () => {
  it.each([
    [undefined, 'test'],
    [null, 'test'],
    ['   ', 'test'],
    [' production ', 'production'],
    ['staging', 'staging'],
    ['test', 'test'],
  ])('%j gives %s', (configured, channel) => {
    expect(resolveAppBuildChannel(configured)).toBe(channel);
  });

  it.each(['Production', 'prod', 'dev'])('refuses %j', (configured) => {
    expect(() => resolveAppBuildChannel(configured)).toThrow('APP_CHANNEL must be production, staging, or test');
  });

  it.each([
    ['production', false, 'production'],
    ['staging', false, 'staging'],
    ['test', false, 'staging'],
    ['production', true, 'development'],
  ] as const)('channel %s with development %s runs in mode %s', (channel, development, mode) => {
    expect(resolveServiceRuntimeMode(channel, development)).toBe(mode);
  });
});

describe('service origins', () => {
  const staging = SERVICE_CONFIGURATION.identity.staging;

  it.each([
    ['development defaults to loopback', null, 'development', 'identity', 'http://127.0.0.1:3101'],
    ['staging defaults to the staging host', null, 'staging', 'relay', SERVICE_CONFIGURATION.relay.staging],
    ['production defaults to the production host', null, 'production', 'business_oauth', PRODUCTION_API_ORIGIN],
    ['localhost is approved', 'http://localhost:3101', 'development', 'identity', 'http://localhost:3101'],
    ['a loopback double in a test build', 'http://127.0.0.1:3105', 'staging', 'configuration', 'http://127.0.0.1:3105'],
    ['a trailing "/" is dropped', `${staging}/`, 'staging', 'identity', staging],
  ] as const)('%s', (_case, configured, mode, service, origin) => {
    expect(resolvePublicServiceOrigin(configured, mode, service)).toBe(origin);
  });

  it.each([
    ['an empty setting', '', 'development', 'identity', 'Invalid identity service origin'],
    ['an unparseable setting', 'not a url', 'staging', 'relay', 'Invalid relay service origin'],
    ['another host', 'https://relay.example.org', 'staging', 'relay', 'Unapproved relay service origin'],
    ['another port of a loopback double', 'http://127.0.0.1:3999', 'development', 'identity', 'Unapproved identity service origin'],
    ['another service\'s port', 'http://127.0.0.1:3102', 'development', 'identity', 'Unapproved identity service origin'],
    ['a path', `${staging}/v1`, 'staging', 'identity', 'Unapproved identity service origin'],
    ['a query', `${staging}/?a=1`, 'staging', 'identity', 'Unapproved identity service origin'],
    ['a fragment', `${staging}/#x`, 'staging', 'identity', 'Unapproved identity service origin'],
    ['user information', 'https://user:pw@identity.staging.zez-ov.de', 'staging', 'identity', 'Unapproved identity service origin'],
    ['plain http to the production host', 'http://api.zez-ov.de', 'production', 'identity', 'Unapproved identity service origin'],
    ['a staging origin in production', staging, 'production', 'identity', 'Unapproved identity service origin for production'],
    ['loopback in production', 'http://127.0.0.1:3101', 'production', 'identity', 'Unapproved identity service origin for production'],
    ['production outside production', PRODUCTION_API_ORIGIN, 'development', 'business_oauth', 'Production business_oauth service is forbidden outside production builds'],
  ] as const)('refuses %s', (_case, configured, mode, service, message) => {
    expect(() => resolvePublicServiceOrigin(configured, mode, service)).toThrow(message);
  });
});
