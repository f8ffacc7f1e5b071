import { useRouter } from '@tanstack/react-router';

// Features link to one another only after asking the router: a removed feature leaves no dead link.
export function useRouteExists(path: string): boolean {
  const router = useRouter();
  return Object.prototype.hasOwnProperty.call(router.routesByPath, path);
}
