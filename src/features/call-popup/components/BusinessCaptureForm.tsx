import { useId, useRef, useState } from 'react';
import type { BusinessContactDraft } from '../../../shared/call-popup/callPopupContract';
import type { BusinessContactTarget } from '../../../shared/contacts/contactDestination';
import { saveBusinessContact } from '../api/businessContactSave';
import { closeOwnWindow } from '../api/popupWindowActions';
import { CaptureField, CaptureFrame, SAVE_FAILED_TEXT } from './CaptureFrame';

const REAUTHORIZATION_TEXT = 'Die Integration muss unter Integrationen erneut verbunden werden. Das Formular bleibt geöffnet.';

export function BusinessCaptureForm({ phoneNumber, targets }: { phoneNumber: string; targets: readonly BusinessContactTarget[] }) {
  const [targetIndex, setTargetIndex] = useState(0);
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [companyName, setCompanyName] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const targetSelectId = useId();
  const target = targets[targetIndex];
  const takesLastName = target?.optionalFields.includes('last-name') ?? false;
  const takesCompany = target?.optionalFields.includes('company-name') ?? false;

  const typed = (set: (value: string) => void) => (event: { target: { value: string } }) => {
    set(event.target.value);
    setError(null);
  };

  const save = async () => {
    const first = firstName.trim();
    if (!target || first === '' || running.current) return;
    const last = lastName.trim();
    const company = companyName.trim();
    // Text typed for a field the chosen system does not take is never sent.
    const contact: BusinessContactDraft = {
      phoneNumber,
      firstName: first,
      ...(takesLastName && last !== '' ? { lastName: last } : {}),
      ...(takesCompany && company !== '' ? { companyName: company } : {}),
    };
    running.current = true;
    setSaving(true);
    try {
      const result = await saveBusinessContact(target.providerKey, contact);
      if (result.status === 'saved') {
        await closeOwnWindow().catch(() => undefined);
        return;
      }
      setError(result.errorCode === 'reauthorization_required' ? REAUTHORIZATION_TEXT : SAVE_FAILED_TEXT);
    } catch {
      setError(SAVE_FAILED_TEXT);
    } finally {
      running.current = false;
      setSaving(false);
    }
  };

  return (
    <CaptureFrame saving={saving} error={error} onSubmit={() => void save()} onCancel={() => void closeOwnWindow().catch(() => undefined)}>
      {targets.length > 1 ? (
        <div className="rir-field">
          <label htmlFor={targetSelectId}>Zielsystem</label>
          <select
            id={targetSelectId}
            className="rir-input"
            value={targetIndex}
            onChange={(event) => {
              setTargetIndex(Number(event.target.value));
              setError(null);
            }}
          >
            {targets.map((candidate, index) => (
              <option key={candidate.providerKey} value={index}>
                {candidate.displayName}
              </option>
            ))}
          </select>
        </div>
      ) : (
        <p className="call-popup-capture__target">{`Speichern in ${target?.displayName || 'Business-System'}`}</p>
      )}
      <CaptureField label="Vorname" first autoComplete="given-name" maxLength={160} required value={firstName} onChange={typed(setFirstName)} />
      {takesLastName ? <CaptureField label="Nachname" optional autoComplete="family-name" maxLength={160} value={lastName} onChange={typed(setLastName)} /> : null}
      {takesCompany ? (
        <CaptureField label="Unternehmen" optional autoComplete="organization" maxLength={160} value={companyName} onChange={typed(setCompanyName)} />
      ) : null}
      <CaptureField label="Telefonnummer" value={phoneNumber} readOnly />
    </CaptureFrame>
  );
}
