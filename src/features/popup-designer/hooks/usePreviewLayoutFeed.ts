import { defaultPopupLayout, parsePopupLayout, type PopupLayout } from '@rir-cti/popup-sdk/layout';
import { useEffect, useState } from 'react';
import { emitTo, listen, type Unlisten } from '../../../shared/shell/shellClient';
import { POPUP_PREVIEW_LAYOUT_EVENT, POPUP_PREVIEW_READY_EVENT } from '../api/popupPreviewWindow';

export type PreviewLayoutFeed = { layout: PopupLayout; invalid: boolean };

// The preview page only listens: every layout the designer sends replaces the shown one; an invalid
// one shows the failure until a valid one arrives. Once listening, it tells main it is ready.
export function usePreviewLayoutFeed(): PreviewLayoutFeed {
  const [feed, setFeed] = useState<PreviewLayoutFeed>({ layout: defaultPopupLayout, invalid: false });

  useEffect(() => {
    let active = true;
    let remove: Unlisten | null = null;
    listen<unknown>(POPUP_PREVIEW_LAYOUT_EVENT, (payload) => {
      if (!active) return;
      const layout = parsePopupLayout(payload);
      setFeed((current) => (layout ? { layout, invalid: false } : { layout: current.layout, invalid: true }));
    })
      .then(async (unlisten) => {
        if (!active) {
          unlisten();
          return;
        }
        remove = unlisten;
        await emitTo('main', POPUP_PREVIEW_READY_EVENT);
      })
      .catch(() => undefined);
    return () => {
      active = false;
      remove?.();
    };
  }, []);

  return feed;
}
