import '@rir-cti/popup-sdk/styles.css';
import './popupContentEditor.css';
import {
  addPopupWidget,
  removePopupWidget,
  setPopupWidgetEnabled,
  type EditablePopupWidgetArea,
  type IntegrationWidgetGroup,
  type PopupLayout,
  type PopupWidget,
} from '@rir-cti/popup-sdk/layout';
import { PopupWidgetView } from '@rir-cti/popup-sdk/PopupWidgetView';
import { ChevronDown, GripVertical, Plus, Search, X } from 'lucide-react';
import { useId, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import {
  applyDrop,
  dropIntentAt,
  editorLists,
  keyboardMove,
  libraryContent,
  pastDragThreshold,
  type DropIntent,
  type PointTarget,
} from '../model/contentEditorModel';

export type PopupContentEditorProps = {
  layout: PopupLayout;
  integrationWidgetGroups: readonly IntegrationWidgetGroup[];
  onChange(layout: PopupLayout): void;
};

type PointerDrag = { widgetId: string; pointerId: number; start: { x: number; y: number }; started: boolean };

function isArea(value: string | undefined): value is EditablePopupWidgetArea {
  return value === 'compact' || value === 'normal';
}

// What the editor's markup says lies under a point of the screen.
function pointTarget(x: number, y: number): PointTarget {
  const element = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(x, y) : null;
  const zone = element?.closest<HTMLElement>('[data-drop-area]');
  const area = zone?.dataset.dropArea;
  if (!zone || !isArea(area)) return { area: null, card: null };
  const card = element?.closest<HTMLElement>('[data-editor-card]');
  if (!card || !zone.contains(card)) return { area, card: null };
  const rect = card.getBoundingClientRect();
  return { area, card: { widgetId: card.dataset.editorCard ?? '', top: rect.top, height: rect.height } };
}

function FixedField({ widget, layout, onChange }: { widget: PopupWidget; layout: PopupLayout; onChange(layout: PopupLayout): void }) {
  const toggle = (
    <button
      type="button"
      role="switch"
      className="popup-editor-switch"
      aria-checked={widget.enabled}
      aria-label={`${widget.label} ${widget.enabled ? 'ausblenden' : 'anzeigen'}`}
      onClick={() => onChange(setPopupWidgetEnabled(layout, widget.id, !widget.enabled))}
    >
      <span className="popup-editor-switch__knob" aria-hidden="true" />
    </button>
  );
  return (
    <div className="popup-editor-fixed-card">
      <PopupWidgetView variant="normal" widget={widget} trailingControl={toggle} />
      <p className="popup-editor-fixed-card__description">{widget.description}</p>
    </div>
  );
}

function DropZone({
  area,
  label,
  widgets,
  layout,
  dragState,
  onChange,
  pointer,
}: {
  area: EditablePopupWidgetArea;
  label: string;
  widgets: readonly PopupWidget[];
  layout: PopupLayout;
  dragState: { widgetId: string | null; intent: DropIntent | null };
  onChange(layout: PopupLayout): void;
  pointer: {
    down(event: PointerEvent<HTMLDivElement>, widgetId: string): void;
    move(event: PointerEvent<HTMLDivElement>): void;
    up(event: PointerEvent<HTMLDivElement>): void;
    cancel(event: PointerEvent<HTMLDivElement>): void;
  };
}) {
  const highlighted = dragState.intent?.area === area;
  const keyDown = (event: KeyboardEvent<HTMLButtonElement>, widgetId: string) => {
    const next = keyboardMove(layout, widgetId, event.key);
    if (next === null) return;
    event.preventDefault();
    onChange(next);
  };
  return (
    <div
      className={highlighted ? 'popup-editor-zone popup-editor-zone--active' : 'popup-editor-zone'}
      data-drop-area={area}
      role="list"
      aria-label={label}
    >
      {widgets.length === 0 ? <p className="popup-editor-zone__empty">Felder hierher ziehen</p> : null}
      {widgets.map((widget) => {
        const target = dragState.intent?.targetWidgetId === widget.id && dragState.intent.area === area ? dragState.intent.placement : null;
        return (
          <div
            key={widget.id}
            role="listitem"
            className="popup-editor-card"
            data-editor-card={widget.id}
            onPointerDown={(event) => pointer.down(event, widget.id)}
            onPointerMove={pointer.move}
            onPointerUp={pointer.up}
            onPointerCancel={pointer.cancel}
          >
            <PopupWidgetView
              variant="normal"
              widget={widget}
              dragging={dragState.widgetId === widget.id}
              dropPlacement={target}
              leadingControl={
                <button
                  type="button"
                  className="popup-editor-icon-button popup-editor-grip"
                  aria-label={`${widget.label} verschieben`}
                  title="Ziehen oder mit Pfeiltasten verschieben"
                  aria-keyshortcuts="ArrowUp ArrowDown ArrowLeft ArrowRight"
                  onKeyDown={(event) => keyDown(event, widget.id)}
                >
                  <GripVertical size={16} aria-hidden="true" />
                </button>
              }
              trailingControl={
                <>
                  {/* Fields of several systems share names such as "Name" and "E-Mail". */}
                  {widget.source.kind === 'integration' ? <span className="popup-editor-card__source">{widget.source.integrationName}</span> : null}
                  <button
                    type="button"
                    className="popup-editor-icon-button"
                    data-remove-control=""
                    aria-label={`${widget.label} entfernen`}
                    title="Entfernen"
                    onClick={() => onChange(removePopupWidget(layout, widget.id))}
                  >
                    <X size={16} aria-hidden="true" />
                  </button>
                </>
              }
            />
          </div>
        );
      })}
    </div>
  );
}

function LibraryRow({ widget, layout, onChange }: { widget: PopupWidget; layout: PopupLayout; onChange(layout: PopupLayout): void }) {
  return (
    <li className="popup-library__row">
      <span className="popup-library__row-text">
        <span className="popup-library__row-label">{widget.label}</span>
        <span className="popup-library__row-description">{widget.description}</span>
      </span>
      <button
        type="button"
        className="popup-editor-icon-button"
        aria-label={`${widget.label} hinzufügen`}
        title="Zum normalen Bereich hinzufügen"
        onClick={() => onChange(addPopupWidget(layout, widget.id))}
      >
        <Plus size={16} aria-hidden="true" />
      </button>
    </li>
  );
}

function FieldLibrary({
  group,
  groups,
  layout,
  onChange,
}: {
  group: IntegrationWidgetGroup;
  groups: readonly IntegrationWidgetGroup[];
  layout: PopupLayout;
  onChange(layout: PopupLayout): void;
}) {
  const [search, setSearch] = useState('');
  const searchId = useId();
  const content = libraryContent(group, layout, groups, search);
  const searchLabel = `${group.integrationName}-Felder durchsuchen`;
  return (
    <section className="popup-library" aria-label={group.integrationName}>
      <header className="popup-library__header">
        {group.markDataUrl ? <img className="popup-library__mark" src={group.markDataUrl} alt="" draggable={false} /> : null}
        <span className="popup-library__name">{group.integrationName}</span>
        <span className="popup-library__kind">Integration</span>
      </header>
      <div className="popup-library__search">
        <Search size={16} aria-hidden="true" />
        <label htmlFor={searchId} className="popup-visually-hidden">
          {searchLabel}
        </label>
        <input id={searchId} type="search" placeholder={searchLabel} value={search} onChange={(event) => setSearch(event.target.value)} />
        {search !== '' ? (
          <button type="button" className="popup-editor-icon-button" aria-label="Feldsuche leeren" onClick={() => setSearch('')}>
            <X size={16} aria-hidden="true" />
          </button>
        ) : null}
      </div>
      {content.kind === 'search' ? (
        content.results.length > 0 ? (
          <ul className="popup-library__list">
            {content.results.map((widget) => (
              <LibraryRow key={widget.id} widget={widget} layout={layout} onChange={onChange} />
            ))}
          </ul>
        ) : (
          <p className="popup-library__empty">Keine Felder gefunden</p>
        )
      ) : (
        <>
          {content.frequent.length > 0 ? (
            <div className="popup-library__frequent">
              <h4>Häufig verwendet</h4>
              <ul className="popup-library__list">
                {content.frequent.map((widget) => (
                  <LibraryRow key={widget.id} widget={widget} layout={layout} onChange={onChange} />
                ))}
              </ul>
            </div>
          ) : null}
          {content.sections.map((section) => (
            <details key={section.id} className="popup-library__section">
              <summary>
                <span>{section.label}</span>
                <span className="popup-library__count">{section.widgets.length}</span>
                <ChevronDown size={16} aria-hidden="true" />
              </summary>
              <ul className="popup-library__list">
                {section.widgets.map((widget) => (
                  <LibraryRow key={widget.id} widget={widget} layout={layout} onChange={onChange} />
                ))}
              </ul>
            </details>
          ))}
          {content.frequent.length === 0 && content.sections.length === 0 ? <p className="popup-library__empty">Alle verfügbaren Felder hinzugefügt</p> : null}
        </>
      )}
    </section>
  );
}

// The section "Inhalte": the fields in the pop-up's three areas and the connectors' libraries. It
// keeps no layout: every action hands the new one to the designer.
export function PopupContentEditor({ layout, integrationWidgetGroups, onChange }: PopupContentEditorProps) {
  const lists = editorLists(layout);
  const drag = useRef<PointerDrag | null>(null);
  const [dragState, setDragState] = useState<{ widgetId: string | null; intent: DropIntent | null }>({ widgetId: null, intent: null });

  const clear = () => {
    drag.current = null;
    setDragState({ widgetId: null, intent: null });
  };

  const pointer = {
    down(event: PointerEvent<HTMLDivElement>, widgetId: string) {
      if (event.button !== 0) return;
      if (event.target instanceof Element && event.target.closest('[data-remove-control]')) return;
      drag.current = { widgetId, pointerId: event.pointerId, start: { x: event.clientX, y: event.clientY }, started: false };
      event.currentTarget.setPointerCapture?.(event.pointerId);
    },
    move(event: PointerEvent<HTMLDivElement>) {
      const current = drag.current;
      if (!current || current.pointerId !== event.pointerId) return;
      if (!current.started && !pastDragThreshold(current.start, { x: event.clientX, y: event.clientY })) return;
      current.started = true;
      setDragState({ widgetId: current.widgetId, intent: dropIntentAt(pointTarget(event.clientX, event.clientY), event.clientY, current.widgetId) });
    },
    up(event: PointerEvent<HTMLDivElement>) {
      const current = drag.current;
      if (!current || current.pointerId !== event.pointerId) return;
      if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
      if (current.started) {
        const intent = dropIntentAt(pointTarget(event.clientX, event.clientY), event.clientY, current.widgetId);
        if (intent) {
          const next = applyDrop(layout, current.widgetId, intent);
          if (next !== layout) onChange(next);
        }
      }
      clear();
    },
    cancel(event: PointerEvent<HTMLDivElement>) {
      if (drag.current?.pointerId === event.pointerId) clear();
    },
  };

  return (
    <div className={dragState.widgetId ? 'popup-editor popup-editor--dragging' : 'popup-editor'}>
      <section className="popup-editor__region">
        <h3>Anruf</h3>
        <p>Fester Kopfbereich des Popups</p>
        <div className="popup-editor__fixed">
          {lists.fixed.map((widget) => (
            <FixedField key={widget.id} widget={widget} layout={layout} onChange={onChange} />
          ))}
        </div>
      </section>
      <section className="popup-editor__region">
        <h3>Kontakt</h3>
        <p>Schnell erfassbare Kontaktinformationen</p>
        <DropZone area="compact" label="Kompakte Felder" widgets={lists.compact} layout={layout} dragState={dragState} onChange={onChange} pointer={pointer} />
      </section>
      <section className="popup-editor__region">
        <h3>Kontext &amp; Aktionen</h3>
        <p>Notizen, Aktivitäten und Verknüpfungen</p>
        <DropZone area="normal" label="Normale Felder" widgets={lists.normal} layout={layout} dragState={dragState} onChange={onChange} pointer={pointer} />
      </section>
      <section className="popup-editor__region">
        <h3>Elemente hinzufügen</h3>
        {integrationWidgetGroups.map((group) => (
          <FieldLibrary key={group.integrationId} group={group} groups={integrationWidgetGroups} layout={layout} onChange={onChange} />
        ))}
      </section>
    </div>
  );
}
