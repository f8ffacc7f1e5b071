import { z } from 'zod/mini';
import { defineBusinessConnector } from '@rir-cti/connector-sdk/adapter';
import type { BusinessContactCreateInput } from '@rir-cti/connector-sdk/contacts';
import { requireContactSearchResponse } from '@rir-cti/connector-sdk/contactSearch';
import type { CallerLookupProjection, OperationPlan, OperationRequest, OperationResponse } from '@rir-cti/connector-sdk/plans';
import type { BusinessWidgetActivity, BusinessWidgetDefinition, BusinessWidgetProjection } from '@rir-cti/connector-sdk/widgets';
import { joinPresent, presentText, readOptional } from '../../answers';
import { isCallerNumber } from '../../callerNumbers';
import { ACTIVITY_SOURCES, activityCountText, newestFirst, toActivity } from './activities';
import { nationalNumber } from './callingCodes';
import {
  HubSpotAccountDetailsSchema,
  HubSpotActivitySearchSchema,
  HubSpotCompanySearchSchema,
  HubSpotContactSearchSchema,
  HubSpotCreatedContactSchema,
  type HubSpotContactSearchResult,
  type HubSpotProperties,
} from './contracts';
import { hubspotManifest } from './manifest';
import { normalizeHubSpotPhoneNumber } from './phone';
import { createHubSpotContactSearch, mapHubSpotContactSearch } from './search';
import { discoverHubSpotWidgets, hubspotRecommendedWidgets, isCompanyWidget, isContactWidget, widgetProperties } from './widgets';

export const HUBSPOT_CALLER_PHONE_INVALID = 'hubspot.caller_phone_invalid';
export const HUBSPOT_RECORD_REFERENCE_INVALID = 'hubspot.record_reference_invalid';

const LOOKUP_CONTACT = 'lookup-contact';
const GET_ACCOUNT_DETAILS = 'get-account-details';
const LOOKUP_ASSOCIATED_COMPANY = 'lookup-associated-company';
const MAXIMUM_PROPERTIES = 100;
// The numbers a hit is verified by are always asked for.
const LOOKUP_PROPERTIES = ['firstname', 'lastname', 'phone', 'mobilephone'];
const NUMBER_PROPERTIES = ['phone', 'mobilephone'];

const ACTIVITY_PROPERTIES: Record<string, readonly string[]> = {
  'search-contact-notes': ['hs_note_body', 'hs_timestamp'],
  'search-contact-calls': ['hs_call_title', 'hs_call_body', 'hs_timestamp'],
  'search-contact-emails': ['hs_email_subject', 'hs_email_text', 'hs_timestamp'],
  'search-contact-meetings': ['hs_meeting_title', 'hs_meeting_body', 'hs_timestamp'],
};

// The app host and its regional variants are exactly the hosts of the record origins, which are
// also the only ones the native side opens.
const RECORD_HOSTS = new Set(hubspotManifest.recordUrlOrigins.map((origin) => new URL(origin).host));

function distinctFirst(names: readonly string[]): string[] {
  return [...new Set(names)].slice(0, MAXIMUM_PROPERTIES);
}

function propertyNamesOf(widgets: readonly BusinessWidgetDefinition[], belongs: (widget: BusinessWidgetDefinition) => boolean): string[] {
  return widgets.filter(belongs).flatMap((widget) => widgetProperties(widget)?.names ?? []);
}

function checkedCallerNumber(phoneNumber: unknown): string {
  if (!isCallerNumber(phoneNumber)) throw new Error(HUBSPOT_CALLER_PHONE_INVALID);
  return phoneNumber;
}

// https on a HubSpot app host, a contact path, no user information and no fragment; the answer is
// the URL as parsed and written again.
export function checkedRecordUrl(text: unknown): string | null {
  if (typeof text !== 'string' || text.includes('#')) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || !RECORD_HOSTS.has(url.host) || url.username !== '' || url.password !== '') return null;
  return url.pathname.startsWith('/contacts/') ? url.href : null;
}

function accountRecordUrl(responses: readonly OperationResponse[], recordReference: string): string | null {
  const details = readOptional(HubSpotAccountDetailsSchema, responses, GET_ACCOUNT_DETAILS);
  if (details === null || !RECORD_HOSTS.has(details.uiDomain)) return null;
  return `https://${details.uiDomain}/contacts/${details.portalId}/record/0-1/${recordReference}`;
}

function projectWidget(widget: BusinessWidgetDefinition, properties: HubSpotProperties, recordUrl: string | null): BusinessWidgetProjection | null {
  const { value } = widget;
  if (value.kind === 'record-link') {
    const actionUrl = checkedRecordUrl(recordUrl);
    return actionUrl === null ? null : { widgetId: widget.id, value: widget.label, actionUrl };
  }
  let text: string | null = null;
  if (value.kind === 'property') text = presentText(properties[value.propertyName]);
  else if (value.kind === 'combined-properties') text = joinPresent(value.propertyNames.map((name) => properties[name]), value.separator);
  return text === null ? null : { widgetId: widget.id, value: text };
}

function projectWidgets(
  widgets: readonly BusinessWidgetDefinition[],
  properties: HubSpotProperties,
  recordUrl: string | null,
): BusinessWidgetProjection[] {
  return widgets.flatMap((widget) => projectWidget(widget, properties, recordUrl) ?? []);
}

function carriesNumber(result: HubSpotContactSearchResult, phoneNumber: string): boolean {
  return NUMBER_PROPERTIES.some((name) => {
    const stored = result.properties[name];
    return typeof stored === 'string' && normalizeHubSpotPhoneNumber(stored) === phoneNumber;
  });
}

function createCallerLookup(input: { readonly phoneNumber: string; readonly widgets: readonly BusinessWidgetDefinition[] }): OperationPlan {
  const phoneNumber = checkedCallerNumber(input.phoneNumber);
  const properties = distinctFirst([...LOOKUP_PROPERTIES, ...propertyNamesOf(input.widgets, isContactWidget)]);
  return [
    { operationId: LOOKUP_CONTACT, failureMode: 'required', body: { query: nationalNumber(phoneNumber), limit: 3, properties, sorts: [] } },
    { operationId: GET_ACCOUNT_DETAILS, failureMode: 'optional' },
  ];
}

// The search matches the national number anywhere, so only a hit that carries the caller's number
// counts. A hit that was not sent or cannot be read is no proof of absence: the answer is then
// ambiguous, so that no second contact is created for the caller.
function mapCallerLookup(input: {
  readonly phoneNumber: string;
  readonly responses: readonly OperationResponse[];
  readonly widgets: readonly BusinessWidgetDefinition[];
}): CallerLookupProjection {
  const answer = z.parse(HubSpotContactSearchSchema, requireContactSearchResponse(input.responses, LOOKUP_CONTACT));
  const phoneNumber = checkedCallerNumber(input.phoneNumber);
  const hits = answer.results.read.filter((result) => carriesNumber(result, phoneNumber));
  const unseen = Math.max(answer.total, answer.results.answered) - answer.results.read.length;
  const [hit] = hits;
  if (hits.length > 1 || unseen > 0) return { status: 'ambiguous', widgets: [] };
  if (hit === undefined) return { status: 'not-found', widgets: [] };
  const recordUrl = typeof hit.url === 'string' ? hit.url : accountRecordUrl(input.responses, hit.id);
  return {
    status: 'resolved',
    recordReference: hit.id,
    widgets: projectWidgets(input.widgets.filter((widget) => !isCompanyWidget(widget)), hit.properties, recordUrl),
  };
}

const byAssociatedContact = (recordReference: string) => [
  { filters: [{ propertyName: 'associations.contact', operator: 'EQ', value: recordReference }] },
];

const projectionKeys = (widgets: readonly BusinessWidgetDefinition[]) =>
  new Set(widgets.flatMap((widget) => (widget.value.kind === 'computed' ? [widget.value.projectionKey] : [])));

function createRelatedLookup(input: { readonly recordReference: string; readonly widgets: readonly BusinessWidgetDefinition[] }): OperationPlan {
  if (!/^\d+$/u.test(input.recordReference)) throw new Error(HUBSPOT_RECORD_REFERENCE_INVALID);
  const filterGroups = byAssociatedContact(input.recordReference);
  const plan: OperationRequest[] = [];
  const companyProperties = distinctFirst(propertyNamesOf(input.widgets, isCompanyWidget));
  if (companyProperties.length > 0) {
    plan.push({ operationId: LOOKUP_ASSOCIATED_COMPANY, failureMode: 'optional', body: { filterGroups, properties: companyProperties, sorts: [], limit: 2 } });
  }
  const keys = projectionKeys(input.widgets);
  const sources = keys.has('recent-communications') ? ACTIVITY_SOURCES : keys.has('latest-note') ? ACTIVITY_SOURCES.slice(0, 1) : [];
  for (const source of sources) {
    plan.push({
      operationId: source.operationId,
      failureMode: 'optional',
      body: {
        filterGroups,
        properties: [...(ACTIVITY_PROPERTIES[source.operationId] ?? [])],
        sorts: [{ propertyName: 'hs_timestamp', direction: 'DESCENDING' }],
        limit: 3,
      },
    });
  }
  return plan;
}

function companyValues(responses: readonly OperationResponse[], widgets: readonly BusinessWidgetDefinition[]): BusinessWidgetProjection[] {
  const answer = readOptional(HubSpotCompanySearchSchema, responses, LOOKUP_ASSOCIATED_COMPANY);
  // Several associated companies are never shown, nor one that cannot be read.
  const company = answer?.results.read[0];
  if (answer === null || answer.total !== 1 || answer.results.answered !== 1 || company === undefined) return [];
  return projectWidgets(widgets.filter(isCompanyWidget), company.properties, null);
}

function activitiesOf(responses: readonly OperationResponse[]): BusinessWidgetActivity[] {
  return ACTIVITY_SOURCES.flatMap((source) => {
    const answer = readOptional(HubSpotActivitySearchSchema, responses, source.operationId);
    return (answer?.results ?? []).flatMap((record) => toActivity(source, record) ?? []);
  });
}

function mapRelatedLookup(input: {
  readonly responses: readonly OperationResponse[];
  readonly widgets: readonly BusinessWidgetDefinition[];
  readonly currentProjection: CallerLookupProjection;
}): BusinessWidgetProjection[] {
  const activities = newestFirst(activitiesOf(input.responses));
  const recordLink = input.currentProjection.widgets.find((widget) => widget.widgetId === 'contact.open-record')?.actionUrl;
  const computed = input.widgets.flatMap((widget): BusinessWidgetProjection[] => {
    if (widget.value.kind !== 'computed') return [];
    if (widget.value.projectionKey === 'latest-note') {
      const note = activities.find((activity) => activity.kind === 'note');
      return [{ widgetId: widget.id, value: note?.title ?? 'Keine Notiz' }];
    }
    if (widget.value.projectionKey === 'recent-communications') {
      const recent = activities.slice(0, 3);
      return [{ widgetId: widget.id, value: activityCountText(recent.length), ...(recordLink === undefined ? {} : { actionUrl: recordLink }), activities: recent }];
    }
    return [];
  });
  return [...companyValues(input.responses, input.widgets), ...computed];
}

function createContact(input: BusinessContactCreateInput): OperationRequest {
  return {
    operationId: 'create-contact',
    failureMode: 'required',
    body: {
      properties: {
        firstname: input.firstName,
        ...(input.lastName === undefined ? {} : { lastname: input.lastName }),
        ...(input.companyName === undefined ? {} : { company: input.companyName }),
        phone: input.phoneNumber,
      },
    },
  };
}

export const hubspotConnector = defineBusinessConnector({
  manifest: hubspotManifest,
  recommendedWidgets: hubspotRecommendedWidgets,
  discoverWidgets: discoverHubSpotWidgets,
  createContactSearch: createHubSpotContactSearch,
  mapContactSearch: mapHubSpotContactSearch,
  createCallerLookup,
  mapCallerLookup,
  createContact,
  mapContactCreate: (payload) => ({ recordReference: z.parse(HubSpotCreatedContactSchema, payload).id }),
  createRelatedLookup,
  mapRelatedLookup,
});
