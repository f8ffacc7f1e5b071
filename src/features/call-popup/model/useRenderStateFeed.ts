import { useCallback, useEffect, useRef, useState } from 'react';
import {
  CALL_POPUP_MESSAGE_EVENT,
  CALL_POPUP_READY_EVENT,
  CALL_POPUP_WINDOW_LABEL,
  CallPopupRenderStateSchema,
  type CallPopupRenderState,
} from '../../../shared/call-popup/callPopupContract';
import { emitTo, listen, type Unlisten } from '../../../shared/shell/shellClient';

export const LOAD_TIMEOUT_MILLISECONDS = 8_000;

export type RenderStateFeed = {
  renderState: CallPopupRenderState | null;
  loadFailed: boolean;
  selectedCandidate: 0 | 1;
  selectCandidate(index: 0 | 1): void;
  retry(): void;
};

// Listens for the render states of the main window and tells it, once listening, that the page is
// ready. Every retry starts afresh with a new listener and a new ready event.
export function useRenderStateFeed(): RenderStateFeed {
  const [attempt, setAttempt] = useState(0);
  const [renderState, setRenderState] = useState<CallPopupRenderState | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [selectedCandidate, setSelectedCandidate] = useState<0 | 1>(0);
  const lastCallId = useRef<string | null>(null);

  useEffect(() => {
    let active = true;
    let remove: Unlisten | null = null;
    const timer = setTimeout(() => {
      if (active) setLoadFailed(true);
    }, LOAD_TIMEOUT_MILLISECONDS);
    listen<unknown>(CALL_POPUP_MESSAGE_EVENT, (payload) => {
      if (!active) return;
      const parsed = CallPopupRenderStateSchema.safeParse(payload);
      if (!parsed.success) return;
      clearTimeout(timer);
      const callId = parsed.data.message.envelope.data.callId;
      if (callId !== lastCallId.current) {
        lastCallId.current = callId;
        setSelectedCandidate(0);
      }
      setLoadFailed(false);
      setRenderState(parsed.data);
    })
      .then((unlisten) => {
        if (!active) {
          unlisten();
          return;
        }
        remove = unlisten;
        return emitTo('main', CALL_POPUP_READY_EVENT, CALL_POPUP_WINDOW_LABEL);
      })
      .catch(() => {
        if (!active) return;
        clearTimeout(timer);
        setLoadFailed(true);
      });
    return () => {
      active = false;
      clearTimeout(timer);
      remove?.();
    };
  }, [attempt]);

  const retry = useCallback(() => {
    setLoadFailed(false);
    setAttempt((current) => current + 1);
  }, []);

  return { renderState, loadFailed, selectedCandidate, selectCandidate: setSelectedCandidate, retry };
}
