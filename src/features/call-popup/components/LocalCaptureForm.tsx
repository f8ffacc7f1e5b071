import { useRef, useState } from 'react';
import { CALL_POPUP_CONTACT_SAVED_EVENT } from '../../../shared/call-popup/callPopupContract';
import { localContacts } from '../../../shared/contacts/localContacts';
import { emitTo } from '../../../shared/shell/shellClient';
import { closeOwnWindow } from '../api/popupWindowActions';
import { CaptureField, CaptureFrame, SAVE_FAILED_TEXT } from './CaptureFrame';

export function LocalCaptureForm({ phoneNumber }: { phoneNumber: string }) {
  const [name, setName] = useState('');
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const running = useRef(false);

  const save = async () => {
    const displayName = name.trim();
    if (displayName === '' || running.current) return;
    running.current = true;
    setSaving(true);
    try {
      const saved = await localContacts.upsert({ phoneNumber, displayName });
      await emitTo('main', CALL_POPUP_CONTACT_SAVED_EVENT, saved);
      await closeOwnWindow();
    } catch {
      setFailed(true);
    } finally {
      running.current = false;
      setSaving(false);
    }
  };

  return (
    <CaptureFrame saving={saving} error={failed ? SAVE_FAILED_TEXT : null} onSubmit={() => void save()} onCancel={() => void closeOwnWindow().catch(() => undefined)}>
      <p className="call-popup-capture__target">Speichern in Vir-Evazove (lokal)</p>
      <CaptureField
        label="Name"
        first
        autoComplete="name"
        maxLength={160}
        required
        value={name}
        onChange={(event) => {
          setName(event.target.value);
          setFailed(false);
        }}
      />
      <CaptureField label="Telefonnummer" value={phoneNumber} readOnly />
    </CaptureFrame>
  );
}
