import { Button } from '@rir-cti/design-system/Button';
import { Trash2 } from 'lucide-react';
import { useId, useState, type FormEvent } from 'react';
import type { PersonalPopupTemplate } from '../api/popupConfigurationCloudAdapter';
import { MAXIMUM_TEMPLATE_NAME_LENGTH, type PersonalTemplateState } from '../model/personalTemplates';

export type TemplateControlsProps = {
  state: PersonalTemplateState;
  busy: boolean;
  onRetry(): void;
  onSelect(configurationId: string): void;
  onCreate(name: string): Promise<boolean>;
  onDelete(configurationId: string, revision: number): Promise<boolean>;
};

type Open = { kind: 'none' } | { kind: 'create' } | { kind: 'delete'; template: PersonalPopupTemplate };

function CreateForm({ busy, onCreate, onClose }: { busy: boolean; onCreate(name: string): Promise<boolean>; onClose(): void }) {
  const [name, setName] = useState('');
  const inputId = useId();
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (trimmed === '' || trimmed.length > MAXIMUM_TEMPLATE_NAME_LENGTH) return;
    if (await onCreate(trimmed)) onClose();
  };
  return (
    <form className="popup-templates__form" onSubmit={(event) => void submit(event)}>
      <label htmlFor={inputId}>Name der neuen Vorlage</label>
      <input
        id={inputId}
        className="rir-input"
        value={name}
        maxLength={MAXIMUM_TEMPLATE_NAME_LENGTH}
        autoFocus
        onChange={(event) => setName(event.target.value)}
      />
      <div className="popup-templates__actions">
        <Button type="submit" disabled={busy || name.trim() === ''}>
          Speichern
        </Button>
        <Button className="popup-designer-button--secondary" onClick={onClose}>
          Abbrechen
        </Button>
      </div>
    </form>
  );
}

// The personal templates in the cloud: which one applies, duplicating the current layout into a new
// one, and deleting the active one.
export function TemplateControls({ state, busy, onRetry, onSelect, onCreate, onDelete }: TemplateControlsProps) {
  const [open, setOpen] = useState<Open>({ kind: 'none' });
  const selectId = useId();
  if (state.status !== 'ready') {
    if (state.status === 'disabled') return null;
    if (state.status === 'loading') return <p className="popup-designer__note">Persönliche Vorlagen werden geladen …</p>;
    return (
      <div className="popup-designer__alert popup-designer__alert--error" role="alert">
        <span>Persönliche Vorlagen konnten nicht geladen werden</span>
        <Button className="popup-designer-button--secondary" onClick={onRetry}>
          Erneut versuchen
        </Button>
      </div>
    );
  }
  const templates = state.catalog.templates;
  const selected = templates.find((template) => template.selected) ?? null;
  return (
    <div className="popup-templates">
      <div className="popup-templates__row">
        <div className="popup-templates__select">
          <label htmlFor={selectId}>Aktive Vorlage</label>
          <select
            id={selectId}
            className="rir-input"
            aria-label="Persönliche Vorlage"
            value={selected?.configurationId ?? ''}
            disabled={busy || templates.length === 0}
            onChange={(event) => onSelect(event.target.value)}
          >
            <option value="" disabled>
              {templates.length === 0 ? 'Noch keine persönliche Vorlage' : 'Organisationsstandard'}
            </option>
            {templates.map((template) => (
              <option key={template.configurationId} value={template.configurationId}>
                {template.name}
              </option>
            ))}
          </select>
        </div>
        <Button className="popup-designer-button--secondary" onClick={() => setOpen({ kind: 'create' })}>
          Aktuelles Layout duplizieren
        </Button>
        <button
          type="button"
          className="popup-editor-icon-button popup-templates__delete"
          aria-label="Aktive persönliche Vorlage löschen"
          disabled={busy || selected === null}
          onClick={() => selected && setOpen({ kind: 'delete', template: selected })}
        >
          <Trash2 size={16} aria-hidden="true" />
        </button>
      </div>
      {open.kind === 'create' ? <CreateForm busy={busy} onCreate={onCreate} onClose={() => setOpen({ kind: 'none' })} /> : null}
      {open.kind === 'delete' ? (
        <div className="popup-templates__confirm">
          <span>{`„${open.template.name}“ löschen?`}</span>
          <div className="popup-templates__actions">
            <Button
              disabled={busy}
              onClick={() =>
                void onDelete(open.template.configurationId, open.template.revision).then((deleted) => {
                  if (deleted) setOpen({ kind: 'none' });
                })
              }
            >
              Löschen
            </Button>
            <Button className="popup-designer-button--secondary" onClick={() => setOpen({ kind: 'none' })}>
              Abbrechen
            </Button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
