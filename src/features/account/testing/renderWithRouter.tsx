import { createMemoryHistory, createRootRoute, createRoute, createRouter, Outlet, RouterProvider } from '@tanstack/react-router';
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { SessionProvider } from '../../../shared/session/SessionProvider';
import type { SessionPort } from '../../../shared/session/sessionPort';

// A page at `path` inside a session provider and a router that knows "/" as well.
export function renderWithRouter(path: string, page: () => ReactElement, port: SessionPort) {
  const rootRoute = createRootRoute({ component: () => <Outlet /> });
  const routeTree = rootRoute.addChildren([
    createRoute({ getParentRoute: () => rootRoute, path, component: page }),
    createRoute({ getParentRoute: () => rootRoute, path: '/', component: () => <p>Startseite</p> }),
  ]);
  const router = createRouter({ routeTree, history: createMemoryHistory({ initialEntries: [path] }) });
  const view = render(
    <SessionProvider port={port}>
      <RouterProvider router={router} />
    </SessionProvider>,
  );
  return { ...view, router };
}
