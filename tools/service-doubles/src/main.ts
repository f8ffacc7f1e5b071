import type { Server } from 'node:http';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createBusinessCa, type BusinessCa } from './business-ca';
import type { BusinessApiDouble } from './business-server';
import { CONFIGURATION_PORT, ConfigurationDouble } from './configuration';
import { GRAPH_DEFAULT_TOKEN, GraphDouble } from './graph';
import { HUBSPOT_DEFAULT_TOKEN, HubSpotDouble } from './hubspot';
import { IDENTITY_PORT, IdentityDouble } from './identity';
import { LexwareDouble } from './lexware';
import { RELAY_PORT, RelayDouble } from './relay';
import { OAUTH_BROKER_PORT, OAuthBrokerDouble } from './oauth-broker';
import { StateFile, type PersistentDouble } from './persistence';
import { startDouble, type Route, type StartedDouble } from './server';
import { SuperchatDouble } from './superchat';
import { createUpdateFeedDouble, UPDATE_FEED_PORT } from './update-feed';

const identity = new IdentityDouble();
const relay = new RelayDouble();
// Bearer tokens are the identity double's: the same process knows who signed in.
const configuration = new ConfigurationDouble((accessToken) => identity.resolveAccessToken(accessToken));
// Approvals and renewals carry the tokens the HubSpot and Graph doubles accept, so a connection made
// in one `make run` still reads contacts after its renewal in the next.
const broker = new OAuthBrokerDouble({ hubspot: HUBSPOT_DEFAULT_TOKEN, 'microsoft-365': GRAPH_DEFAULT_TOKEN });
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
  { name: 'configuration', port: CONFIGURATION_PORT, routes: () => configuration.routes() },
  {
    name: 'oauth-broker',
    port: OAUTH_BROKER_PORT,
    routes: () => {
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

// VIR_DOUBLES_STATE names the file in which a `make run` keeps the doubles' world between runs.
function stateFile(): StateFile | undefined {
  const path = process.env.VIR_DOUBLES_STATE;
  if (!path) return undefined;
  const doubles: Record<string, PersistentDouble> = { identity, relay, configuration, 'oauth-broker': broker };
  for (const double of businessDoubles) doubles[double.name] = double;
  const file = new StateFile(path, doubles);
  const loaded = file.load();
  if (loaded === 'restored') console.log(`service doubles: state restored from ${path}`);
  if (loaded === 'unreadable') console.log(`service doubles: ${path} could not be read; set aside as ${path}.unreadable, starting afresh`);
  return file;
}

async function main(): Promise<void> {
  const started: StartedDouble[] = [];
  for (const double of DOUBLES) {
    const running = 'start' in double ? await double.start() : await startDouble(double.port, double.routes());
    if ('attach' in double) double.attach?.(running.server);
    started.push(running);
    console.log(`service double ${double.name} on ${running.url}`);
  }
  // Once every double is up (a business double starts from its reset state), before app.env tells
  // `make run` that the doubles are ready.
  const kept = stateFile();
  if (businessCa) {
    const environment = businessAppEnvironment(businessCa.caFile);
    const lines = Object.entries(environment).map(([key, value]) => `${key}=${value}`);
    writeFileSync(join(businessCa.directory, 'app.env'), `${lines.join('\n')}\n`);
    console.log(`business API doubles: the app's test flavour reaches them with ${lines.join(' ')}`);
  }
  kept?.start();
  const stop = async () => {
    kept?.stop();
    relay.close();
    await Promise.all(started.map((s) => s.close()));
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  process.on('SIGHUP', stop);
}

if (process.argv[1]?.endsWith('main.ts')) void main();
