import { Status } from '@rir-cti/design-system/Status';
import { Phone } from 'lucide-react';
import type { PopupLayout, PopupWidget } from './layout';
import { PopupWidgetView, type PopupWidgetActionHandler } from './PopupWidgetView';
import { emptyProjection, initialsOf, sampleProjection } from './presentation';
import { previewCallPresentation, type PopupCallPresentation, type PopupWidgetProjection, type PopupWidgetValues } from './values';

export type PopupCanvasProps = {
  layout: PopupLayout;
  call?: PopupCallPresentation;
  values?: PopupWidgetValues;
  renderMode: 'live' | 'preview';
  onAction?: PopupWidgetActionHandler;
};

function isShownInHeader(widgets: readonly PopupWidget[], id: string): boolean {
  return widgets.some((widget) => widget.id === id && widget.area === 'fixed');
}

// The read-only pop-up: the call header, then the contact summary (compact fields beside the
// avatar) and the normal fields. Fixed fields only switch parts of the header on.
export function PopupCanvas({ layout, call = previewCallPresentation, values, renderMode, onAction }: PopupCanvasProps) {
  const enabled = layout.widgets.filter((widget) => widget.enabled).sort((left, right) => left.order - right.order);
  const projectionOf = (widget: PopupWidget): PopupWidgetProjection =>
    values?.[widget.id] ?? (renderMode === 'preview' ? sampleProjection(widget) : emptyProjection(widget));

  const nameWidget = enabled.find((widget) => widget.presentation === 'person');
  const name = nameWidget ? projectionOf(nameWidget).value.trim() : '';
  const compact = enabled.filter((widget) => widget.area === 'compact');
  const normal = enabled.filter((widget) => widget.area === 'normal');

  return (
    <div className={`rir-popup-canvas rir-popup-canvas--${layout.density}`}>
      <header className="rir-popup-canvas__call-header" aria-label="Anrufübersicht">
        <span className="rir-popup-canvas__call-icon" aria-hidden="true">
          <Phone size={22} />
        </span>
        <div className="rir-popup-canvas__call-text">
          <span className="rir-popup-canvas__eyebrow">{call.eyebrow}</span>
          {isShownInHeader(enabled, 'phone-number') ? <span className="rir-popup-canvas__call-title">{call.title}</span> : null}
        </div>
        {isShownInHeader(enabled, 'call-status') ? (
          <span className="rir-popup-canvas__call-status">
            <Status label={call.statusLabel} tone={call.statusTone} />
          </span>
        ) : null}
      </header>
      <div className="rir-popup-canvas__content" role="region" aria-label="Ausgewählte Informationen">
        {compact.length > 0 ? (
          <div
            className={
              name === '' ? 'rir-popup-canvas__contact-summary rir-popup-canvas__contact-summary--without-avatar' : 'rir-popup-canvas__contact-summary'
            }
          >
            {name === '' ? null : (
              <span className="rir-popup-canvas__avatar" aria-hidden="true">
                {initialsOf(name)}
              </span>
            )}
            <div className="rir-popup-canvas__compact-region" role="group" aria-label="Kompakte Informationen">
              {compact.map((widget) => (
                <PopupWidgetView key={widget.id} variant="compact" widget={widget} projection={projectionOf(widget)} onAction={onAction} />
              ))}
            </div>
          </div>
        ) : null}
        {normal.length > 0 ? (
          <div className="rir-popup-canvas__normal-region" role="group" aria-label="Normale Informationen">
            {normal.map((widget) => (
              <PopupWidgetView key={widget.id} variant="normal" widget={widget} projection={projectionOf(widget)} onAction={onAction} />
            ))}
          </div>
        ) : null}
        {renderMode === 'preview' && compact.length === 0 && normal.length === 0 ? (
          <p className="rir-popup-canvas__empty">Keine Inhalte ausgewählt</p>
        ) : null}
      </div>
    </div>
  );
}
