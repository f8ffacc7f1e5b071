import { createRootRoute, createRoute, createRouter, type AnyRoute, type RouterHistory } from '@tanstack/react-router';
import { Spinner } from '@rir-cti/design-system/Spinner';
import { lazy, Suspense, type ReactElement } from 'react';
import { featureRoutes, type FeatureManifest, type FeatureRouteDefinition } from '../shared/feature-manifest/featureManifest';
import { RootLayout } from './RootLayout';

function lazyPage(definition: FeatureRouteDefinition): () => ReactElement {
  const Page = lazy(definition.loadPage);
  return function FeaturePage() {
    return (
      <Suspense fallback={<Spinner label="Wird geladen" />}>
        <Page />
      </Suspense>
    );
  };
}

// `history` lets tests start at a path; windows use the browser history.
export function createAppRouter(features: readonly FeatureManifest[], options: { history?: RouterHistory } = {}) {
  const rootRoute = createRootRoute({ component: () => <RootLayout features={features} /> });
  const children: AnyRoute[] = features.flatMap((manifest) =>
    featureRoutes(manifest).map((definition) =>
      createRoute({ getParentRoute: () => rootRoute, path: definition.route, component: lazyPage(definition) }),
    ),
  );
  // Default options otherwise: the router's own not-found and error views and search serialisation.
  return createRouter({ routeTree: rootRoute.addChildren(children), caseSensitive: true, ...options });
}

export type AppRouter = ReturnType<typeof createAppRouter>;
