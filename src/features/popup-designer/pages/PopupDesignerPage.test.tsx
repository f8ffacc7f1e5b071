import { act, fireEvent, render, screen, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { PRODUCT_DEFAULT_DEFINITION } from '../../../../tools/service-doubles/src/popup-configurations';
import type { SessionPort } from '../../../shared/session/sessionPort';
import { SessionProvider } from '../../../shared/session/SessionProvider';
import { testSession } from '../../../shared/session/testing/sessionFixtures';
import { PopupPreviewWindowError } from '../api/popupPreviewWindow';
import { ANNA, ANNA_TOKEN, doubleFetch, FakePreview, FakeRuntime, FakeStore, snapshot } from '../testing/designerHarness';
import { ConfigurationDouble } from '../../../../tools/service-doubles/src/configuration';
import { PopupConfigurationsSection } from '../../../../tools/service-doubles/src/popup-configurations';
import { PopupConfigurationApiClient } from '../api/popupConfigurationApiClient';
import { PopupConfigurationCloudAdapter } from '../api/popupConfigurationCloudAdapter';
import type { PopupDesignerPorts } from '../model/popupDesignerController';
import { PopupDesignerContent } from './PopupDesignerPage';

const crm = snapshot('crm', [
  { id: 'name', label: 'Name', presentation: 'person', defaultEnabled: true },
  { id: 'note', label: 'Notiz', presentation: 'note', defaultEnabled: true },
]);

function sessionPort(): SessionPort {
  return {
    restore: () => Promise.resolve(testSession(ANNA_TOKEN)),
    renew: () => Promise.resolve(testSession(ANNA_TOKEN)),
    store: () => Promise.reject(new Error('not used')),
    clear: () => Promise.resolve(),
    signOutCurrentDevice: () => Promise.resolve(),
  };
}

function setUp(options: { signedIn?: boolean } = {}) {
  const double = new ConfigurationDouble((token) => (token === ANNA_TOKEN ? ANNA : null));
  const store = new FakeStore();
  const runtime = new FakeRuntime([]);
  const preview = new FakePreview();
  const ports: PopupDesignerPorts = {
    store,
    cloud: new PopupConfigurationCloudAdapter(new PopupConfigurationApiClient('http://127.0.0.1:3105', doubleFetch(double))),
    preview,
    runtime,
    providerMarks: () => [],
  };
  store.loadAnswer.resolve(null);
  runtime.hydrate([crm]);
  const wrap = (children: ReactNode) => (options.signedIn ?? true ? <SessionProvider port={sessionPort()}>{children}</SessionProvider> : children);
  render(wrap(<PopupDesignerContent ports={ports} />));
  return { double, section: double.section(PopupConfigurationsSection), preview, store };
}

// Lets timers run for that long and every answer arrive, inside React's act.
async function settle(milliseconds = 0): Promise<void> {
  await act(() => vi.advanceTimersByTimeAsync(milliseconds));
  for (let turn = 0; turn < 20; turn += 1) await act(() => vi.advanceTimersByTimeAsync(0));
}

describe('pop-up designer page', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows its header, toolbar and sections, without templates while signed out', async () => {
    setUp({ signedIn: false });
    await settle();
    expect(screen.getByRole('heading', { name: 'Popup anpassen' })).toBeTruthy();
    expect(screen.getByText('Darstellung')).toBeTruthy();
    const toggle = screen.getByRole('button', { name: 'Live-Vorschau einblenden' });
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    const history = screen.getByRole('group', { name: 'Bearbeitungsverlauf' });
    expect((within(history).getByRole('button', { name: 'Rückgängig' }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(history).getByRole('button', { name: 'Wiederholen' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('heading', { name: 'Fenster' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Inhalte' })).toBeTruthy();
    expect(screen.queryByRole('heading', { name: 'Meine Vorlagen' })).toBeNull();

    const width = screen.getByRole('spinbutton', { name: 'Fensterbreite' }) as HTMLInputElement;
    expect([width.min, width.max, width.step, width.value]).toEqual(['300', '720', '10', '400']);
    const height = screen.getByRole('spinbutton', { name: 'Fensterhöhe' }) as HTMLInputElement;
    expect([height.min, height.max, height.value]).toEqual(['240', '840', '430']);
    fireEvent.change(width, { target: { value: '1000' } });
    fireEvent.blur(width);
    expect(width.value).toBe('720');
    expect((within(history).getByRole('button', { name: 'Rückgängig' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(within(history).getByRole('button', { name: 'Rückgängig' }));
    expect(width.value).toBe('400');
  });

  it('offers the personal templates once the cloud has loaded, and duplicates the layout into a new one', async () => {
    const { section } = setUp();
    await settle();
    expect(screen.getByRole('heading', { name: 'Meine Vorlagen' })).toBeTruthy();
    const select = screen.getByRole('combobox', { name: 'Persönliche Vorlage' }) as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    expect(within(select).getByRole('option', { name: 'Noch keine persönliche Vorlage' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Aktive persönliche Vorlage löschen' }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Aktuelles Layout duplizieren' }));
    const name = screen.getByLabelText('Name der neuen Vorlage') as HTMLInputElement;
    expect(name.maxLength).toBe(120);
    expect(document.activeElement).toBe(name);
    const save = screen.getByRole('button', { name: 'Speichern' }) as HTMLButtonElement;
    fireEvent.change(name, { target: { value: '   ' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(name, { target: { value: ' Vertrieb ' } });
    fireEvent.click(save);
    await settle();
    expect(screen.getByRole('option', { name: 'Vertrieb' })).toBeTruthy();
    expect(screen.queryByLabelText('Name der neuen Vorlage')).toBeNull();
    expect(section.personalState(ANNA.userId).configurations.map((entry) => entry.name)).toEqual(['Vertrieb']);
    expect(within(select).getByRole('option', { name: 'Organisationsstandard' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Aktive persönliche Vorlage löschen' }));
    expect(screen.getByText('„Vertrieb“ löschen?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Löschen' }));
    await settle();
    expect(screen.getByRole('option', { name: 'Noch keine persönliche Vorlage' })).toBeTruthy();
    expect(screen.queryByText('„Vertrieb“ löschen?')).toBeNull();
  });

  it('shows the conflict box and takes the cloud version on request', async () => {
    const { section } = setUp();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Aktuelles Layout duplizieren' }));
    fireEvent.change(screen.getByLabelText('Name der neuen Vorlage'), { target: { value: 'Vertrieb' } });
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    const id = section.personalState(ANNA.userId).selectedConfigurationId as string;
    section.reviseAsAnotherDevice(ANNA.userId, id, { definition: { ...PRODUCT_DEFAULT_DEFINITION, logicalSize: 'large' } });

    fireEvent.click(screen.getByRole('switch', { name: 'Anrufstatus ausblenden' }));
    await settle(450);
    expect(screen.getByText('Konfiguration auf einem anderen Gerät geändert')).toBeTruthy();
    expect(screen.getByText('Wähle aus, welche Version erhalten bleiben soll.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Meine Version speichern' }).className).not.toContain('popup-designer-button--secondary');
    fireEvent.click(screen.getByRole('button', { name: 'Cloud-Version verwenden' }));
    expect(screen.queryByText('Konfiguration auf einem anderen Gerät geändert')).toBeNull();
    expect((screen.getByRole('spinbutton', { name: 'Fensterbreite' }) as HTMLInputElement).value).toBe('440');
  });

  it('pauses the cloud sync visibly when the service cannot be reached, and retries on request', async () => {
    const { double } = setUp();
    double.setFault('*', 'html_500');
    await settle();
    expect(screen.getByText('Cloud-Synchronisierung pausiert · lokal gespeichert')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Erneut versuchen' }));
    await settle();
    expect(screen.getByRole('heading', { name: 'Meine Vorlagen' })).toBeTruthy();
    expect(screen.queryByText('Cloud-Synchronisierung pausiert · lokal gespeichert')).toBeNull();
  });

  it('names the phase and the code when the preview cannot be opened', async () => {
    const { preview } = setUp({ signedIn: false });
    preview.openFailure = new PopupPreviewWindowError('restore', 'POPUP_PLACEMENT_READ_FAILED');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Live-Vorschau einblenden' }));
    await settle();
    expect(screen.getByText('Vorschaufenster konnte nicht geöffnet werden')).toBeTruthy();
    expect(screen.getByText('Supporthinweis: Fensterposition wiederherstellen · POPUP_PLACEMENT_READ_FAILED')).toBeTruthy();
    preview.openFailure = null;
    fireEvent.click(screen.getByRole('button', { name: 'Live-Vorschau einblenden' }));
    await settle();
    const shown = screen.getByRole('button', { name: 'Live-Vorschau ausblenden' });
    expect(shown.getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByText('Vorschaufenster konnte nicht geöffnet werden')).toBeNull();
  });

  it('shows a failed device save', async () => {
    const { store } = setUp({ signedIn: false });
    store.failSaves = true;
    await settle(180);
    expect(screen.getByText('Popup-Einstellungen konnten nicht gespeichert werden')).toBeTruthy();
  });
});
