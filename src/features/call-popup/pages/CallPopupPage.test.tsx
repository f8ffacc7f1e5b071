import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { layoutForTemplate } from '@rir-cti/popup-sdk/layout';
import {
  CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT,
  CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT,
  CALL_POPUP_CONTACT_SAVED_EVENT,
  CALL_POPUP_MESSAGE_EVENT,
  CALL_POPUP_READY_EVENT,
} from '../../../shared/call-popup/callPopupContract';
import { CALLER, callMessage, type SignalChange } from '../../../shared/call-popup/testing/callPopupFixtures';
import { installFakeShell, type CommandAnswer, type FakeShell } from '../../../shared/shell/testing/fakeShell';
import CallPopupPage from './CallPopupPage';

const LAYOUT = layoutForTemplate('standard', [
  {
    integrationId: 'hubspot',
    integrationName: 'HubSpot',
    markDataUrl: null,
    brandColor: null,
    widgets: [
      { id: 'name', label: 'Name', description: 'Name', presentation: 'person', defaultEnabled: true },
      { id: 'record', label: 'Datensatz', description: 'Datensatz', presentation: 'link', defaultEnabled: true },
    ],
  },
]);
const RECORD_URL = 'https://app.hubspot.com/contacts/1/record/0-1/7';

const target = (providerKey: string, displayName: string, optionalFields: ('last-name' | 'company-name')[] = []) => ({ providerKey, displayName, optionalFields });

function known(change: SignalChange = {}, displayName = 'Anna Beispiel') {
  return {
    message: callMessage(change),
    layout: LAYOUT,
    values: { 'phone-number': { value: CALLER }, 'hubspot.name': { value: displayName }, 'hubspot.record': { value: 'In HubSpot öffnen', actionUrl: RECORD_URL } },
    contact: { status: 'known', displayName },
  };
}

function multiple(change: SignalChange = {}) {
  const candidate = (name: string) => ({ values: { 'hubspot.name': { value: name } }, displayName: name });
  return { ...known(change), contact: { status: 'multiple', candidateCount: 2 }, candidates: [candidate('Anna Alpha'), candidate('Berta Beta')] };
}

function unknown(capture: Record<string, unknown>, change: SignalChange = {}) {
  return { ...known(change), contact: { status: 'unknown', capture, phase: 'during_call', phoneNumber: CALLER } };
}

// The page's runtime, watched: a record link must go through its openRecord.
const openRecord = vi.hoisted(() => vi.fn());
vi.mock('../../../shared/provider-connections/businessConnectorRuntime', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../../shared/provider-connections/businessConnectorRuntime')>();
  const runtime = original.businessConnectorRuntime;
  return {
    ...original,
    businessConnectorRuntime: {
      ...runtime,
      openRecord: (providerKey: string, url: string) => {
        openRecord(providerKey, url);
        return runtime.openRecord(providerKey, url);
      },
    },
  };
});

let shell: FakeShell | null = null;
afterEach(() => {
  openRecord.mockClear();
  shell?.uninstall();
  shell = null;
  vi.useRealTimers();
});

async function settle() {
  await act(async () => {
    for (let round = 0; round < 30; round += 1) await Promise.resolve();
  });
}

async function openPage(answers: Record<string, CommandAnswer> = {}) {
  const fake = installFakeShell({ label: 'call-popup', answers: { 'plugin:window|close': () => null, ...answers } });
  shell = fake;
  render(<CallPopupPage />);
  await settle();
  const send = async (state: unknown) => {
    fake.dispatch(CALL_POPUP_MESSAGE_EVENT, state);
    await settle();
  };
  const emitted = (event: string) => fake.invocations.filter((call) => call.command === 'plugin:event|emit_to' && call.args.event === event);
  return { fake, send, emitted };
}

describe('the call pop-up page', () => {
  it.each([
    ['a plain browser', null],
    ['another window of the program', 'main'],
  ])('offers nothing in %s', (_name, label) => {
    if (label) shell = installFakeShell({ label });
    render(<CallPopupPage />);
    expect(screen.getByText('Nur in der Desktop-App verfügbar')).toBeTruthy();
  });

  it('listens first, then tells the main window it is ready, and shows a valid render state only', async () => {
    const page = await openPage();
    const order = page.fake.invocations.map((call) => `${call.command}:${String(call.args.event)}`);
    expect(order).toEqual([`plugin:event|listen:${CALL_POPUP_MESSAGE_EVENT}`, `plugin:event|emit_to:${CALL_POPUP_READY_EVENT}`]);
    expect(page.emitted(CALL_POPUP_READY_EVENT)[0]?.args).toMatchObject({ target: 'main', payload: 'call-popup' });
    expect(screen.getByText('Anruf wird geladen')).toBeTruthy();

    const { candidates: _dropped, ...broken } = multiple();
    void _dropped;
    await page.send(broken);
    expect(screen.getByText('Anruf wird geladen')).toBeTruthy();

    await page.send(known({ status: 'answered' }));
    const header = screen.getByLabelText('Anrufübersicht');
    expect(within(header).getByText('Eingehender Anruf')).toBeTruthy();
    expect(within(header).getByText('Anna Beispiel')).toBeTruthy();
    expect(within(header).getByText('Verbunden')).toBeTruthy();
  });

  it('fails the load after 8,000 ms and starts again with a new listener and ready event', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const page = await openPage();
    await act(() => vi.advanceTimersByTimeAsync(8_000));
    expect(screen.getByRole('heading', { name: 'Anrufdaten konnten nicht geladen werden' })).toBeTruthy();
    expect(screen.getByText('Die Verbindung zum Hauptfenster wurde unterbrochen.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Erneut versuchen' }));
    await settle();
    expect(screen.getByText('Anruf wird geladen')).toBeTruthy();
    expect(page.emitted(CALL_POPUP_READY_EVENT)).toHaveLength(2);
    expect(page.fake.listenerCount(CALL_POPUP_MESSAGE_EVENT)).toBe(1);
    await page.send(known());
    await act(() => vi.advanceTimersByTimeAsync(8_000));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('lets the user choose between two contacts, keeps the choice for the call and resets it for a new call', async () => {
    const page = await openPage();
    await page.send(multiple());
    expect(screen.getByText('Zwei Kontakte gefunden')).toBeTruthy();
    const header = () => screen.getByLabelText('Anrufübersicht');
    expect(within(header()).getByText('Anna Alpha')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Kontakt 2 anzeigen' }));
    expect(within(header()).getByText('Berta Beta')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Kontakt 2 anzeigen' }).getAttribute('aria-pressed')).toBe('true');
    await page.send(multiple({ sequence: 2, status: 'answered' }));
    expect(within(header()).getByText('Berta Beta')).toBeTruthy();
    await page.send(multiple({ callId: 'call-2' }));
    expect(within(header()).getByText('Anna Alpha')).toBeTruthy();
  });

  it('starts the content of a new call afresh, at the top, and keeps it for later states of the same call', async () => {
    const page = await openPage();
    await page.send(known());
    const content = () => screen.getByRole('region', { name: 'Ausgewählte Informationen' });
    const first = content();
    await page.send(known({ sequence: 2, status: 'answered' }));
    expect(content()).toBe(first);
    await page.send(known({ callId: 'call-2' }, 'Berta Beta'));
    // A new element, so nothing of the previous caller's scroll position is left.
    expect(content()).not.toBe(first);
  });

  it("opens the record of an integration field through the connector runtime's openRecord", async () => {
    const page = await openPage({ open_business_record: () => null });
    await page.send(known());
    fireEvent.click(screen.getByRole('button', { name: 'In HubSpot öffnen' }));
    await settle();
    expect(openRecord).toHaveBeenCalledExactlyOnceWith('hubspot', RECORD_URL);
    expect(page.fake.invocations.filter((call) => call.command === 'open_business_record').map((call) => call.args)).toEqual([{ providerKey: 'hubspot', url: RECORD_URL }]);
  });
});

describe('the local capture form', () => {
  const nameField = () => screen.getByLabelText('Name');

  it('saves the trimmed name, tells the main window and closes; blanks do nothing', async () => {
    const page = await openPage({ upsert_local_contact: (args) => args });
    await page.send(unknown({ mode: 'local' }));
    expect(screen.getByText('Anrufnummer konnte nicht zugeordnet werden')).toBeTruthy();
    expect(screen.getByText('Speichern in Vir-Evazove (lokal)')).toBeTruthy();
    expect(screen.getByLabelText<HTMLInputElement>('Telefonnummer').readOnly).toBe(true);
    fireEvent.change(nameField(), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    expect(page.fake.commands()).not.toContain('upsert_local_contact');

    fireEvent.change(nameField(), { target: { value: '  Anna Beispiel ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    const commands = page.fake.commands();
    expect(commands.slice(commands.indexOf('upsert_local_contact'))).toEqual(['upsert_local_contact', 'plugin:event|emit_to', 'plugin:window|close']);
    expect(page.emitted(CALL_POPUP_CONTACT_SAVED_EVENT)[0]?.args).toMatchObject({ target: 'main', payload: { phoneNumber: CALLER, displayName: 'Anna Beispiel' } });
  });

  it('keeps the form with its text after a refusal, and typing clears the error', async () => {
    const page = await openPage({ upsert_local_contact: () => Promise.reject('LOCAL_CONTACT_CAPTURE_DISABLED') });
    await page.send(unknown({ mode: 'local' }));
    fireEvent.change(nameField(), { target: { value: 'Anna' } });
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Kontakt konnte nicht gespeichert werden. Das Formular bleibt geöffnet; bitte versuche es erneut.');
    expect(page.fake.commands()).not.toContain('plugin:window|close');
    await page.send(unknown({ mode: 'local' }, { sequence: 2, status: 'ended' }));
    expect(screen.getByLabelText<HTMLInputElement>('Name').value).toBe('Anna');
    fireEvent.change(nameField(), { target: { value: 'Anna B' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('closes without sending anything from either cancel button', async () => {
    const page = await openPage();
    await page.send(unknown({ mode: 'local' }));
    for (const button of screen.getAllByRole('button', { name: 'Abbrechen' })) fireEvent.click(button);
    await settle();
    expect(page.fake.commands().filter((command) => command === 'plugin:window|close')).toHaveLength(2);
    expect(page.emitted(CALL_POPUP_CONTACT_SAVED_EVENT)).toEqual([]);
  });
});

describe('the business capture form', () => {
  async function answerWith(page: Awaited<ReturnType<typeof openPage>>, result: (requestId: string) => Record<string, unknown>) {
    const request = page.emitted(CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT).at(-1)?.args.payload as { requestId: string };
    page.fake.dispatch(CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT, result(request.requestId));
    await settle();
    return request;
  }

  it('shows only the fields the chosen system takes and never sends text of a field it does not take', async () => {
    const page = await openPage();
    await page.send(unknown({ mode: 'business', targets: [target('hubspot', 'HubSpot', ['last-name']), target('superchat', 'Superchat')] }));
    fireEvent.change(screen.getByLabelText('Vorname'), { target: { value: ' Anna ' } });
    fireEvent.change(screen.getByLabelText(/Nachname/u), { target: { value: 'Beispiel' } });
    expect(screen.queryByLabelText(/Unternehmen/u)).toBeNull();
    fireEvent.change(screen.getByLabelText('Zielsystem'), { target: { value: '1' } });
    expect(screen.queryByLabelText(/Nachname/u)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Wird gespeichert' }).hasAttribute('disabled')).toBe(true);
    const request = page.emitted(CALL_POPUP_BUSINESS_SAVE_REQUEST_EVENT)[0]?.args;
    expect(request).toMatchObject({ target: 'main', payload: { providerKey: 'superchat', contact: { phoneNumber: CALLER, firstName: 'Anna' } } });
    expect((request?.payload as { contact: object }).contact).toEqual({ phoneNumber: CALLER, firstName: 'Anna' });
  });

  it('names the one target, ignores an answer to another request and closes when saved', async () => {
    const page = await openPage();
    await page.send(unknown({ mode: 'business', targets: [target('hubspot', 'HubSpot')] }));
    expect(screen.getByText('Speichern in HubSpot')).toBeTruthy();
    expect(screen.queryByLabelText(/Nachname/u)).toBeNull();
    fireEvent.change(screen.getByLabelText('Vorname'), { target: { value: 'Anna' } });
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    await answerWith(page, () => ({ requestId: '00000000-0000-4000-8000-0000000000ff', status: 'saved', outcome: 'created' }));
    expect(page.fake.commands()).not.toContain('plugin:window|close');
    await answerWith(page, (requestId) => ({ requestId, status: 'saved', outcome: 'existing' }));
    expect(page.fake.commands()).toContain('plugin:window|close');
  });

  it.each([
    ['a new authorisation is needed', 'reauthorization_required', 'Die Integration muss unter Integrationen erneut verbunden werden. Das Formular bleibt geöffnet.'],
    ['the save failed', 'save_failed', 'Kontakt konnte nicht gespeichert werden. Das Formular bleibt geöffnet; bitte versuche es erneut.'],
  ])('keeps the form when %s', async (_name, errorCode, text) => {
    const page = await openPage();
    await page.send(unknown({ mode: 'business', targets: [target('hubspot', 'HubSpot')] }));
    fireEvent.change(screen.getByLabelText('Vorname'), { target: { value: 'Anna' } });
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    await answerWith(page, (requestId) => ({ requestId, status: 'error', errorCode }));
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(screen.getByLabelText<HTMLInputElement>('Vorname').value).toBe('Anna');
  });

  it('gives up after 15,000 ms without an answer, and a late answer finds no listener', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const page = await openPage();
    await page.send(unknown({ mode: 'business', targets: [target('hubspot', 'HubSpot')] }));
    fireEvent.change(screen.getByLabelText('Vorname'), { target: { value: 'Anna' } });
    fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await settle();
    expect(page.fake.listenerCount(CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT)).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(screen.getByRole('alert').textContent).toBe('Kontakt konnte nicht gespeichert werden. Das Formular bleibt geöffnet; bitte versuche es erneut.');
    expect(page.fake.listenerCount(CALL_POPUP_BUSINESS_SAVE_RESULT_EVENT)).toBe(0);
  });
});

describe('the keyboard in a capture form', () => {
  const focusWindow = () => act(() => void window.dispatchEvent(new FocusEvent('focus')));

  it.each([
    ['local', { mode: 'local' }, 'Name'],
    ['business', { mode: 'business', targets: [target('hubspot', 'HubSpot')] }, 'Vorname'],
  ])('%s: puts it into the first field only once the window has it, and leaves a field the user clicked into', async (_mode, capture, first) => {
    // The pop-up appears without the keyboard.
    const hasFocus = vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    try {
      const page = await openPage();
      await page.send(unknown(capture));
      expect(document.activeElement).toBe(document.body);

      // The user's click put it into the number field before the window got the keyboard.
      const number = screen.getByLabelText<HTMLInputElement>('Telefonnummer');
      number.focus();
      focusWindow();
      expect(document.activeElement).toBe(number);
      number.blur();
      focusWindow();
      expect(document.activeElement).toBe(screen.getByLabelText(first));

      // The form of a new call in a window that has the keyboard starts in its first field at once.
      hasFocus.mockReturnValue(true);
      screen.getByLabelText<HTMLInputElement>(first).blur();
      await page.send(unknown(capture, { callId: 'call-next' }));
      expect(document.activeElement).toBe(screen.getByLabelText(first));
    } finally {
      hasFocus.mockRestore();
    }
  });
});
