import type { StatusTone } from '@rir-cti/design-system/Status';
import type { PopupCallPresentation } from '@rir-cti/popup-sdk/values';
import { remoteNumberOf, type CallPopupRenderState } from '../../../shared/call-popup/callPopupContract';

const STATUS_PRESENTATION: Record<string, { label: string; tone: StatusTone }> = {
  ringing: { label: 'Klingelt', tone: 'success' },
  answered: { label: 'Verbunden', tone: 'success' },
  ended: { label: 'Beendet', tone: 'neutral' },
  failed: { label: 'Fehlgeschlagen', tone: 'danger' },
};

export function callPresentation(state: CallPopupRenderState, displayName: string | undefined): PopupCallPresentation {
  const signal = state.message.envelope.data;
  const status = STATUS_PRESENTATION[signal.status] ?? { label: 'Klingelt', tone: 'success' };
  return {
    eyebrow: signal.direction === 'inbound' ? 'Eingehender Anruf' : 'Ausgehender Anruf',
    title: displayName ?? remoteNumberOf(state),
    statusLabel: status.label,
    statusTone: status.tone,
  };
}
