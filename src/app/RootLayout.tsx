import { Navigate, Outlet, useRouterState } from '@tanstack/react-router';
import { Spinner } from '@rir-cti/design-system/Spinner';
import type { ReactNode } from 'react';
import { appBuildChannel, type AppBuildChannel } from '../shared/config/buildChannel';
import { featureRoutes, type FeatureManifest } from '../shared/feature-manifest/featureManifest';
import { useSession } from '../shared/session/SessionProvider';
import { AppEnvironmentFrame } from './AppEnvironmentFrame';
import { SessionRestoreGate } from './SessionRestoreGate';
import { SidebarFrame } from './SidebarFrame';

export function RootLayout({ features, buildChannel = appBuildChannel }: { features: readonly FeatureManifest[]; buildChannel?: AppBuildChannel }) {
  const { state } = useSession();
  const pathname = useRouterState({ select: (routerState) => routerState.location.pathname });
  const matchedRouteId = useRouterState({ select: (routerState) => routerState.matches.at(-1)?.routeId as string | undefined });
  const definitions = features.flatMap(featureRoutes);
  // The router forgives a trailing "/"; the gates treat such a path as the route it shows.
  const activeRoute =
    definitions.find((definition) => definition.route === pathname) ??
    definitions.find((definition) => definition.route === matchedRouteId);

  // A detached window mounts its page at once for its ready handshake, whatever the session does.
  if (activeRoute && activeRoute.access === 'public' && activeRoute.windowRole === 'detached') return <Outlet />;

  let content: ReactNode;
  if (state.status === 'restoring') content = <Spinner label="Sitzung wird wiederhergestellt" />;
  else if (state.status === 'restore_failed') content = <SessionRestoreGate reason={state.reason} />;
  else if (pathname === '/login' && state.status === 'authenticated') content = <Navigate to="/" replace />;
  else if (activeRoute?.access === 'authenticated' && state.status === 'anonymous') content = <Navigate to="/login" replace />;
  else if (activeRoute?.chrome === 'bare') content = <Outlet />;
  else content = <SidebarFrame features={features} />;

  return <AppEnvironmentFrame channel={buildChannel}>{content}</AppEnvironmentFrame>;
}
