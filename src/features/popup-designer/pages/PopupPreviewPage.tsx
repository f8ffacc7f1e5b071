import '@rir-cti/popup-sdk/styles.css';
import '../components/popupDesigner.css';
import { PopupCanvas } from '@rir-cti/popup-sdk/PopupCanvas';
import { currentWindowLabel, isInsideDesktopShell } from '../../../shared/shell/shellClient';
import { POPUP_PREVIEW_WINDOW_LABEL } from '../api/popupPreviewWindow';
import { usePreviewLayoutFeed } from '../hooks/usePreviewLayoutFeed';

function PreviewContent() {
  const { layout, invalid } = usePreviewLayoutFeed();
  if (invalid) return <p className="popup-preview-message">Vorschau konnte nicht aktualisiert werden</p>;
  // Sample values only: the preview never sees a call.
  return <PopupCanvas layout={layout} renderMode="preview" />;
}

export default function PopupPreviewPage() {
  const here = isInsideDesktopShell() && currentWindowLabel() === POPUP_PREVIEW_WINDOW_LABEL;
  return <div className="popup-preview-page">{here ? <PreviewContent /> : <p className="popup-preview-message">Nur in der Desktop-App verfügbar</p>}</div>;
}
