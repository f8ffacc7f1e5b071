import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ActiveDesktopSession } from '../../../shared/session/activeSession';
import { SessionProvider, useSession, type SessionContextValue } from '../../../shared/session/SessionProvider';
import type { SessionPort } from '../../../shared/session/sessionPort';
import { testSession } from '../../../shared/session/testing/sessionFixtures';
import ContactsPage from './ContactsPage';

const OTHER_USER = '5e9c3c57-4f5e-4c7e-9f4e-1d2a3b4c5d6e';

function withUser(session: ActiveDesktopSession, userId: string): ActiveDesktopSession {
  return { ...session, user: { ...session.user, id: userId } };
}

function renderPage(restore: ActiveDesktopSession | null, renewals: ActiveDesktopSession[] = []) {
  const port: SessionPort = {
    restore: () => Promise.resolve(restore),
    renew: () => Promise.resolve(renewals.shift() ?? null),
    store: () => Promise.reject(new Error('unused')),
    clear: () => Promise.resolve(),
    signOutCurrentDevice: () => Promise.resolve(),
  };
  const calling = { targets: vi.fn(() => Promise.resolve([])), dial: vi.fn(() => Promise.resolve()) };
  const search = { search: vi.fn(() => Promise.resolve([])) };
  let session: SessionContextValue | null = null;
  function Probe() {
    session = useSession();
    return null;
  }
  const view = render(
    <SessionProvider port={port}>
      <Probe />
      <ContactsPage search={search} calling={calling} />
    </SessionProvider>,
  );
  const refresh = () => act(async () => void (await (session as SessionContextValue | null)?.refresh()));
  return { view, calling, refresh };
}

const field = () => screen.getByLabelText('Name oder Telefonnummer') as HTMLInputElement;

describe('ContactsPage', () => {
  it('renders nothing without a signed-in session', async () => {
    const { view, calling } = renderPage(null);
    await act(async () => undefined);
    expect(view.container.textContent).toBe('');
    expect(calling.targets).not.toHaveBeenCalled();
  });

  it('keeps its state for a new access token of the same user and starts afresh for another user', async () => {
    const first = testSession('a'.repeat(43));
    const { calling, refresh } = renderPage(first, [{ ...first, accessToken: 'b'.repeat(43) }, withUser(first, OTHER_USER)]);
    fireEvent.change(await screen.findByLabelText('Name oder Telefonnummer'), { target: { value: 'Anna' } });

    await refresh();
    await waitFor(() => expect(calling.targets.mock.calls).toEqual([['a'.repeat(43)], ['b'.repeat(43)]]));
    expect(field().value).toBe('Anna');

    await refresh();
    await waitFor(() => expect(calling.targets).toHaveBeenCalledTimes(3));
    expect(field().value).toBe('');
  });
});
