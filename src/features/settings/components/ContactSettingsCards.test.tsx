import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { deferred } from '@rir-cti/contracts/testing/deferred';
import type { BusinessContactTarget, ContactDestinationPreference } from '../../../shared/contacts/contactDestination';
import { ContactDestinationSettings, UnknownCallerSettings, type CaptureSettingsPort, type DestinationSettingsPort } from './ContactSettingsCards';

const captureSwitch = () => screen.getByRole('switch', { name: 'Unbekannte Anrufer ergänzen' });

describe('the unknown-caller card', () => {
  it('shows nothing while loading, then the switch in the answered position', async () => {
    const read = deferred<boolean>();
    const { container } = render(<UnknownCallerSettings port={{ getCaptureEnabled: () => read.promise, setCaptureEnabled: vi.fn() }} />);
    expect(container.innerHTML).toBe('');
    read.resolve(true);
    expect((await screen.findByRole('switch')).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByText('Nach erfolgloser Kontaktsuche ein kompaktes Formular anbieten')).toBeTruthy();
    expect(
      screen.getByText(
        'Speichern erfolgt erst nach deiner Bestätigung im unten gewählten Ziel. „Kontakt hinzufügen“ in der Anruf-Historie bleibt unabhängig davon verfügbar.',
      ),
    ).toBeTruthy();
  });

  it('shows its alert without a switch when loading fails', async () => {
    render(<UnknownCallerSettings port={{ getCaptureEnabled: () => Promise.reject(new Error('x')), setCaptureEnabled: vi.fn() }} />);
    expect((await screen.findByRole('alert')).textContent).toBe('Unbekannte-Anrufer-Einstellung konnte nicht geladen werden');
    expect(screen.queryByRole('switch')).toBeNull();
  });

  it('disables the switch while saving and shows the saved value', async () => {
    const save = deferred<boolean>();
    const port: CaptureSettingsPort = { getCaptureEnabled: () => Promise.resolve(false), setCaptureEnabled: vi.fn(() => save.promise) };
    render(<UnknownCallerSettings port={port} />);
    fireEvent.click(await screen.findByRole('switch'));
    expect(port.setCaptureEnabled).toHaveBeenCalledWith(true);
    expect(captureSwitch().hasAttribute('disabled')).toBe(true);
    expect(captureSwitch().getAttribute('aria-checked')).toBe('false');
    save.resolve(true);
    await waitFor(() => expect(captureSwitch().getAttribute('aria-checked')).toBe('true'));
    expect(captureSwitch().hasAttribute('disabled')).toBe(false);
  });

  it('keeps the earlier value after a failed save and clears the alert with the next press', async () => {
    const setCaptureEnabled = vi.fn<CaptureSettingsPort['setCaptureEnabled']>().mockRejectedValueOnce(new Error('x'));
    const later = deferred<boolean>();
    setCaptureEnabled.mockReturnValueOnce(later.promise);
    render(<UnknownCallerSettings port={{ getCaptureEnabled: () => Promise.resolve(true), setCaptureEnabled }} />);
    fireEvent.click(await screen.findByRole('switch'));
    expect((await screen.findByRole('alert')).textContent).toBe('Einstellung konnte nicht gespeichert werden. Die bisherige Auswahl bleibt erhalten.');
    expect(captureSwitch().getAttribute('aria-checked')).toBe('true');
    fireEvent.click(captureSwitch());
    expect(screen.queryByRole('alert')).toBeNull();
    expect(setCaptureEnabled).toHaveBeenLastCalledWith(false);
  });
});

const target = (providerKey: string, displayName: string): BusinessContactTarget => ({ providerKey, displayName, optionalFields: [] });
const selection = () => screen.getByLabelText<HTMLSelectElement>('Speicherziel für neue Kontakte');

function destinationPort(preference: ContactDestinationPreference, targets: BusinessContactTarget[], overrides: Partial<DestinationSettingsPort> = {}) {
  const port: DestinationSettingsPort = {
    getPreference: vi.fn(() => Promise.resolve(preference)),
    setPreference: vi.fn((next: ContactDestinationPreference) => Promise.resolve(next)),
    targets: vi.fn(() => Promise.resolve(targets)),
    ...overrides,
  };
  return port;
}

describe('the contact destination card', () => {
  it('lists automatic, local and the writable targets, and saves a chosen target', async () => {
    const port = destinationPort({ specVersion: '1.0', mode: 'automatic' }, [target('hubspot', 'HubSpot')]);
    render(<ContactDestinationSettings port={port} />);
    expect(screen.getByText('Speicherziel wird geladen')).toBeTruthy();
    await screen.findByLabelText('Speicherziel für neue Kontakte');
    expect([...selection().options].map((option) => [option.value, option.textContent])).toEqual([
      ['automatic', 'Automatisch: Business-Software, sonst lokal'],
      ['local', 'Lokales Rir-Kontaktbuch'],
      ['business:hubspot', 'HubSpot'],
    ]);
    fireEvent.change(selection(), { target: { value: 'business:hubspot' } });
    await waitFor(() => expect(selection().value).toBe('business:hubspot'));
    expect(port.setPreference).toHaveBeenCalledWith({ specVersion: '1.0', mode: 'business', providerKey: 'hubspot' });
  });

  it('shows a stored business system that cannot take contacts as unavailable, selected and disabled', async () => {
    render(<ContactDestinationSettings port={destinationPort({ specVersion: '1.0', mode: 'business', providerKey: 'lexware' }, [target('hubspot', 'HubSpot')])} />);
    await screen.findByLabelText('Speicherziel für neue Kontakte');
    const unavailable = screen.getByRole<HTMLOptionElement>('option', { name: 'Gewählte Integration nicht verfügbar' });
    expect(unavailable.value).toBe('business:lexware');
    expect(unavailable.disabled).toBe(true);
    expect(selection().value).toBe('business:lexware');
  });

  it.each([
    ['the preference', { getPreference: () => Promise.reject(new Error('x')) }],
    ['the targets', { targets: () => Promise.reject(new Error('x')) }],
  ])('offers a retry when %s cannot be read', async (_name, failing) => {
    const port = destinationPort({ specVersion: '1.0', mode: 'local' }, [], failing);
    render(<ContactDestinationSettings port={port} />);
    expect((await screen.findByRole('alert')).textContent).toBe('Speicherziel konnte nicht geladen werden');
    Object.assign(port, destinationPort({ specVersion: '1.0', mode: 'local' }, []));
    fireEvent.click(screen.getByRole('button', { name: 'Erneut versuchen' }));
    await waitFor(() => expect(selection().value).toBe('local'));
  });

  it('lets a new choice replace a stored one that cannot be read', async () => {
    const setPreference = vi.fn((preference: ContactDestinationPreference) => Promise.resolve(preference));
    const port = destinationPort({ specVersion: '1.0', mode: 'automatic' }, [target('hubspot', 'HubSpot')], {
      getPreference: () => Promise.reject(new Error('x')),
      setPreference,
    });
    render(<ContactDestinationSettings port={port} />);
    expect((await screen.findByRole('alert')).textContent).toBe('Speicherziel konnte nicht geladen werden');
    expect(selection().value).toBe('');
    fireEvent.change(selection(), { target: { value: 'automatic' } });
    expect(setPreference).toHaveBeenCalledWith({ specVersion: '1.0', mode: 'automatic' });
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(selection().value).toBe('automatic');
  });

  it('keeps the previous choice after a failed save', async () => {
    const port = destinationPort({ specVersion: '1.0', mode: 'automatic' }, [], { setPreference: () => Promise.reject(new Error('x')) });
    render(<ContactDestinationSettings port={port} />);
    await screen.findByLabelText('Speicherziel für neue Kontakte');
    fireEvent.change(selection(), { target: { value: 'local' } });
    expect((await screen.findByRole('alert')).textContent).toBe('Speicherziel konnte nicht gespeichert werden. Die bisherige Auswahl bleibt erhalten.');
    expect(selection().value).toBe('automatic');
    expect(selection().disabled).toBe(false);
  });
});
