import type { Server } from 'node:http';
import { CONFIGURATION_PORT, ConfigurationDouble } from './configuration';
import { IDENTITY_PORT, IdentityDouble } from './identity';
import { RELAY_PORT, RelayDouble } from './relay';
import { startDouble, type Route, type StartedDouble } from './server';
import { createUpdateFeedDouble, UPDATE_FEED_PORT } from './update-feed';

const identity = new IdentityDouble();
const relay = new RelayDouble();

// Each double registers its port and routes here as it is built; `attach` takes the server itself
// (for WebSocket upgrades).
export const DOUBLES: Array<{ name: string; port: number; routes: () => Route[]; attach?: (server: Server) => void }> = [
  { name: 'identity', port: IDENTITY_PORT, routes: () => identity.routes() },
  { name: 'relay', port: RELAY_PORT, routes: () => relay.routes(), attach: (server) => relay.attach(server) },
  // Bearer tokens are the identity double's: the same process knows who signed in.
  {
    name: 'configuration',
    port: CONFIGURATION_PORT,
    routes: () => new ConfigurationDouble((accessToken) => identity.resolveAccessToken(accessToken)).routes(),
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
];

async function main(): Promise<void> {
  const started: StartedDouble[] = [];
  for (const double of DOUBLES) {
    const running = await startDouble(double.port, double.routes());
    double.attach?.(running.server);
    started.push(running);
    console.log(`service double ${double.name} on http://127.0.0.1:${double.port}`);
  }
  if (started.length === 0) console.log('service doubles: none built yet');
  const stop = async () => {
    relay.close();
    await Promise.all(started.map((s) => s.close()));
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

void main();
