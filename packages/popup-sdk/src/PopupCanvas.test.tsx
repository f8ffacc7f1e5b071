import { fireEvent, render, screen, within } from '@testing-library/react';
import { defaultPopupLayout, type PopupLayout, type PopupWidget, type PopupWidgetPresentation } from './layout';
import { PopupCanvas } from './PopupCanvas';
import { PopupWidgetView } from './PopupWidgetView';
import type { PopupWidgetValues } from './values';

const field = (name: string, presentation: PopupWidgetPresentation, area: PopupWidget['area'], order: number): PopupWidget => ({
  id: `hubspot.${name}`,
  label: `Feld ${name}`,
  description: 'Beschreibung',
  presentation,
  source: { kind: 'integration', integrationId: 'hubspot', integrationName: 'HubSpot', brandColor: null },
  area,
  enabled: true,
  order,
});

const layoutWith = (widgets: PopupWidget[]): PopupLayout => ({
  ...defaultPopupLayout,
  compactAreaEnabled: widgets.some((widget) => widget.area === 'compact'),
  widgets: [...defaultPopupLayout.widgets, ...widgets],
});

const CALL = { eyebrow: 'Eingehender Anruf', title: '+4930123456', statusLabel: 'Klingelt', statusTone: 'success' as const };

function widgetElement(id: string): HTMLElement {
  const element = document.querySelector<HTMLElement>(`[data-widget-id="${id}"]`);
  if (!element) throw new Error(`no widget ${id}`);
  return element;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 7, 5, 12, 0));
});
afterEach(() => vi.useRealTimers());

describe('the live canvas', () => {
  it('shows empty fields without values, a link by its label as inert text, and the call in the header', () => {
    const layout = layoutWith([
      field('name', 'person', 'compact', 2),
      field('phone', 'phone', 'compact', 3),
      field('text', 'text', 'normal', 4),
      field('record', 'link', 'normal', 5),
    ]);
    render(<PopupCanvas layout={layout} call={CALL} renderMode="live" />);
    const header = screen.getByLabelText('Anrufübersicht');
    expect(within(header).getByText('+4930123456')).toBeTruthy();
    expect(within(header).getByText('Klingelt')).toBeTruthy();
    for (const id of ['hubspot.name', 'hubspot.phone', 'hubspot.text']) expect(widgetElement(id).classList).toContain('rir-popup-widget--empty');
    expect(within(widgetElement('hubspot.record')).getByText('Feld record')).toBeTruthy();
    expect(within(widgetElement('hubspot.record')).queryByRole('button')).toBeNull();
    expect(widgetElement('hubspot.record').querySelector('.rir-popup-widget__record-action')).toBeNull();
    expect(screen.getByLabelText('Kompakte Informationen')).toBeTruthy();
    expect(screen.getByLabelText('Normale Informationen')).toBeTruthy();
  });

  it('hides the title and the status when their general fields are off', () => {
    const layout = { ...defaultPopupLayout, widgets: defaultPopupLayout.widgets.map((widget) => ({ ...widget, enabled: false })) };
    render(<PopupCanvas layout={layout} call={CALL} renderMode="live" />);
    expect(screen.queryByText('+4930123456')).toBeNull();
    expect(screen.queryByText('Klingelt')).toBeNull();
    expect(screen.queryByText('Keine Inhalte ausgewählt')).toBeNull();
  });

  it.each([
    ['an e-mail of 22 characters keeps its cell', 'email', 'a'.repeat(13) + '@mail.dex', false],
    ['an e-mail of 23 characters takes a full row', 'email', 'a'.repeat(14) + '@mail.dex', true],
    ['a text of 30 characters keeps its cell', 'text', 't'.repeat(30), false],
    ['a text of 31 characters takes a full row', 'text', 't'.repeat(31), true],
    ['30 emoji (60 UTF-16 units) keep their cell', 'text', '😀'.repeat(30), false],
    ['a short company name takes a full row', 'company', 'ACME', true],
  ] as const)('%s', (_name, presentation, value, fullRow) => {
    const layout = layoutWith([field('one', presentation, 'compact', 2)]);
    render(<PopupCanvas layout={layout} values={{ 'hubspot.one': { value } }} renderMode="live" />);
    expect(widgetElement('hubspot.one').classList.contains('rir-popup-widget--full-row')).toBe(fullRow);
  });

  it.each([
    ['a full name', 'Anna Maria Beispiel', 'AM'],
    ['a name with an umlaut', 'ärztin özdemir', 'ÄÖ'],
  ])('shows the initials of %s', (_name, name, initials) => {
    render(<PopupCanvas layout={layoutWith([field('name', 'person', 'compact', 2)])} values={{ 'hubspot.name': { value: name } }} renderMode="live" />);
    expect(screen.getByText(initials)).toBeTruthy();
  });

  it('has no avatar when the person value is only white space', () => {
    const { container } = render(
      <PopupCanvas layout={layoutWith([field('name', 'person', 'compact', 2)])} values={{ 'hubspot.name': { value: '   ' } }} renderMode="live" />,
    );
    expect(container.querySelector('.rir-popup-canvas__avatar')).toBeNull();
    expect(container.querySelector('.rir-popup-canvas__contact-summary--without-avatar')).not.toBeNull();
  });

  it('reads activity times as today, yesterday or a date, and counts the entries', () => {
    const values: PopupWidgetValues = {
      'hubspot.activities': {
        value: '3 Aktivitäten',
        activities: [
          { kind: 'email', title: 'Angebot', occurredAt: new Date(2026, 7, 5, 9, 42).toISOString() },
          { kind: 'call', title: 'Rückruf', occurredAt: new Date(2026, 7, 4, 16, 18).toISOString() },
          { kind: 'meeting', title: 'Demo', occurredAt: new Date(2025, 11, 30, 11, 0).toISOString() },
        ],
      },
    };
    render(<PopupCanvas layout={layoutWith([field('activities', 'activity-list', 'normal', 2)])} values={values} renderMode="live" />);
    expect(screen.getByText('Heute · 09:42')).toBeTruthy();
    expect(screen.getByText('Gestern · 16:18')).toBeTruthy();
    expect(screen.getByText('30.12.25')).toBeTruthy();
    expect(screen.getByText('3 Einträge')).toBeTruthy();
    expect(screen.getByText('Anruf')).toBeTruthy();
    expect(screen.getByText('Mehr anzeigen').tagName).toBe('SPAN');
  });

  it('hands record links and the more action to onAction and never renders a link target', () => {
    const onAction = vi.fn();
    const url = 'https://app.example.com/contacts/7';
    const values: PopupWidgetValues = {
      'hubspot.record': { value: 'In HubSpot öffnen', actionUrl: url },
      'hubspot.activities': { value: '1', actionUrl: `${url}/activities`, activities: [{ kind: 'note', title: 'Notiz', occurredAt: '2026-08-05T08:00:00Z' }] },
    };
    const layout = layoutWith([field('record', 'link', 'normal', 2), field('activities', 'activity-list', 'normal', 3)]);
    const { container } = render(<PopupCanvas layout={layout} values={values} renderMode="live" onAction={onAction} />);
    fireEvent.click(screen.getByRole('button', { name: 'In HubSpot öffnen' }));
    fireEvent.click(screen.getByRole('button', { name: 'Mehr anzeigen' }));
    expect(onAction.mock.calls).toEqual([[{ widgetId: 'hubspot.record', actionUrl: url }], [{ widgetId: 'hubspot.activities', actionUrl: `${url}/activities` }]]);
    expect(container.querySelector('a, [href]')).toBeNull();
  });
});

describe('the preview canvas', () => {
  it('reads "Keine Inhalte ausgewählt" without compact or normal fields', () => {
    render(<PopupCanvas layout={defaultPopupLayout} renderMode="preview" />);
    expect(screen.getByText('Keine Inhalte ausgewählt')).toBeTruthy();
    expect(screen.getByText('+49 123456789')).toBeTruthy();
  });

  it('shows sample values, the sample activities among them', () => {
    const layout = layoutWith([
      field('position', 'text', 'compact', 2),
      field('misc', 'generic', 'compact', 3),
      field('activities', 'activity-list', 'normal', 4),
      field('note', 'note', 'normal', 5),
    ]);
    render(<PopupCanvas layout={layout} renderMode="preview" />);
    expect(screen.getByText('Account Managerin')).toBeTruthy();
    expect(screen.getByText('Beispielwert für Feld misc')).toBeTruthy();
    expect(screen.getByText('Gestern · 16:18')).toBeTruthy();
    expect(screen.getByText('Rückruf zum Angebot für Freitag vereinbart.')).toBeTruthy();
  });
});

describe('a field in the editor', () => {
  it('shows the label instead of a value and no activity entries', () => {
    render(
      <PopupWidgetView
        variant="normal"
        widget={field('activities', 'activity-list', 'normal', 2)}
        leadingControl={<span>grip</span>}
        trailingControl={<button type="button">Entfernen</button>}
        dropPlacement="before"
      />,
    );
    const element = widgetElement('hubspot.activities');
    expect(element.classList).toContain('rir-popup-widget--controlled');
    expect(element.dataset.dropPlacement).toBe('before');
    expect(within(element).getByText('Feld activities')).toBeTruthy();
    expect(within(element).queryByRole('listitem')).toBeNull();
  });
});
