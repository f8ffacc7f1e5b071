import { act, render, screen } from '@testing-library/react';
import { defaultPopupLayout } from '@rir-cti/popup-sdk/layout';
import { installFakeShell, type FakeShell } from '../../../shared/shell/testing/fakeShell';
import PopupPreviewPage from './PopupPreviewPage';

describe('pop-up preview page', () => {
  let shell: FakeShell | null = null;
  afterEach(() => shell?.uninstall());

  it.each([
    ['in a browser', () => null],
    ['in the main window', () => installFakeShell({ label: 'main' })],
  ])('shows only a notice %s', (_case, install) => {
    shell = install();
    render(<PopupPreviewPage />);
    expect(screen.getByText('Nur in der Desktop-App verfügbar')).toBeTruthy();
  });

  it('tells main it is ready once listening, and shows each valid layout with sample values', async () => {
    shell = installFakeShell({ label: 'popup-preview' });
    render(<PopupPreviewPage />);
    await act(async () => undefined);
    expect(shell.invocations.map((call) => call.command)).toEqual(['plugin:event|listen', 'plugin:event|emit_to']);
    expect(shell.invocations[1]?.args).toEqual({ target: 'main', event: 'rir://popup-preview/ready', payload: undefined });
    expect(screen.getByRole('banner', { name: 'Anrufübersicht' }).textContent).toContain('+49 123456789');

    act(() => shell?.dispatch('rir://popup-preview/layout', { ...defaultPopupLayout, widgets: [{ id: 'a..b' }] }));
    expect(screen.getByText('Vorschau konnte nicht aktualisiert werden')).toBeTruthy();
    const withoutNumber = { ...defaultPopupLayout, widgets: defaultPopupLayout.widgets.map((widget) => ({ ...widget, enabled: widget.id !== 'phone-number' })) };
    act(() => shell?.dispatch('rir://popup-preview/layout', withoutNumber));
    expect(screen.queryByText('Vorschau konnte nicht aktualisiert werden')).toBeNull();
    expect(screen.getByRole('banner', { name: 'Anrufübersicht' }).textContent).not.toContain('+49 123456789');
  });
});
