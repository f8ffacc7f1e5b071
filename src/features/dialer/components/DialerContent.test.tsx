import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { DialerContent } from './DialerContent';

function port(available: boolean, open: () => Promise<void>) {
  return { isAvailable: () => available, open: vi.fn(open) };
}

describe('DialerContent', () => {
  it('keeps the button disabled outside the desktop shell', () => {
    render(<DialerContent port={port(false, () => Promise.resolve())} />);
    expect(screen.getByRole('heading', { name: 'Telefonnummern-Links' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Systemauswahl öffnen' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the opening state, then the alert after a failure, and stays usable', async () => {
    let fail: (reason: unknown) => void = () => undefined;
    const settings = port(true, () => new Promise<void>((_resolve, reject) => (fail = reject)));
    render(<DialerContent port={settings} />);
    await userEvent.click(screen.getByRole('button', { name: 'Systemauswahl öffnen' }));
    const opening = screen.getByRole('button', { name: 'Systemauswahl wird geöffnet …' }) as HTMLButtonElement;
    expect(opening.disabled).toBe(true);
    fail('PHONE_SETTINGS_UNAVAILABLE');
    expect((await screen.findByRole('alert')).textContent).toBe('Bitte die Systemauswahl über die oben genannten Einstellungen öffnen.');
    expect((screen.getByRole('button', { name: 'Systemauswahl öffnen' }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByText(/PHONE_SETTINGS/u)).toBeNull();
  });

  it('returns to ready after the settings opened', async () => {
    const settings = port(true, () => Promise.resolve());
    render(<DialerContent port={settings} />);
    await userEvent.click(screen.getByRole('button', { name: 'Systemauswahl öffnen' }));
    expect(await screen.findByRole('button', { name: 'Systemauswahl öffnen' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(settings.open).toHaveBeenCalledTimes(1);
  });
});
