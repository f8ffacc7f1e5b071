import '../components/popupDesigner.css';
import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { POPUP_HEIGHT_RANGE, POPUP_WIDTH_RANGE } from '@rir-cti/popup-sdk/layout';
import { useId, useState } from 'react';
import { connectorCatalog } from '../../../shared/provider-connections/connectorCatalog';
import { businessConnectorRuntime } from '../../../shared/provider-connections/businessConnectorRuntime';
import { popupConfigurationCloud } from '../api/popupConfigurationCloudAdapter';
import { popupLayoutStore } from '../api/popupLayoutStore';
import { POPUP_PREVIEW_PHASE_LABELS, popupPreviewWindow } from '../api/popupPreviewWindow';
import { PopupContentEditor } from '../components/PopupContentEditor';
import { TemplateControls } from '../components/TemplateControls';
import { usePopupDesigner } from '../hooks/usePopupDesigner';
import type { PopupDesignerController, PopupDesignerPorts, PopupDesignerState } from '../model/popupDesignerController';

const defaultPorts: PopupDesignerPorts = {
  store: popupLayoutStore,
  cloud: popupConfigurationCloud,
  preview: popupPreviewWindow,
  runtime: businessConnectorRuntime,
  providerMarks: () => connectorCatalog.entries(),
};

function DimensionField(props: { label: string; inputLabel: string; value: number; range: { minimum: number; maximum: number }; onInput(text: string): void }) {
  const id = useId();
  // What is typed stays while the field has focus; the layout keeps the clamped value.
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <div className="popup-designer__dimension">
      <label htmlFor={id}>{props.label}</label>
      <span className="popup-designer__dimension-input">
        <input
          id={id}
          type="number"
          className="rir-input"
          aria-label={props.inputLabel}
          min={props.range.minimum}
          max={props.range.maximum}
          step={10}
          value={draft ?? String(props.value)}
          onChange={(event) => {
            setDraft(event.target.value);
            props.onInput(event.target.value);
          }}
          onBlur={() => setDraft(null)}
        />
        <span className="popup-designer__unit">px</span>
      </span>
    </div>
  );
}

function Alerts({ state, controller }: { state: PopupDesignerState; controller: PopupDesignerController }) {
  const { preview, cloud } = state;
  return (
    <>
      {preview.status === 'error' ? (
        <div className="popup-designer__alert popup-designer__alert--error" role="alert">
          <span>Vorschaufenster konnte nicht geöffnet werden</span>
          {preview.error ? (
            <span className="popup-designer__support">
              {`Supporthinweis: ${POPUP_PREVIEW_PHASE_LABELS[preview.error.phase]}${preview.error.code ? ` · ${preview.error.code}` : ''}`}
            </span>
          ) : null}
        </div>
      ) : null}
      {state.saveFailed ? (
        <div className="popup-designer__alert popup-designer__alert--error" role="alert">
          Popup-Einstellungen konnten nicht gespeichert werden
        </div>
      ) : null}
      {cloud.status === 'offline' ? (
        <div className="popup-designer__alert" role="status">
          <span>Cloud-Synchronisierung pausiert · lokal gespeichert</span>
          <Button className="popup-designer-button--secondary" onClick={() => controller.retryCloud()}>
            Erneut versuchen
          </Button>
        </div>
      ) : null}
      {cloud.status === 'saving' ? (
        <div className="popup-designer__alert" role="status">
          Geräteübergreifend speichern …
        </div>
      ) : null}
      {cloud.status === 'conflict' ? (
        <div className="popup-designer__conflict" role="alert">
          <div className="popup-designer__conflict-text">
            <strong>Konfiguration auf einem anderen Gerät geändert</strong>
            <span>Wähle aus, welche Version erhalten bleiben soll.</span>
          </div>
          <div className="popup-designer__conflict-actions">
            <Button className="popup-designer-button--secondary" onClick={() => controller.useCloudVersion()}>
              Cloud-Version verwenden
            </Button>
            <Button onClick={() => controller.keepMyVersion()}>Meine Version speichern</Button>
          </div>
        </div>
      ) : null}
    </>
  );
}

export function PopupDesignerContent({ ports }: { ports: PopupDesignerPorts }) {
  const designer = usePopupDesigner(ports);
  if (!designer) return null;
  const { controller, state } = designer;
  const layout = state.history.present;
  const previewShown = state.preview.status === 'open' || state.preview.status === 'closing';
  const previewBusy = state.preview.status === 'opening' || state.preview.status === 'closing';
  return (
    <div className="popup-designer">
      <header className="popup-designer__header">
        <p className="popup-designer__eyebrow">Darstellung</p>
        <h1>Popup anpassen</h1>
      </header>
      <div className="popup-designer__toolbar">
        <Button
          className="popup-designer-button--secondary"
          aria-pressed={previewShown}
          disabled={previewBusy || !state.previewAvailable}
          onClick={() => void controller.togglePreview()}
        >
          {`Live-Vorschau ${previewShown ? 'ausblenden' : 'einblenden'}`}
        </Button>
        <div className="popup-designer__history" role="group" aria-label="Bearbeitungsverlauf">
          <Button className="popup-designer-button--secondary" disabled={state.history.past.length === 0} onClick={() => controller.undo()}>
            Rückgängig
          </Button>
          <Button className="popup-designer-button--secondary" disabled={state.history.future.length === 0} onClick={() => controller.redo()}>
            Wiederholen
          </Button>
          <Button className="popup-designer-button--secondary" onClick={() => controller.resetToTemplate()}>
            Zurücksetzen
          </Button>
        </div>
      </div>
      <Alerts state={state} controller={controller} />
      {state.templates.status !== 'disabled' ? (
        <Surface className="popup-designer__section">
          <h2>Meine Vorlagen</h2>
          <TemplateControls
            state={state.templates}
            busy={state.templateBusy}
            onRetry={() => void controller.loadTemplates()}
            onSelect={(configurationId) => void controller.selectTemplate(configurationId)}
            onCreate={(name) => controller.createTemplate(name)}
            onDelete={(configurationId, revision) => controller.deleteTemplate(configurationId, revision)}
          />
        </Surface>
      ) : null}
      <Surface className="popup-designer__section">
        <h2>Fenster</h2>
        <div className="popup-designer__dimensions">
          <DimensionField label="Breite" inputLabel="Fensterbreite" value={layout.widthPx} range={POPUP_WIDTH_RANGE} onInput={(text) => controller.setDimension('widthPx', text)} />
          <DimensionField label="Höhe" inputLabel="Fensterhöhe" value={layout.heightPx} range={POPUP_HEIGHT_RANGE} onInput={(text) => controller.setDimension('heightPx', text)} />
        </div>
      </Surface>
      <Surface className="popup-designer__section">
        <h2>Inhalte</h2>
        <PopupContentEditor layout={layout} integrationWidgetGroups={state.groups} onChange={(next) => controller.change(next)} />
      </Surface>
    </div>
  );
}

export default function PopupDesignerPage() {
  return <PopupDesignerContent ports={defaultPorts} />;
}
