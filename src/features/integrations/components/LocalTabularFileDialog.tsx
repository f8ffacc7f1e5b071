import { createPortal } from 'react-dom';
import { useId, useState, type ChangeEvent, type FormEvent } from 'react';
import { CircleCheck, FileSpreadsheet, Upload, X } from 'lucide-react';
import type { ConnectorConnection } from '@rir-cti/connector-catalog/connectorCatalogEntry';
import { Button } from '@rir-cti/design-system/Button';
import { ProviderMark } from '@rir-cti/design-system/ProviderMark';
import type {
  BusinessConnectorRuntime,
  LocalTabularImportResult,
  LocalTabularInspection,
} from '../../../shared/provider-connections/businessConnectorRuntime';
import {
  formatFileSize,
  isCsvFileName,
  isLikelyPhoneColumn,
  LOCAL_FILE_TEXTS,
  localFileError,
  readLocalFileText,
  tooLargeMessage,
  type LocalFileError,
} from '../model/localTabularFile';
import './localTabularFileDialog.css';

// What the dialog needs of an integration catalog entry; the page's own entries have more.
export type LocalTabularDialogEntry = {
  readonly name: string;
  readonly setup: ConnectorConnection;
  readonly markDataUrl?: string | null;
  readonly brandColor?: string | null;
};

export type LocalTabularFileDialogProps<Entry extends LocalTabularDialogEntry> = {
  readonly entry: Entry | null | undefined;
  readonly runtime: Pick<BusinessConnectorRuntime, 'inspectLocalFile' | 'importLocalFile'>;
  readonly onCancel: () => void;
  readonly onImported: (entry: Entry) => void;
};

type LocalFilePayload = { readonly fileName: string; readonly contents: string };
type ImportSummary = LocalTabularImportResult['summary'];
type LocalTabularSetup = Extract<ConnectorConnection, { strategy: 'edge_local_tabular_file' }>;

const NEUTRAL_MARK_COLOR = '#5b6472';

export function LocalTabularFileDialog<Entry extends LocalTabularDialogEntry>({ entry, runtime, onCancel, onImported }: LocalTabularFileDialogProps<Entry>) {
  if (entry === null || entry === undefined || entry.setup.strategy !== 'edge_local_tabular_file') return null;
  return <OpenDialog entry={entry} setup={entry.setup} runtime={runtime} onCancel={onCancel} onImported={onImported} />;
}

function OpenDialog<Entry extends LocalTabularDialogEntry>({
  entry,
  setup,
  runtime,
  onCancel,
  onImported,
}: Omit<LocalTabularFileDialogProps<Entry>, 'entry'> & { readonly entry: Entry; readonly setup: LocalTabularSetup }) {
  const headingId = useId();
  const countryCodeId = useId();
  const [payload, setPayload] = useState<LocalFilePayload | null>(null);
  const [inspection, setInspection] = useState<LocalTabularInspection | null>(null);
  const [phoneColumnIndexes, setPhoneColumnIndexes] = useState<readonly number[]>([]);
  const [defaultCountryCode, setDefaultCountryCode] = useState('+49');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<LocalFileError | null>(null);
  const [summary, setSummary] = useState<ImportSummary | null>(null);

  const refuse = (message: string) => setError({ message, action: 'none' });

  async function chooseFile(event: ChangeEvent<HTMLInputElement>) {
    const picker = event.currentTarget;
    const file = picker.files?.[0];
    // Cleared at once, so that choosing the same file again is a new choice.
    picker.value = '';
    if (file === undefined) return;
    setError(null);
    setSummary(null);
    setInspection(null);
    setPayload(null);
    setPhoneColumnIndexes([]);
    if (!isCsvFileName(file.name)) return refuse(LOCAL_FILE_TEXTS.notCsv);
    if (file.size === 0 || file.size > setup.maximumFileBytes) return refuse(tooLargeMessage(setup.maximumFileBytes));
    setBusy(true);
    try {
      const contents = await readLocalFileText(file);
      const inspected = await runtime.inspectLocalFile({ providerKey: setup.providerKey, fileName: file.name, contents });
      setPayload({ fileName: file.name, contents });
      setInspection(inspected);
      setPhoneColumnIndexes(inspected.columns.filter((column) => isLikelyPhoneColumn(column.label)).map((column) => column.index));
    } catch {
      refuse(LOCAL_FILE_TEXTS.unreadable);
    } finally {
      setBusy(false);
    }
  }

  async function importFile() {
    if (payload === null || inspection === null || phoneColumnIndexes.length === 0) return;
    setBusy(true);
    setError(null);
    try {
      const countryCode = defaultCountryCode.trim();
      const { result } = await runtime.importLocalFile({
        providerKey: setup.providerKey,
        fileName: payload.fileName,
        contents: payload.contents,
        phoneColumnIndexes: [...phoneColumnIndexes].sort((left, right) => left - right),
        defaultCountryCode: countryCode === '' ? null : countryCode,
      });
      setPayload(null);
      setInspection(null);
      setPhoneColumnIndexes([]);
      setSummary(result.summary);
      onImported(entry);
    } catch (failure) {
      setError(localFileError(failure));
    } finally {
      setBusy(false);
    }
  }

  function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    void importFile();
  }

  function togglePhoneColumn(index: number, selected: boolean) {
    setPhoneColumnIndexes((current) => (selected ? [...current.filter((present) => present !== index), index] : current.filter((present) => present !== index)));
  }

  const head = (
    <header className="local-file-dialog__head">
      {entry.markDataUrl ? (
        <img className="local-file-dialog__mark" src={entry.markDataUrl} alt="" width={36} height={36} />
      ) : (
        <ProviderMark name={entry.name} brandColor={entry.brandColor ?? NEUTRAL_MARK_COLOR} size={36} />
      )}
      <div className="local-file-dialog__title">
        <h2 id={headingId}>CSV-Datei importieren</h2>
        <p>Bleibt verschlüsselt auf diesem Gerät</p>
      </div>
      <Button className="local-file-dialog__close" aria-label="Dialog schließen" onClick={onCancel}>
        <X aria-hidden="true" size={18} />
      </Button>
    </header>
  );

  // On the body, as the page's content column contains its layout and paint (app.css).
  return createPortal(
    <div className="local-file-dialog__backdrop">
      <section className="local-file-dialog" role="dialog" aria-modal="true" aria-labelledby={headingId}>
        {head}
        {summary !== null ? (
          <ImportResult summary={summary} onDone={onCancel} />
        ) : (
          <form className="local-file-dialog__body" onSubmit={submit} noValidate>
            <label className="local-file-dialog__picker">
              <Upload aria-hidden="true" size={22} />
              <span className="local-file-dialog__picker-text">{busy && inspection === null ? 'Datei wird geprüft …' : 'CSV-Datei auswählen'}</span>
              <small>{`Bis ${formatFileSize(setup.maximumFileBytes)}, ${setup.maximumRows} Zeilen`}</small>
              <input type="file" accept=".csv,text/csv" disabled={busy} onChange={(event) => void chooseFile(event)} />
            </label>

            {inspection !== null && (
              <>
                <p className="local-file-dialog__facts" role="status">
                  <FileSpreadsheet aria-hidden="true" size={18} />
                  <strong>{inspection.fileName}</strong>
                  <span>{`${inspection.rowCount} Zeilen · ${inspection.columns.length} Spalten · ${inspection.detectedDelimiter}`}</span>
                </p>
                <fieldset className="local-file-dialog__columns">
                  <legend>Spalten mit Telefonnummern</legend>
                  <p className="local-file-dialog__hint">Wähle alle passenden Spalten, zum Beispiel Privat, Mobil und Büro.</p>
                  {inspection.columns.map((column) => (
                    <label key={column.index} className="local-file-dialog__column">
                      <input
                        type="checkbox"
                        checked={phoneColumnIndexes.includes(column.index)}
                        onChange={(event) => togglePhoneColumn(column.index, event.currentTarget.checked)}
                      />
                      <span>{column.label}</span>
                    </label>
                  ))}
                </fieldset>
                <div className="local-file-dialog__field">
                  <label htmlFor={countryCodeId}>Standard-Ländervorwahl für nationale Nummern</label>
                  <input
                    id={countryCodeId}
                    type="text"
                    inputMode="tel"
                    maxLength={5}
                    placeholder="+49"
                    value={defaultCountryCode}
                    onChange={(event) => setDefaultCountryCode(event.currentTarget.value)}
                  />
                </div>
                <Preview inspection={inspection} />
              </>
            )}

            {error !== null && (
              <div className="local-file-dialog__error">
                <p role="alert">{error.message}</p>
                {error.action === 'retry_secure_storage' && (
                  <Button disabled={busy} onClick={() => void importFile()}>
                    Tresor erneut prüfen
                  </Button>
                )}
              </div>
            )}

            <footer className="local-file-dialog__actions">
              <Button onClick={onCancel}>Abbrechen</Button>
              <Button type="submit" className="local-file-dialog__primary" disabled={busy || inspection === null || phoneColumnIndexes.length === 0}>
                {busy && inspection !== null ? 'Importiert …' : 'Sicher importieren'}
              </Button>
            </footer>
          </form>
        )}
      </section>
    </div>,
    document.body,
  );
}

function Preview({ inspection }: { readonly inspection: LocalTabularInspection }) {
  return (
    <section className="local-file-dialog__preview" aria-label="Vorschau">
      <h3>Vorschau</h3>
      <div className="local-file-dialog__table">
        <table>
          <thead>
            <tr>
              {inspection.columns.map((column) => (
                <th key={column.index} scope="col">
                  {column.label}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {inspection.previewRows.map((row, rowIndex) => (
              <tr key={rowIndex}>
                {inspection.columns.map((column) => (
                  <td key={column.index}>{row[column.index] ?? ''}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}

function ImportResult({ summary, onDone }: { readonly summary: ImportSummary; readonly onDone: () => void }) {
  return (
    <div className="local-file-dialog__body local-file-dialog__result">
      <CircleCheck aria-hidden="true" size={32} className="local-file-dialog__done-icon" />
      <h3>Import abgeschlossen</h3>
      <p className="local-file-dialog__file-name">{summary.fileName}</p>
      <dl className="local-file-dialog__summary">
        <div>
          <dt>Kontakte</dt>
          <dd>{summary.importedRowCount}</dd>
        </div>
        <div>
          <dt>Ohne gültige Rufnummer</dt>
          <dd>{summary.invalidPhoneRows}</dd>
        </div>
        <div>
          <dt>Doppelte Rufnummern</dt>
          <dd>{summary.duplicatePhoneNumbers}</dd>
        </div>
      </dl>
      {summary.duplicatePhoneNumbers > 0 && (
        <p className="local-file-dialog__note">
          Doppelte Rufnummern werden bei einem Anruf als mehrdeutig behandelt und keinem Kontakt automatisch zugeordnet.
        </p>
      )}
      <footer className="local-file-dialog__actions">
        <Button className="local-file-dialog__primary" onClick={onDone}>
          Fertig
        </Button>
      </footer>
    </div>
  );
}
