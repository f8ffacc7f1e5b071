import { fireEvent, render, screen, within } from '@testing-library/react';
import { layoutForTemplate, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import { useState } from 'react';
import { editorLists } from '../model/contentEditorModel';
import { field, group } from '../testing/popupConfigurationFixtures';
import { PopupContentEditor } from './PopupContentEditor';

const crm = group('crm', [
  field('name', { label: 'Name', presentation: 'person', defaultEnabled: true, popularity: 10 }),
  field('company', { label: 'Firma', presentation: 'company', defaultEnabled: true }),
  field('note', { label: 'Notiz', presentation: 'note', defaultEnabled: true }),
  field('segment', { label: 'Segment', presentation: 'status', popularity: 5 }),
  field('iban', { label: 'Bankverbindung', catalogSection: { id: 'billing', label: 'Abrechnung', order: 1 } }),
]);
const start = layoutForTemplate('standard', [crm]);

function Editor({ onChange }: { onChange?: (layout: PopupLayout) => void }) {
  const [layout, setLayout] = useState(start);
  return (
    <PopupContentEditor
      layout={layout}
      integrationWidgetGroups={[crm]}
      onChange={(next) => {
        onChange?.(next);
        setLayout(next);
      }}
    />
  );
}

const cardOf = (widgetId: string) => document.querySelector(`[data-editor-card="${widgetId}"]`) as HTMLElement;

// Tells the editor which element lies under a point: the card's grip, or an empty place of a zone.
function pointAt(target: () => Element) {
  Object.defineProperty(document, 'elementFromPoint', { configurable: true, value: () => target() });
}

function pointer(type: 'pointerDown' | 'pointerMove' | 'pointerUp', element: Element, x: number, y: number, init: { button?: number; pointerId?: number } = {}) {
  fireEvent[type](element, { clientX: x, clientY: y, button: init.button ?? 0, pointerId: init.pointerId ?? 1 });
}

describe('pop-up content editor', () => {
  afterEach(() => {
    Reflect.deleteProperty(document, 'elementFromPoint');
  });

  it('shows the three areas and the library with their texts', () => {
    render(<Editor />);
    for (const text of ['Anruf', 'Fester Kopfbereich des Popups', 'Kontakt', 'Schnell erfassbare Kontaktinformationen', 'Kontext & Aktionen', 'Notizen, Aktivitäten und Verknüpfungen', 'Elemente hinzufügen']) {
      expect(screen.getByText(text)).toBeTruthy();
    }
    expect(within(screen.getByRole('list', { name: 'Kompakte Felder' })).getAllByRole('listitem')).toHaveLength(2);
    const grip = screen.getByRole('button', { name: 'Name verschieben' });
    expect(grip.getAttribute('title')).toBe('Ziehen oder mit Pfeiltasten verschieben');
    expect(grip.getAttribute('aria-keyshortcuts')).toBe('ArrowUp ArrowDown ArrowLeft ArrowRight');
    expect(screen.getByRole('button', { name: 'Name entfernen' }).getAttribute('title')).toBe('Entfernen');
    expect(screen.getByText('Häufig verwendet')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Segment hinzufügen' }).getAttribute('title')).toBe('Zum normalen Bereich hinzufügen');
    expect(screen.getByText('Abrechnung')).toBeTruthy();
    expect(screen.getByText('Integration')).toBeTruthy();
  });

  it('names the system of each field, so that fields of the same name can be told apart', () => {
    const mail = group('mail', [field('name', { label: 'Name', presentation: 'person', defaultEnabled: true })], { integrationName: 'Microsoft 365' });
    render(<PopupContentEditor layout={layoutForTemplate('standard', [crm, mail])} integrationWidgetGroups={[crm, mail]} onChange={() => undefined} />);
    expect(within(cardOf('crm.name')).getByText('CRM')).toBeTruthy();
    expect(within(cardOf('mail.name')).getByText('Microsoft 365')).toBeTruthy();
    // The phone number is the program's own field: no system beside it.
    expect(document.querySelector('.popup-editor-fixed-card .popup-editor-card__source')).toBeNull();
  });

  it('switches a fixed field off and on', () => {
    const onChange = vi.fn();
    render(<Editor onChange={onChange} />);
    fireEvent.click(screen.getByRole('switch', { name: 'Telefonnummer ausblenden' }));
    expect(editorLists(onChange.mock.calls[0]?.[0] as PopupLayout).fixed.find((widget) => widget.id === 'phone-number')?.enabled).toBe(false);
    expect(screen.getByRole('switch', { name: 'Telefonnummer anzeigen' }).getAttribute('aria-checked')).toBe('false');
  });

  it('does nothing for a press and release that moves less than 5 px', () => {
    const onChange = vi.fn();
    render(<Editor onChange={onChange} />);
    pointAt(() => cardOf('crm.company'));
    pointer('pointerDown', cardOf('crm.name'), 10, 10);
    pointer('pointerMove', cardOf('crm.name'), 13, 13);
    expect(cardOf('crm.name').querySelector('.rir-popup-widget--dragging')).toBeNull();
    pointer('pointerUp', cardOf('crm.name'), 13, 13);
    expect(onChange).not.toHaveBeenCalled();
  });

  it('drags a card past the threshold, shows the drop line, and drops it after the card in whose lower half it lands', () => {
    const onChange = vi.fn();
    render(<Editor onChange={onChange} />);
    cardOf('crm.company').getBoundingClientRect = () => ({ top: 100, height: 40, bottom: 140, left: 0, right: 300, width: 300, x: 0, y: 100, toJSON: () => null });
    pointAt(() => cardOf('crm.company'));
    pointer('pointerDown', cardOf('crm.name'), 10, 10);
    pointer('pointerMove', cardOf('crm.name'), 10, 130);
    expect(cardOf('crm.name').querySelector('.rir-popup-widget--dragging')).not.toBeNull();
    expect(cardOf('crm.company').querySelector('[data-drop-placement="after"]')).not.toBeNull();
    expect(screen.getByRole('list', { name: 'Kompakte Felder' }).className).toContain('popup-editor-zone--active');
    // Another pointer does not take over the drag.
    pointer('pointerUp', cardOf('crm.name'), 10, 130, { pointerId: 2 });
    expect(onChange).not.toHaveBeenCalled();
    pointer('pointerUp', cardOf('crm.name'), 10, 130);
    expect(editorLists(onChange.mock.calls[0]?.[0] as PopupLayout).compact.map((widget) => widget.id)).toEqual(['crm.company', 'crm.name']);
    expect(document.querySelector('.rir-popup-widget--dragging')).toBeNull();
  });

  it('ignores a press with another button or on the remove button, and dropping a card on itself', () => {
    const onChange = vi.fn();
    render(<Editor onChange={onChange} />);
    pointAt(() => cardOf('crm.name'));
    pointer('pointerDown', cardOf('crm.company'), 10, 10, { button: 2 });
    pointer('pointerMove', cardOf('crm.company'), 10, 100);
    pointer('pointerDown', screen.getByRole('button', { name: 'Firma entfernen' }), 10, 10);
    pointer('pointerMove', cardOf('crm.company'), 10, 100);
    expect(document.querySelector('.rir-popup-widget--dragging')).toBeNull();
    pointer('pointerDown', cardOf('crm.name'), 10, 10);
    pointer('pointerMove', cardOf('crm.name'), 10, 30);
    expect(document.querySelector('[data-drop-placement]')).toBeNull();
    pointer('pointerUp', cardOf('crm.name'), 10, 30);
    expect(onChange).not.toHaveBeenCalled();
  });

  it('moves a field with the arrow keys and leaves a key at the edge to the browser', () => {
    const onChange = vi.fn();
    render(<Editor onChange={onChange} />);
    expect(fireEvent.keyDown(screen.getByRole('button', { name: 'Name verschieben' }), { key: 'ArrowUp' })).toBe(true);
    expect(onChange).not.toHaveBeenCalled();
    expect(fireEvent.keyDown(screen.getByRole('button', { name: 'Name verschieben' }), { key: 'ArrowRight' })).toBe(false);
    expect(within(screen.getByRole('list', { name: 'Normale Felder' })).getByRole('button', { name: 'Name verschieben' })).toBeTruthy();
  });

  it('empties the compact area when its fields are removed and offers them in the library again', () => {
    render(<Editor />);
    fireEvent.click(screen.getByRole('button', { name: 'Name entfernen' }));
    fireEvent.click(screen.getByRole('button', { name: 'Firma entfernen' }));
    expect(within(screen.getByRole('list', { name: 'Kompakte Felder' })).getByText('Felder hierher ziehen')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Name hinzufügen' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Firma hinzufügen' }));
    expect(within(screen.getByRole('list', { name: 'Normale Felder' })).getByRole('button', { name: 'Firma verschieben' })).toBeTruthy();
  });

  it('searches the library and clears the search', () => {
    render(<Editor />);
    const search = screen.getByRole('searchbox', { name: 'CRM-Felder durchsuchen' });
    expect(search.getAttribute('placeholder')).toBe('CRM-Felder durchsuchen');
    fireEvent.change(search, { target: { value: 'iban' } });
    expect(screen.getByRole('button', { name: 'Bankverbindung hinzufügen' })).toBeTruthy();
    expect(screen.queryByText('Häufig verwendet')).toBeNull();
    fireEvent.change(search, { target: { value: 'nichts dergleichen' } });
    expect(screen.getByText('Keine Felder gefunden')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Feldsuche leeren' }));
    expect(screen.getByText('Häufig verwendet')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Feldsuche leeren' })).toBeNull();
  });
});
