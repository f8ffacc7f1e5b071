import { appBuildChannel, resolveServiceRuntimeMode, type RuntimeMode } from './buildChannel';
import { buildSettings, developmentBuild } from './buildSettings';

export type PublicService = 'business_oauth' | 'configuration' | 'identity' | 'relay';

type ServiceConfiguration = {
  readonly development: string;
  readonly staging: string;
  readonly production: string;
  readonly approved: readonly string[];
};

// The hosts are recorded in docs/service-origins.md and never change once data exists.
export const PRODUCTION_API_ORIGIN = 'https://api.zez-ov.de';

function service(port: number, staging: string): ServiceConfiguration {
  return Object.freeze({
    development: `http://127.0.0.1:${port}`,
    staging,
    production: PRODUCTION_API_ORIGIN,
    approved: Object.freeze([`http://127.0.0.1:${port}`, `http://localhost:${port}`, staging, PRODUCTION_API_ORIGIN]),
  });
}

export const SERVICE_CONFIGURATION: Readonly<Record<PublicService, ServiceConfiguration>> = Object.freeze({
  business_oauth: service(3104, 'https://oauth.staging.zez-ov.de'),
  configuration: service(3105, 'https://configuration.staging.zez-ov.de'),
  identity: service(3101, 'https://identity.staging.zez-ov.de'),
  relay: service(3102, 'https://relay.staging.zez-ov.de'),
});

export function resolvePublicServiceOrigin(
  configured: string | null | undefined,
  mode: RuntimeMode,
  serviceKey: PublicService,
): string {
  const table = SERVICE_CONFIGURATION[serviceKey];
  const candidate =
    configured !== null && configured !== undefined
      ? configured
      : mode === 'development'
        ? table.development
        : mode === 'staging'
          ? table.staging
          : table.production;

  let url: URL;
  try {
    url = new URL(candidate);
  } catch {
    throw new Error(`Invalid ${serviceKey} service origin`);
  }
  // Compare the parsed origin, never the raw text: a trailing "/" must not decide.
  const approved =
    table.approved.includes(url.origin) &&
    url.pathname === '/' &&
    url.username === '' &&
    url.password === '' &&
    url.search === '' &&
    url.hash === '' &&
    !candidate.includes('?') &&
    !candidate.includes('#');
  if (!approved) throw new Error(`Unapproved ${serviceKey} service origin`);
  if (mode === 'production' && url.origin !== table.production) {
    throw new Error(`Unapproved ${serviceKey} service origin for production`);
  }
  if (mode !== 'production' && url.origin === table.production) {
    throw new Error(`Production ${serviceKey} service is forbidden outside production builds`);
  }
  return url.origin;
}

export type PublicServiceOrigins = {
  readonly businessOAuth: string;
  readonly configuration: string;
  readonly identity: string;
  readonly relay: string;
};

function resolveAll(): PublicServiceOrigins {
  const mode = resolveServiceRuntimeMode(appBuildChannel, developmentBuild);
  const businessOAuth = resolvePublicServiceOrigin(buildSettings.businessOAuthBaseUrl, mode, 'business_oauth');
  const configuration = resolvePublicServiceOrigin(buildSettings.configurationBaseUrl, mode, 'configuration');
  const identity = resolvePublicServiceOrigin(buildSettings.identityBaseUrl, mode, 'identity');
  const relay = resolvePublicServiceOrigin(buildSettings.relayBaseUrl, mode, 'relay');
  return Object.freeze({ businessOAuth, configuration, identity, relay });
}

// Resolved once per page; an unapproved origin stops the module from loading.
export const publicServiceOrigins: PublicServiceOrigins = resolveAll();
