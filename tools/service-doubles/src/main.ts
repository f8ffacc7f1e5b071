import type { Server } from 'node:http';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createBusinessCa, type BusinessCa } from './business-ca';
import type { BusinessApiDouble } from './business-server';
import { CONFIGURATION_PORT, ConfigurationDouble } from './configuration';
import { GraphDouble } from './graph';
import { HubSpotDouble } from './hubspot';
import { IDENTITY_PORT, IdentityDouble } from './identity';
import { LexwareDouble } from './lexware';
import { RELAY_PORT, RelayDouble } from './relay';
import { OAUTH_BROKER_PORT, OAuthBrokerDouble } from './oauth-broker';
import { startDouble, type Route, type StartedDouble } from './server';
import { SuperchatDouble } from './superchat';
import { createUpdateFeedDouble, UPDATE_FEED_PORT } from './update-feed';

const identity = new IdentityDouble();
const relay = new RelayDouble();
// The business-API doubles share one CA, made on first use (VIR_BUSINESS_DOUBLES_DIR names its directory).
const businessDoubles: BusinessApiDouble[] = [new HubSpotDouble(), new GraphDouble(), new LexwareDouble(), new SuperchatDouble()];
let businessCa: BusinessCa | undefined;
const ca = (): BusinessCa => (businessCa ??= createBusinessCa(process.env.VIR_BUSINESS_DOUBLES_DIR || undefined));

// Each double registers its port and routes here as it is built; `attach` takes the server itself
// (for WebSocket upgrades); `start` starts a double that serves on its own terms (HTTPS).
export type DoubleEntry =
  | { name: string; port: number; routes: () => Route[]; attach?: (server: Server) => void }
  | { name: string; port: number; start: () => Promise<StartedDouble> };

export const DOUBLES: DoubleEntry[] = [
  { name: 'identity', port: IDENTITY_PORT, routes: () => identity.routes() },
  { name: 'relay', port: RELAY_PORT, routes: () => relay.routes(), attach: (server) => relay.attach(server) },
  // Bearer tokens are the identity double's: the same process knows who signed in.
  {
    name: 'configuration',
    port: CONFIGURATION_PORT,
    routes: () => new ConfigurationDouble((accessToken) => identity.resolveAccessToken(accessToken)).routes(),
  },
  {
    name: 'oauth-broker',
    port: OAUTH_BROKER_PORT,
    routes: () => {
      const broker = new OAuthBrokerDouble();
      console.log(`oauth-broker public key: ${broker.publicKey}`);
      return broker.routes();
    },
  },
  {
    name: 'update-feed',
    port: UPDATE_FEED_PORT,
    routes: () => {
      const double = createUpdateFeedDouble();
      process.on('exit', () => double.close());
      // The test flavour of the app trusts this key through VIR_TEST_UPDATER_PUBKEY.
      console.log(`update-feed public key: ${double.publicKey}`);
      return double.routes;
    },
  },
  ...businessDoubles.map((double) => ({ name: double.name, port: double.port, start: () => double.start(ca()) })),
];

/** The test flavour's settings that send the app's business API requests to the doubles. */
export function businessAppEnvironment(caFile: string, doubles: readonly BusinessApiDouble[] = businessDoubles): Record<string, string> {
  return {
    VIR_TEST_HTTP_CONNECT_TO: doubles.map((double) => `${double.apiHost}:443:127.0.0.1:${double.port}`).join(','),
    VIR_TEST_HTTP_EXTRA_CA: caFile,
  };
}

async function main(): Promise<void> {
  const started: StartedDouble[] = [];
  for (const double of DOUBLES) {
    const running = 'start' in double ? await double.start() : await startDouble(double.port, double.routes());
    if ('attach' in double) double.attach?.(running.server);
    started.push(running);
    console.log(`service double ${double.name} on ${running.url}`);
  }
  if (businessCa) {
    const environment = businessAppEnvironment(businessCa.caFile);
    const lines = Object.entries(environment).map(([key, value]) => `${key}=${value}`);
    writeFileSync(join(businessCa.directory, 'app.env'), `${lines.join('\n')}\n`);
    console.log(`business API doubles: the app's test flavour reaches them with ${lines.join(' ')}`);
  }
  const stop = async () => {
    relay.close();
    await Promise.all(started.map((s) => s.close()));
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1]?.endsWith('main.ts')) void main();
