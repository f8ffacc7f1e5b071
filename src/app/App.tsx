import { RouterProvider } from '@tanstack/react-router';
import { SessionProvider } from '../shared/session/SessionProvider';
import { discoverFeatures } from './discoverFeatures';
import { EdgeRuntimeLifecycle } from './EdgeRuntimeLifecycle';
import { createAppRouter } from './router';

// Built once when the module loads, so a discovery error surfaces before anything renders.
const router = createAppRouter(discoverFeatures());

export function App() {
  return (
    <SessionProvider>
      <EdgeRuntimeLifecycle />
      <RouterProvider router={router} />
    </SessionProvider>
  );
}
