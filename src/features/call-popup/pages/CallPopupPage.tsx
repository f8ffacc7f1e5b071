import '@rir-cti/popup-sdk/styles.css';
import '../components/callPopup.css';
import { Button } from '@rir-cti/design-system/Button';
import { CALL_POPUP_WINDOW_LABEL, type CallPopupRenderState } from '../../../shared/call-popup/callPopupContract';
import { currentWindowLabel, isInsideDesktopShell } from '../../../shared/shell/shellClient';
import { closeOwnWindow } from '../api/popupWindowActions';
import { BusinessCaptureForm } from '../components/BusinessCaptureForm';
import { CallPopupView } from '../components/CallPopupView';
import { LocalCaptureForm } from '../components/LocalCaptureForm';
import { useRenderStateFeed } from '../model/useRenderStateFeed';

function CaptureForm({ state }: { state: CallPopupRenderState }) {
  if (state.contact.status !== 'unknown') return null;
  const { capture, phoneNumber } = state.contact;
  // A new call or another form starts empty; later states of the same call keep what was typed.
  const key = `${state.message.envelope.data.callId}:${capture.mode}`;
  return capture.mode === 'local' ? (
    <LocalCaptureForm key={key} phoneNumber={phoneNumber} />
  ) : (
    <BusinessCaptureForm key={key} phoneNumber={phoneNumber} targets={capture.targets} />
  );
}

function CallPopupContent() {
  const { renderState, loadFailed, selectedCandidate, selectCandidate, retry } = useRenderStateFeed();
  if (!renderState) {
    if (!loadFailed) return <p className="call-popup-message">Anruf wird geladen</p>;
    return (
      <div className="call-popup-message call-popup-message--failed" role="alert">
        <h1>Anrufdaten konnten nicht geladen werden</h1>
        <p>Die Verbindung zum Hauptfenster wurde unterbrochen.</p>
        <div className="call-popup-message__actions">
          <Button onClick={retry}>Erneut versuchen</Button>
          <Button onClick={() => void closeOwnWindow().catch(() => undefined)}>Schließen</Button>
        </div>
      </div>
    );
  }
  if (renderState.contact.status === 'unknown') return <CaptureForm state={renderState} />;
  // A new call's pop-up starts at the top, not where the previous caller's was scrolled to.
  return (
    <CallPopupView
      key={renderState.message.envelope.data.callId}
      state={renderState}
      selectedCandidate={selectedCandidate}
      onSelectCandidate={selectCandidate}
    />
  );
}

export default function CallPopupPage() {
  const here = isInsideDesktopShell() && currentWindowLabel() === CALL_POPUP_WINDOW_LABEL;
  return <div className="call-popup-page">{here ? <CallPopupContent /> : <p className="call-popup-message">Nur in der Desktop-App verfügbar</p>}</div>;
}
