import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import {
  ContactActionError,
  type ContactActionErrorCode,
  type HistoryContactActions,
  type HistoryContactPreparation,
} from '../../../shared/contacts/historyContactActions';
import { HistoryContactForm } from './HistoryContactForm';

const LOCAL_READY: HistoryContactPreparation = {
  status: 'ready',
  destination: { kind: 'local', displayName: 'Lokale Kontakte' },
  phoneNumber: '+4930123456',
};

function setup(
  resolution: HistoryContactPreparation | null,
  actions: Partial<HistoryContactActions> = {},
) {
  const completion = vi.fn();
  const port: HistoryContactActions = {
    prepareHistoryContact: vi.fn(() => Promise.resolve(LOCAL_READY)),
    saveHistoryContact: vi.fn(() => Promise.resolve({ outcome: 'created' as const })),
    ...actions,
  };
  render(
    <HistoryContactForm journalId="00000000-0000-4000-8000-000000000001" resolution={resolution} actions={port} takeCompletion={() => completion} onClose={() => undefined} />,
  );
  return { completion, port };
}

async function saveAs(name: string) {
  await userEvent.type(await screen.findByLabelText('Name'), name);
  await userEvent.click(screen.getByRole('button', { name: 'Kontakt speichern' }));
}

describe('HistoryContactForm', () => {
  it('prepares itself without a resolution and reports a contact it finds', async () => {
    const existing: HistoryContactPreparation = {
      status: 'existing',
      matches: [{ source: { kind: 'business', providerKey: 'hubspot', displayName: 'HubSpot' } }],
    };
    const { completion } = setup(null, { prepareHistoryContact: () => Promise.resolve(existing) });
    expect(screen.getByText('Kontakt und Speicherziel werden geprüft')).toBeTruthy();
    expect(await screen.findByRole('heading', { name: 'Kontakt gefunden' })).toBeTruthy();
    expect(screen.getByText('HubSpot: Kein Name verfügbar')).toBeTruthy();
    expect(completion).toHaveBeenCalledWith(existing);
  });

  it('offers no save for an empty name and sends the trimmed one with the prepared number', async () => {
    const { port, completion } = setup(LOCAL_READY);
    expect(screen.getByText('Speichern in Lokale Kontakte')).toBeTruthy();
    expect(screen.queryByLabelText('Nachname (optional)')).toBeNull();
    await userEvent.type(screen.getByLabelText('Name'), '   ');
    expect((screen.getByRole('button', { name: 'Kontakt speichern' }) as HTMLButtonElement).disabled).toBe(true);
    await saveAs(' Grace ');
    expect(await screen.findByText('Kontakt gespeichert')).toBeTruthy();
    expect(port.saveHistoryContact).toHaveBeenCalledWith({
      journalId: '00000000-0000-4000-8000-000000000001',
      expectedDestination: LOCAL_READY.destination,
      contact: { phoneNumber: '+4930123456', firstName: 'Grace' },
    });
    expect(completion).toHaveBeenCalledWith({
      status: 'existing',
      matches: [{ source: { kind: 'local', displayName: 'Lokale Kontakte' }, displayName: 'Grace' }],
    });
  });

  it('asks for a fresh lookup when the number turned up meanwhile', async () => {
    const { completion } = setup(LOCAL_READY, { saveHistoryContact: () => Promise.resolve({ outcome: 'existing' }) });
    await saveAs('Grace');
    expect(await screen.findByText('Die Rufnummer ist inzwischen vorhanden. Es wurde kein zweiter Kontakt angelegt.')).toBeTruthy();
    expect(completion).toHaveBeenCalledWith();
  });

  it.each([
    ['destination_unavailable', 'Das Speicherziel ist nicht mehr verfügbar oder wurde geändert. Bitte prüfe die Einstellungen und öffne das Formular erneut.'],
    ['lookup_unavailable', 'Die erneute Kontaktsuche ist nicht verfügbar. Es wurde kein Kontakt gespeichert.'],
    ['record_unavailable', 'Dieser lokale Anruf ist nicht mehr verfügbar.'],
    ['busy', 'Für diesen Anruf läuft bereits eine Kontaktanlage. Bitte warte auf deren Ergebnis.'],
    [
      'name_invalid',
      'Im lokalen Telefonbuch darf der Name höchstens 160 Zeichen lang sein und keine Steuerzeichen enthalten. Es wurde kein Kontakt gespeichert.',
    ],
    ['book_full', 'Das lokale Telefonbuch ist mit 10.000 Kontakten voll. Es wurde kein Kontakt gespeichert.'],
    [
      'write_outcome_unknown',
      'Das Speicherergebnis konnte nicht bestätigt werden. Bitte prüfe zuerst das Zielsystem. Es wird nicht automatisch erneut gespeichert.',
    ],
  ] as [ContactActionErrorCode, string][])('shows the text for %s and saves nothing again', async (code, text) => {
    const save = vi.fn(() => Promise.reject(new ContactActionError(code)));
    const { completion } = setup(LOCAL_READY, { saveHistoryContact: save });
    await saveAs('Grace');
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(screen.queryByRole('button', { name: 'Kontakt speichern' })).toBeNull();
    expect(save).toHaveBeenCalledTimes(1);
    expect(completion).not.toHaveBeenCalled();
  });

  it.each([
    ['161 characters', 'a'.repeat(161)],
    ['80 emoji and one more character (161 UTF-16 units)', `${'😀'.repeat(80)}a`],
    ['a control character', 'Anna\u0085Beispiel'],
  ])('names the reason and saves nothing for a local name of %s', async (_name, name) => {
    const { port } = setup(LOCAL_READY);
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: name } });
    expect(screen.getByRole('alert').textContent).toBe('Im lokalen Telefonbuch darf der Name höchstens 160 Zeichen lang sein und keine Steuerzeichen enthalten.');
    const save = screen.getByRole('button', { name: 'Kontakt speichern' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.submit(save.closest('form') as HTMLFormElement);
    expect(port.saveHistoryContact).not.toHaveBeenCalled();
  });

  it('takes 160 characters for a business first name and the same for its last name', async () => {
    const business: HistoryContactPreparation = {
      status: 'ready',
      destination: { kind: 'business', providerKey: 'hubspot', displayName: 'HubSpot', optionalFields: ['last-name'] },
      phoneNumber: '+4930123456',
    };
    const { port } = setup(business);
    fireEvent.change(screen.getByLabelText('Vorname'), { target: { value: 'a'.repeat(160) } });
    fireEvent.change(screen.getByLabelText('Nachname (optional)'), { target: { value: 'b'.repeat(160) } });
    expect(screen.queryByRole('alert')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Kontakt speichern' }));
    expect(port.saveHistoryContact).toHaveBeenCalledWith(
      expect.objectContaining({ contact: { phoneNumber: '+4930123456', firstName: 'a'.repeat(160), lastName: 'b'.repeat(160) } }),
    );
  });

  it('keeps the form open while saving', async () => {
    let finish: () => void = () => undefined;
    setup(LOCAL_READY, {
      saveHistoryContact: () => new Promise((resolve) => (finish = () => resolve({ outcome: 'created' }))),
    });
    await saveAs('Grace');
    expect((screen.getByRole('button', { name: 'Schließen' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Wird gespeichert' })).toBeTruthy();
    finish();
    expect(await screen.findByText('Kontakt gespeichert')).toBeTruthy();
  });
});
