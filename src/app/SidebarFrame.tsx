import { Link, Outlet, useRouterState } from '@tanstack/react-router';
import logoUrl from '@rir-cti/design-system/brand/vir-evazove-logo.svg';
import markUrl from '@rir-cti/design-system/brand/vir-evazove-mark.svg';
import type { FeatureManifest } from '../shared/feature-manifest/featureManifest';
import { NavigationAttention } from './NavigationAttention';
import { SignOutButton } from './SignOutButton';

export function isNavigationActive(pathname: string, route: string): boolean {
  if (pathname === route) return true;
  return route !== '/' && pathname.startsWith(`${route}/`);
}

export function SidebarFrame({ features }: { features: readonly FeatureManifest[] }) {
  const pathname = useRouterState({ select: (state) => state.location.pathname });
  return (
    <div className="sidebar-frame">
      <nav className="sidebar" aria-label="Hauptnavigation">
        <div className="sidebar-brand" aria-label="Vir-Evazove" role="img">
          <img className="sidebar-logo" src={logoUrl} alt="" />
          <img className="sidebar-mark" src={markUrl} alt="" />
        </div>
        <ul className="sidebar-links">
          {features.map((feature) => {
            const navigation = feature.navigation;
            if (!navigation) return null;
            const Icon = navigation.icon;
            const active = isNavigationActive(pathname, feature.route);
            return (
              <li key={feature.id}>
                <Link
                  to={feature.route}
                  className={active ? 'sidebar-link sidebar-link--active' : 'sidebar-link'}
                  aria-current={active ? 'page' : undefined}
                  title={navigation.label}
                >
                  <Icon size={16} strokeWidth={1.8} aria-hidden="true" />
                  <span className="sidebar-link-label">{navigation.label}</span>
                  {navigation.attention ? <NavigationAttention source={navigation.attention} /> : null}
                </Link>
              </li>
            );
          })}
        </ul>
        <SignOutButton />
      </nav>
      <main className="content">
        <Outlet />
      </main>
    </div>
  );
}
