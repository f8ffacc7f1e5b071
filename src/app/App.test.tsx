import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import dashboard from '../features/dashboard/manifest';
import { App } from './App';
import { renderFrame, sessionPort } from './testing/renderFrame';
import { testSession } from '../shared/session/testing/sessionFixtures';

describe('App', () => {
  it('in a plain browser finds no stored session and opens the sign-in route', async () => {
    window.history.replaceState(null, '', '/');
    render(<App />);
    await waitFor(() => expect(window.location.pathname).toBe('/login'));
    expect(screen.getByRole('status', { name: 'TESTVERSION – nicht für Produktivbetrieb' })).toBeTruthy();
  });

  it('links the calls card to the call history with bare dates when that route exists', async () => {
    const history = { id: 'call-history', route: '/calls', access: 'authenticated', chrome: 'app', navigation: null,
      loadPage: () => Promise.resolve({ default: () => <p>Seite Historie</p> }) } as const;
    const { router } = renderFrame({
      path: '/',
      port: sessionPort({ restore: () => Promise.resolve(testSession()) }),
      features: [dashboard, history],
    });
    const card = await screen.findByRole('button', { name: 'Anrufe heute in der Anruf-Historie anzeigen' });
    await waitFor(() => expect(card).toHaveProperty('disabled', false));
    fireEvent.click(card);
    expect(await screen.findByText('Seite Historie')).toBeTruthy();
    const date = router.state.location.search as { dateFrom?: string };
    expect(router.state.location.href).toBe(`/calls?dateFrom=${date.dateFrom}&dateTo=${date.dateFrom}`);
    expect(date.dateFrom).toMatch(/^\d{4}-\d{2}-\d{2}$/u);
  });
});
