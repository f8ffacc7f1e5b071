import { createMemoryHistory, createRootRoute, createRoute, createRouter, Outlet, RouterProvider } from '@tanstack/react-router';
import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import CallHistoryPage from './CallHistoryPage';

function renderAt(path: string) {
  const root = createRootRoute({ component: Outlet });
  const calls = createRoute({ getParentRoute: () => root, path: '/calls', component: CallHistoryPage });
  const router = createRouter({ routeTree: root.addChildren([calls]), history: createMemoryHistory({ initialEntries: [path] }) });
  render(<RouterProvider router={router} />);
}

describe('CallHistoryPage', () => {
  it.each([
    ['/calls?dateFrom=2026-12-01&dateTo=2026-12-15', '2026-12-01', '2026-12-15'],
    ['/calls?dateFrom=2026-02-30&dateTo=2026-12-15', '', '2026-12-15'],
    ['/calls?dateFrom=1.12.2026&dateTo=20261215', '', ''],
    ['/calls', '', ''],
  ])('takes only real calendar dates from %s', async (path, from, to) => {
    renderAt(path);
    expect(await screen.findByRole('heading', { name: 'Anruf-Historie nur in der Desktop-App verfügbar' })).toBeTruthy();
    expect((screen.getByLabelText('Von') as HTMLInputElement).value).toBe(from);
    expect((screen.getByLabelText('Bis') as HTMLInputElement).value).toBe(to);
  });
});
