import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A certificate authority made when the business-API doubles start, and one server certificate it signs
// for the four business API hosts (and loopback). Only the test flavour of the app trusts it, through
// VIR_TEST_HTTP_EXTRA_CA; the files live in a temporary directory and are never committed.

const OPENSSL = '/usr/bin/openssl';

export const BUSINESS_API_HOSTS = ['api.hubapi.com', 'graph.microsoft.com', 'api.lexware.io', 'api.superchat.com'] as const;

export interface BusinessCa {
  directory: string;
  caFile: string;
  caPem: string;
  certificatePem: string;
  privateKeyPem: string;
}

function openssl(args: string[], cwd: string): void {
  execFileSync(OPENSSL, args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

/** Makes the CA and the server certificate in `directory` (a fresh temporary directory by default). */
export function createBusinessCa(directory?: string): BusinessCa {
  const dir = directory ?? mkdtempSync(join(tmpdir(), 'vir-business-doubles-'));
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '7', '-subj', '/CN=Vir-Evazove business API doubles CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key',
    '-out', 'server.csr', '-subj', '/CN=business API doubles'], dir);
  const names = [...BUSINESS_API_HOSTS.map((host) => `DNS:${host}`), 'DNS:localhost', 'IP:127.0.0.1'].join(',');
  writeFileSync(join(dir, 'server.ext'),
    `basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=${names}\n`);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out',
    'server.pem', '-days', '7', '-extfile', 'server.ext'], dir);
  return {
    directory: dir,
    caFile: join(dir, 'ca.pem'),
    caPem: readFileSync(join(dir, 'ca.pem'), 'utf8'),
    certificatePem: readFileSync(join(dir, 'server.pem'), 'utf8'),
    privateKeyPem: readFileSync(join(dir, 'server.key'), 'utf8'),
  };
}
