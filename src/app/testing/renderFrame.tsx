import { createMemoryHistory, RouterProvider } from '@tanstack/react-router';
import { render } from '@testing-library/react';
import { Activity, Settings2 } from 'lucide-react';
import type { FeatureManifest } from '../../shared/feature-manifest/featureManifest';
import type { SessionPort } from '../../shared/session/sessionPort';
import { SessionProvider } from '../../shared/session/SessionProvider';
import { createAppRouter } from '../router';

const page = (text: string) => () => Promise.resolve({ default: () => <p>{text}</p> });

// A small feature set shaped like the real one: app pages, a bare sign-in page and a detached window page.
export const testFeatures: FeatureManifest[] = [
  {
    id: 'dashboard',
    route: '/',
    access: 'authenticated',
    chrome: 'app',
    loadPage: page('Seite Dashboard'),
    navigation: { label: 'Dashboard', order: 10, icon: Activity },
  },
  {
    id: 'settings',
    route: '/settings',
    access: 'authenticated',
    chrome: 'app',
    loadPage: page('Seite Einstellungen'),
    navigation: { label: 'Einstellungen', order: 50, icon: Settings2 },
  },
  { id: 'account', route: '/login', access: 'public', chrome: 'bare', loadPage: page('Seite Anmeldung'), navigation: null },
  {
    id: 'call-popup',
    route: '/call-popup',
    access: 'public',
    chrome: 'bare',
    windowRole: 'detached',
    loadPage: page('Seite Anruf'),
    navigation: null,
  },
];

export function sessionPort(overrides: Partial<SessionPort> = {}): SessionPort {
  return {
    restore: vi.fn(() => Promise.resolve(null)),
    renew: vi.fn(() => Promise.resolve(null)),
    store: vi.fn(() => Promise.reject(new Error('not used'))),
    clear: vi.fn(() => Promise.resolve()),
    signOutCurrentDevice: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

export function renderFrame({ path, port, features = testFeatures }: { path: string; port: SessionPort; features?: FeatureManifest[] }) {
  const history = createMemoryHistory({ initialEntries: [path] });
  const router = createAppRouter(features, { history });
  const view = render(
    <SessionProvider port={port}>
      <RouterProvider router={router} />
    </SessionProvider>,
  );
  return { ...view, router, history };
}
