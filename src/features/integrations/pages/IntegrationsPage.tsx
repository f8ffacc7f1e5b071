import { Status } from '@rir-cti/design-system/Status';
import { Surface } from '@rir-cti/design-system/Surface';
import { ArrowRight, ArrowUpRight, Check, MoreHorizontal, Search, X } from 'lucide-react';
import { useId } from 'react';
import { BusinessCredentialDialog } from '../components/BusinessCredentialDialog';
import { IntegrationMark } from '../components/IntegrationMark';
import { LocalTabularFileDialog } from '../components/LocalTabularFileDialog';
import '../components/integrations.css';
import { useIntegrations, type IntegrationsCollaborators } from '../hooks/useIntegrations';
import { filterIntegrationCatalog, type IntegrationCatalogEntry, type IntegrationCategory } from '../model/integrationCatalog';
import {
  catalogActionLabel,
  catalogActionText,
  catalogCardDetail,
  connectionStatusPresentation,
  integrationCardStatusPresentation,
  isCatalogActionDisabled,
  offersReconnection,
  slotMenuItems,
  slotPresentation,
} from '../model/presentation';

export type IntegrationsPageProps = Partial<IntegrationsCollaborators>;

type Page = ReturnType<typeof useIntegrations>;

function ConnectionSlot({ page, category }: { page: Page; category: IntegrationCategory }) {
  const menuId = useId();
  const ids = category === 'telephony' ? [page.connection.telephonyIntegrationId].filter((id) => id !== null) : page.connection.businessIntegrationIds;
  const entries = ids.flatMap((id) => page.catalog.filter((entry) => entry.id === id && entry.category === category));
  const view = slotPresentation(category, entries, page.disconnect, (entry) => offersReconnection(page.cardFlags(entry)));
  const first = entries[0];
  const open = page.menu === category;
  return (
    <div className={`integration-slot${first ? '' : ' integration-slot--empty'}`} role="group" aria-label={view.groupLabel}>
      <div className="integration-slot-mark">
        {first ? <IntegrationMark entry={first} size={40} /> : <span className="integration-slot-placeholder" aria-hidden="true" />}
        {view.countBadge !== null ? <span className="integration-count-badge">{view.countBadge}</span> : null}
      </div>
      <div className="integration-slot-name">{view.nameLine}</div>
      <div
        className={`integration-slot-detail${view.detail.tone === 'error' ? ' integration-detail--error' : ''}`}
        aria-live={view.announced ? 'polite' : undefined}
      >
        {view.detail.text}
      </div>
      {first ? (
        <div className="integration-slot-menu">
          <button
            type="button"
            className="integration-icon-button"
            aria-label={view.menuLabel}
            aria-haspopup="menu"
            aria-expanded={open}
            aria-controls={open ? menuId : undefined}
            onClick={() => page.setMenu(open ? null : category)}
          >
            <MoreHorizontal size={16} aria-hidden="true" />
          </button>
          {open ? (
            <div id={menuId} className="integration-menu" role="menu" aria-label={view.menuLabel}>
              {entries.flatMap((entry) =>
                slotMenuItems(category, entry).map((item) => (
                  <button
                    key={`${entry.id}-${item.action}`}
                    type="button"
                    role="menuitem"
                    aria-label={item.label}
                    onClick={() => {
                      if (item.action === 'replace') page.manageBusiness(entry);
                      else if (category === 'telephony') void page.disconnectTelephony();
                      else void page.disconnectBusiness(entry);
                    }}
                  >
                    {item.text}
                  </button>
                )),
              )}
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function IntegrationCard({ page, entry }: { page: Page; entry: IntegrationCatalogEntry }) {
  const flags = page.cardFlags(entry);
  const badge = integrationCardStatusPresentation(flags);
  const detail = catalogCardDetail(entry, flags, page.setup);
  const action = catalogActionText(entry, flags);
  return (
    <article className="integration-card" aria-label={entry.name}>
      <div className="integration-card-head">
        <IntegrationMark entry={entry} />
        <div className="integration-card-title">
          <h4>{entry.name}</h4>
          <span className="integration-card-category">{entry.category === 'telephony' ? 'Telefonie' : 'Business-System'}</span>
        </div>
        {badge ? <Status label={badge.label} tone={badge.tone} /> : null}
      </div>
      <p className={`integration-card-detail${detail.tone === 'error' ? ' integration-detail--error' : ''}`}>{detail.text}</p>
      <button
        type="button"
        className="integration-card-action"
        aria-label={catalogActionLabel(entry, flags)}
        disabled={isCatalogActionDisabled(entry, flags, page.setupPort.isAvailable())}
        onClick={() => page.runCardAction(entry)}
      >
        {action.checkMark ? <Check size={14} aria-hidden="true" /> : null}
        <span>{action.text}</span>
        {action.arrow ? <ArrowUpRight size={14} aria-hidden="true" /> : null}
      </button>
    </article>
  );
}

function CatalogGroup({ page, title, entries }: { page: Page; title: string; entries: readonly IntegrationCatalogEntry[] }) {
  if (entries.length === 0) return null;
  return (
    <section className="integration-group" aria-label={title}>
      <h3>{title}</h3>
      <div className="integration-grid">
        {entries.map((entry) => (
          <IntegrationCard key={entry.id} page={page} entry={entry} />
        ))}
      </div>
    </section>
  );
}

function SetupDialogs({ page }: { page: Page }) {
  const { setup } = page;
  if (setup.kind === 'idle') return null;
  const entry = page.catalog.find((candidate) => candidate.id === setup.entryId);
  if (entry === undefined) return null;
  const credentialReason =
    setup.kind === 'error' && (setup.reason === 'credential' || setup.reason === 'secure_storage') ? setup.reason : null;
  if (entry.setup.strategy === 'edge_private_app_token' && (setup.kind === 'credential_entry' || credentialReason !== null)) {
    return (
      <BusinessCredentialDialog
        entry={entry}
        reason={credentialReason}
        onClose={() => page.setSetup({ kind: 'idle' })}
        onSubmit={(secret) => void page.connectLocalBusiness(entry, secret)}
        onManageKeys={(url) => page.manageKeys(entry, url)}
      />
    );
  }
  if (setup.kind === 'file_entry') {
    return (
      <LocalTabularFileDialog
        entry={entry}
        runtime={page.runtime}
        onCancel={() => page.setSetup({ kind: 'idle' })}
        onImported={(imported) => page.finishFileImport(imported)}
      />
    );
  }
  return null;
}

export default function IntegrationsPage(props: IntegrationsPageProps) {
  const page = useIntegrations(props);
  const overview = connectionStatusPresentation(page.connection);
  const found = filterIntegrationCatalog(page.catalog, page.query);
  const nothing = found.telephony.length === 0 && found.business.length === 0;
  return (
    <div className="page integrations">
      <header className="page-header">
        <p className="integrations-caption">Verbindungen</p>
        <h1>Integrationen</h1>
      </header>

      <Surface className="integrations-overview">
        <div className="integrations-section-head">
          <h2>App-Verknüpfung</h2>
          <Status label={overview.label} tone={overview.tone} />
        </div>
        <div className="integrations-slots">
          <ConnectionSlot page={page} category="telephony" />
          <ArrowRight className="integrations-arrow" size={20} aria-hidden="true" />
          <ConnectionSlot page={page} category="business" />
        </div>
      </Surface>

      {page.desired.synchronisationFailed ? (
        <p className="integrations-notice" role="status">
          Workspace-Freigaben konnten nicht synchronisiert werden. Lokale Verbindungen bleiben verfügbar.
        </p>
      ) : null}

      <Surface className="integrations-catalog">
        <p className="integrations-caption">Verfügbar</p>
        <h2>Integrationen hinzufügen</h2>
        <div className="integrations-search">
          <Search size={16} aria-hidden="true" />
          <input
            aria-label="Integrationen durchsuchen"
            className="rir-input"
            type="search"
            placeholder="Integrationen durchsuchen"
            autoComplete="off"
            spellCheck={false}
            value={page.query}
            onChange={(event) => page.setQuery(event.target.value)}
          />
          {page.query !== '' ? (
            <button type="button" className="integration-icon-button" aria-label="Suche leeren" onClick={() => page.setQuery('')}>
              <X size={14} aria-hidden="true" />
            </button>
          ) : null}
        </div>
        <CatalogGroup page={page} title="Telefoniesysteme" entries={found.telephony} />
        <CatalogGroup page={page} title="Business-Systeme" entries={found.business} />
        {nothing ? <p className="integrations-empty">Keine Integrationen gefunden</p> : null}
      </Surface>

      <SetupDialogs page={page} />
    </div>
  );
}
