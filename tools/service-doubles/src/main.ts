import { IDENTITY_PORT, IdentityDouble } from './identity';
import { startDouble, type Route, type StartedDouble } from './server';

// Each double registers its port and routes here as it is built.
export const DOUBLES: Array<{ name: string; port: number; routes: () => Route[] }> = [
  { name: 'identity', port: IDENTITY_PORT, routes: () => new IdentityDouble().routes() },
];

async function main(): Promise<void> {
  const started: StartedDouble[] = [];
  for (const double of DOUBLES) {
    started.push(await startDouble(double.port, double.routes()));
    console.log(`service double ${double.name} on http://127.0.0.1:${double.port}`);
  }
  if (started.length === 0) console.log('service doubles: none built yet');
  const stop = async () => {
    await Promise.all(started.map((s) => s.close()));
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

void main();
