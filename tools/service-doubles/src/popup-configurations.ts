import { randomUUID } from 'node:crypto';
import { UuidSchema } from '@rir-cti/contracts/identity';
import {
  CreateAndSelectPopupConfigurationRequestSchema,
  MAXIMUM_LISTED_CONFIGURATIONS,
  PopupConfigurationNameSchema,
  PopupLayoutDefinitionSchema,
  PopupPreferenceCommandSchema,
  UpdatePopupConfigurationRequestSchema,
  type PopupConfiguration,
  type PopupConfigurationSummary,
  type PopupLayoutDefinition,
} from '@rir-cti/contracts/popupConfiguration';
import { z } from 'zod/mini';
import { controlBody, parseBody, requireNoBody, ServiceFailure, type Caller, type ConfigurationSection } from './configuration-support';
import type { KeptContainers } from './persistence';
import type { DoubleRequest, DoubleResponse } from './server';

const COLLECTION = '/v1/popup-configurations';
const CONTROL = '/control/popup-configurations';

// What applies when neither the user nor the organisation chose anything.
export const PRODUCT_DEFAULT_DEFINITION: PopupLayoutDefinition = {
  schemaVersion: '1.0',
  logicalSize: 'standard',
  density: 'comfortable',
  widgets: [
    { widgetId: 'phone-number', capabilityId: 'call.signal', order: 0, visible: true, presentation: 'contact' },
    { widgetId: 'call-status', capabilityId: 'call.signal', order: 1, visible: true, presentation: 'contact' },
  ],
};

type Stored = PopupConfiguration & { tenantId: string; ownerUserId: string | null };
type Preference = { revision: number; configurationId: string | null };

const now = () => new Date().toISOString();

function summary(stored: Stored): PopupConfigurationSummary {
  return {
    id: stored.id,
    scope: stored.scope,
    name: stored.name,
    revision: stored.revision,
    archivedAt: stored.archivedAt,
    createdAt: stored.createdAt,
    updatedAt: stored.updatedAt,
  };
}

function published(stored: Stored): PopupConfiguration {
  return { ...summary(stored), definition: stored.definition };
}

const ok = (body: unknown, status = 200): DoubleResponse => ({ status, body: { specVersion: '1.0', ...(body as object) } });

function checked<T>(schema: z.ZodMiniType<T>, value: unknown): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new ServiceFailure(400, 'VALIDATION_FAILED');
  return parsed.data;
}

const OrganizationSeedSchema = z.strictObject({
  tenantId: UuidSchema,
  name: PopupConfigurationNameSchema,
  definition: PopupLayoutDefinitionSchema,
  archived: z.optional(z.boolean()),
  makeDefault: z.optional(z.boolean()),
});
const OrganizationDefaultSchema = z.strictObject({ tenantId: UuidSchema, configurationId: z.nullable(UuidSchema) });
const AnotherDeviceCreateSchema = z.strictObject({
  userId: UuidSchema,
  tenantId: UuidSchema,
  name: PopupConfigurationNameSchema,
  definition: PopupLayoutDefinitionSchema,
  select: z.optional(z.boolean()),
});
const AnotherDeviceReviseSchema = z.strictObject({
  userId: UuidSchema,
  configurationId: UuidSchema,
  name: z.optional(PopupConfigurationNameSchema),
  definition: z.optional(PopupLayoutDefinitionSchema),
});
const AnotherDeviceSelectSchema = z.strictObject({ userId: UuidSchema, configurationId: z.nullable(UuidSchema) });

/**
 * Pop-up configurations: personal ones per user, organisation ones and the organisation default per
 * tenant, the product default behind both. Revisions count every change of a configuration, the
 * preference revision every change of a user's selection; a stale expected revision is "CONFLICT".
 * Control paths:
 * - POST "/control/popup-configurations/organization" {tenantId, name, definition, archived?,
 *   makeDefault?} → 201 the configuration;
 * - POST "/control/popup-configurations/organization-default" {tenantId, configurationId | null};
 * - as another device of the user: POST ".../personal" {userId, tenantId, name, definition, select?}
 *   → 201 the configuration; POST ".../personal/revise" {userId, configurationId, name?,
 *   definition?} → the configuration with its next revision; POST ".../personal/select" {userId,
 *   configurationId | null} → {preferenceRevision};
 * - GET ".../personal?userId=…" → {preferenceRevision, selectedConfigurationId, configurations}.
 */
export class PopupConfigurationsSection implements ConfigurationSection {
  private configurations = new Map<string, Stored>();
  private preferences = new Map<string, Preference>();
  private organizationPreferences = new Map<string, Preference>();

  keptState(): KeptContainers {
    return { configurations: this.configurations, preferences: this.preferences, organizationPreferences: this.organizationPreferences };
  }

  reset(): void {
    this.configurations.clear();
    this.preferences.clear();
    this.organizationPreferences.clear();
  }

  // Seeding, for tests and the control API.

  seedOrganizationConfiguration(tenantId: string, name: string, definition: PopupLayoutDefinition, options: { archived?: boolean; makeDefault?: boolean } = {}): PopupConfiguration {
    const stored = this.store({ tenantId, ownerUserId: null, scope: 'organization', name, definition });
    if (options.archived) stored.archivedAt = now();
    if (options.makeDefault) this.setOrganizationDefault(tenantId, stored.id);
    return published(stored);
  }

  setOrganizationDefault(tenantId: string, configurationId: string | null): number {
    if (configurationId !== null) {
      const target = this.configurations.get(configurationId);
      if (!target || target.scope !== 'organization' || target.tenantId !== tenantId) throw new ServiceFailure(404, 'NOT_FOUND');
    }
    return this.advance(this.organizationPreferences, tenantId, configurationId);
  }

  createAsAnotherDevice(caller: Caller, name: string, definition: PopupLayoutDefinition, select: boolean): PopupConfiguration {
    const stored = this.store({ tenantId: caller.tenantId, ownerUserId: caller.userId, scope: 'personal', name, definition });
    if (select) this.advance(this.preferences, caller.userId, stored.id);
    return published(stored);
  }

  reviseAsAnotherDevice(userId: string, configurationId: string, change: { name?: string; definition?: PopupLayoutDefinition }): PopupConfiguration {
    const stored = this.ownPersonal(userId, configurationId);
    if (change.name !== undefined) stored.name = change.name;
    if (change.definition !== undefined) stored.definition = change.definition;
    stored.revision += 1;
    stored.updatedAt = now();
    return published(stored);
  }

  selectAsAnotherDevice(userId: string, configurationId: string | null): number {
    if (configurationId !== null) this.ownPersonal(userId, configurationId);
    return this.advance(this.preferences, userId, configurationId);
  }

  personalState(userId: string): { preferenceRevision: number; selectedConfigurationId: string | null; configurations: PopupConfiguration[] } {
    const preference = this.preference(this.preferences, userId);
    return {
      preferenceRevision: preference.revision,
      selectedConfigurationId: preference.configurationId,
      configurations: [...this.configurations.values()].filter((stored) => stored.ownerUserId === userId).map(published),
    };
  }

  // The service.

  serve(request: DoubleRequest, caller: Caller): DoubleResponse | undefined {
    const { method, path } = request;
    if (path !== COLLECTION && !path.startsWith(`${COLLECTION}/`)) return undefined;
    const rest = path.slice(COLLECTION.length).split('/').slice(1).map(decodeURIComponent);
    if (rest.length === 0 && method === 'GET') return this.list(request, caller);
    if (rest.length === 1 && rest[0] === 'effective' && method === 'GET') return this.effective(request, caller);
    if (rest.length === 1 && method === 'GET') return this.details(request, caller, rest[0] as string);
    if (rest[0] !== 'personal') return undefined;
    if (rest.length === 2 && rest[1] === 'selection' && method === 'POST') return this.createAndSelect(request, caller);
    if (rest.length === 2 && method === 'PUT') return this.revise(request, caller, rest[1] as string);
    if (rest.length === 2 && method === 'DELETE') return this.remove(request, caller, rest[1] as string);
    if (rest.length === 3 && rest[2] === 'select' && method === 'POST') return this.select(request, caller, rest[1] as string);
    return undefined;
  }

  private effective(request: DoubleRequest, caller: Caller): DoubleResponse {
    requireNoBody(request);
    const preference = this.preference(this.preferences, caller.userId);
    const personal = this.usable(preference.configurationId);
    if (personal && personal.ownerUserId === caller.userId) {
      return ok({ source: 'personal', preferenceRevision: preference.revision, configuration: published(personal), definition: personal.definition });
    }
    const organization = this.usable(this.preference(this.organizationPreferences, caller.tenantId).configurationId);
    if (organization && organization.tenantId === caller.tenantId) {
      return ok({ source: 'organization', preferenceRevision: preference.revision, configuration: published(organization), definition: organization.definition });
    }
    return ok({ source: 'product_default', preferenceRevision: preference.revision, configuration: null, definition: PRODUCT_DEFAULT_DEFINITION });
  }

  private list(request: DoubleRequest, caller: Caller): DoubleResponse {
    requireNoBody(request);
    const preference = this.preference(this.preferences, caller.userId);
    const organization = this.preference(this.organizationPreferences, caller.tenantId);
    const visible = [...this.configurations.values()].filter((stored) => this.visibleTo(stored, caller));
    return ok({
      permissions: [],
      preferenceRevision: preference.revision,
      organizationPreferenceRevision: organization.revision,
      selectedPersonalConfigurationId: preference.configurationId,
      organizationDefaultConfigurationId: organization.configurationId,
      configurations: visible.slice(0, MAXIMUM_LISTED_CONFIGURATIONS).map(summary),
    });
  }

  private details(request: DoubleRequest, caller: Caller, id: string): DoubleResponse {
    requireNoBody(request);
    checked(UuidSchema, id);
    const stored = this.configurations.get(id);
    if (!stored || !this.visibleTo(stored, caller)) throw new ServiceFailure(404, 'NOT_FOUND');
    return ok({ configuration: published(stored) });
  }

  private createAndSelect(request: DoubleRequest, caller: Caller): DoubleResponse {
    const input = parseBody(request, CreateAndSelectPopupConfigurationRequestSchema);
    const preference = this.preference(this.preferences, caller.userId);
    if (input.expectedPreferenceRevision !== preference.revision) throw new ServiceFailure(409, 'CONFLICT');
    const stored = this.store({ tenantId: caller.tenantId, ownerUserId: caller.userId, scope: 'personal', name: input.name, definition: input.definition });
    const revision = this.advance(this.preferences, caller.userId, stored.id);
    return ok({ preferenceRevision: revision, configuration: published(stored) }, 201);
  }

  private revise(request: DoubleRequest, caller: Caller, id: string): DoubleResponse {
    checked(UuidSchema, id);
    const input = parseBody(request, UpdatePopupConfigurationRequestSchema);
    const stored = this.ownPersonal(caller.userId, id);
    if (input.expectedRevision !== stored.revision) throw new ServiceFailure(409, 'CONFLICT');
    stored.name = input.name;
    stored.definition = input.definition;
    stored.revision += 1;
    stored.updatedAt = now();
    return ok({ configuration: published(stored) });
  }

  private select(request: DoubleRequest, caller: Caller, id: string): DoubleResponse {
    checked(UuidSchema, id);
    const input = parseBody(request, PopupPreferenceCommandSchema);
    this.ownPersonal(caller.userId, id);
    if (input.expectedPreferenceRevision !== this.preference(this.preferences, caller.userId).revision) throw new ServiceFailure(409, 'CONFLICT');
    const revision = this.advance(this.preferences, caller.userId, id);
    return ok({ preferenceRevision: revision, configurationId: id });
  }

  private remove(request: DoubleRequest, caller: Caller, id: string): DoubleResponse {
    checked(UuidSchema, id);
    requireNoBody(request);
    const keys = [...request.query.keys()];
    const text = request.query.get('expectedRevision') ?? '';
    if (keys.length !== 1 || keys[0] !== 'expectedRevision' || !/^[1-9][0-9]{0,15}$/u.test(text)) throw new ServiceFailure(400, 'VALIDATION_FAILED');
    const stored = this.ownPersonal(caller.userId, id);
    if (Number(text) !== stored.revision) throw new ServiceFailure(409, 'CONFLICT');
    this.configurations.delete(id);
    if (this.preference(this.preferences, caller.userId).configurationId === id) this.advance(this.preferences, caller.userId, null);
    return { status: 204 };
  }

  // Control.

  control(request: DoubleRequest): DoubleResponse | undefined {
    const { method, path } = request;
    if (path !== CONTROL && !path.startsWith(`${CONTROL}/`)) return undefined;
    const action = path.slice(CONTROL.length);
    if (method === 'GET' && action === '/personal') {
      return { status: 200, body: this.personalState(checked(UuidSchema, request.query.get('userId'))) };
    }
    if (method !== 'POST') return undefined;
    const body = controlBody(request);
    switch (action) {
      case '/organization': {
        const input = checked(OrganizationSeedSchema, body);
        return { status: 201, body: this.seedOrganizationConfiguration(input.tenantId, input.name, input.definition, input) };
      }
      case '/organization-default': {
        const input = checked(OrganizationDefaultSchema, body);
        return { status: 200, body: { organizationPreferenceRevision: this.setOrganizationDefault(input.tenantId, input.configurationId) } };
      }
      case '/personal': {
        const input = checked(AnotherDeviceCreateSchema, body);
        return { status: 201, body: this.createAsAnotherDevice(input, input.name, input.definition, input.select ?? false) };
      }
      case '/personal/revise': {
        const input = checked(AnotherDeviceReviseSchema, body);
        return { status: 200, body: this.reviseAsAnotherDevice(input.userId, input.configurationId, input) };
      }
      case '/personal/select': {
        const input = checked(AnotherDeviceSelectSchema, body);
        return { status: 200, body: { preferenceRevision: this.selectAsAnotherDevice(input.userId, input.configurationId) } };
      }
      default:
        return undefined;
    }
  }

  // Store.

  private store(fields: Pick<Stored, 'tenantId' | 'ownerUserId' | 'scope' | 'name' | 'definition'>): Stored {
    const stamp = now();
    const stored: Stored = { id: randomUUID(), revision: 1, archivedAt: null, createdAt: stamp, updatedAt: stamp, ...fields };
    this.configurations.set(stored.id, stored);
    return stored;
  }

  private preference(table: Map<string, Preference>, key: string): Preference {
    return table.get(key) ?? { revision: 0, configurationId: null };
  }

  private advance(table: Map<string, Preference>, key: string, configurationId: string | null): number {
    const revision = this.preference(table, key).revision + 1;
    table.set(key, { revision, configurationId });
    return revision;
  }

  private usable(id: string | null): Stored | undefined {
    const stored = id === null ? undefined : this.configurations.get(id);
    return stored && stored.archivedAt === null ? stored : undefined;
  }

  private visibleTo(stored: Stored, caller: Caller): boolean {
    return stored.scope === 'personal' ? stored.ownerUserId === caller.userId : stored.tenantId === caller.tenantId;
  }

  private ownPersonal(userId: string, id: string): Stored {
    const stored = this.configurations.get(id);
    if (!stored || stored.scope !== 'personal' || stored.ownerUserId !== userId || stored.archivedAt !== null) throw new ServiceFailure(404, 'NOT_FOUND');
    return stored;
  }
}
