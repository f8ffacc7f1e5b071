import { PopupCanvas } from '@rir-cti/popup-sdk/PopupCanvas';
import type { PopupWidgetAction } from '@rir-cti/popup-sdk/PopupWidgetView';
import type { CallPopupRenderState } from '../../../shared/call-popup/callPopupContract';
import { openBusinessRecord } from '../api/popupWindowActions';
import { callPresentation } from '../model/callPresentation';

// A known caller, or the choice between two contacts above the canvas.
export function CallPopupView({
  state,
  selectedCandidate,
  onSelectCandidate,
}: {
  state: CallPopupRenderState;
  selectedCandidate: 0 | 1;
  onSelectCandidate: (index: 0 | 1) => void;
}) {
  const candidate = state.contact.status === 'multiple' ? state.candidates?.[selectedCandidate] : undefined;
  const values = candidate ? candidate.values : state.values;
  const displayName = candidate ? candidate.displayName : state.contact.status === 'known' ? state.contact.displayName : undefined;

  const act = ({ widgetId, actionUrl }: PopupWidgetAction) => {
    const widget = state.layout.widgets.find((candidateWidget) => candidateWidget.id === widgetId);
    if (widget?.source.kind !== 'integration') return;
    void openBusinessRecord(widget.source.integrationId, actionUrl).catch(() => undefined);
  };

  return (
    <div className="call-popup-live">
      {state.contact.status === 'multiple' ? (
        <div className="call-popup-selector">
          <span>Zwei Kontakte gefunden</span>
          <div className="call-popup-selector__buttons" role="group" aria-label="Gefundenen Kontakt auswählen">
            {([0, 1] as const).map((index) => (
              <button
                key={index}
                type="button"
                aria-label={`Kontakt ${index + 1} anzeigen`}
                aria-pressed={selectedCandidate === index}
                onClick={() => onSelectCandidate(index)}
              >
                {index + 1}
              </button>
            ))}
          </div>
        </div>
      ) : null}
      <div className="call-popup-live__canvas">
        <PopupCanvas layout={state.layout} values={values} call={callPresentation(state, displayName)} renderMode="live" onAction={act} />
      </div>
    </div>
  );
}
