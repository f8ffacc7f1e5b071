import { cutToUtf16Units } from '@rir-cti/connector-sdk/text';
import type { BusinessActivityKind, BusinessWidgetActivity } from '@rir-cti/connector-sdk/widgets';
import type { HubSpotActivityRecord } from './contracts';

// HubSpot's engagements (notes, calls, e-mails, meetings) as pop-up activities.

export type ActivitySource = {
  readonly operationId: string;
  readonly kind: Extract<BusinessActivityKind, 'note' | 'call' | 'email' | 'meeting'>;
  readonly titleProperties: readonly string[];
  readonly fallbackTitle: string;
};

// In the order equal times keep.
export const ACTIVITY_SOURCES: readonly ActivitySource[] = [
  { operationId: 'search-contact-notes', kind: 'note', titleProperties: ['hs_note_body'], fallbackTitle: 'Notiz' },
  { operationId: 'search-contact-calls', kind: 'call', titleProperties: ['hs_call_title', 'hs_call_body'], fallbackTitle: 'Telefonat' },
  { operationId: 'search-contact-emails', kind: 'email', titleProperties: ['hs_email_subject', 'hs_email_text'], fallbackTitle: 'E-Mail' },
  { operationId: 'search-contact-meetings', kind: 'meeting', titleProperties: ['hs_meeting_title', 'hs_meeting_body'], fallbackTitle: 'Meeting' },
];

const ENTITIES: Record<string, string> = { '&nbsp;': ' ', '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };

// HubSpot stores note and e-mail bodies as HTML; the pop-up shows text only. Entities are decoded
// in one pass, so "&amp;lt;" stays the text "&lt;".
export function htmlToText(html: string): string {
  return html
    .replace(/<br\s*\/?>/giu, '\n')
    .replace(/<[^>]*>/gu, ' ')
    .replace(/&(?:nbsp|amp|lt|gt|quot|#39);/gu, (entity) => ENTITIES[entity] ?? entity)
    .replace(/[ \t]+/gu, ' ')
    .replace(/\s*\n\s*/gu, '\n')
    .trim();
}

const MAXIMUM_TITLE = 180;

export function activityTitle(text: string): string {
  return text.length > MAXIMUM_TITLE ? `${cutToUtf16Units(text, MAXIMUM_TITLE - 3)}…` : text;
}

const ISO_DATE_TEXT = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2}))?$/u;

// Milliseconds since 1970 when the text is all digits, else a date text; null when unreadable.
export function activityTime(record: HubSpotActivityRecord): string | null {
  const stamp = (record.properties.hs_timestamp ?? '').trim();
  const text = stamp.length > 0 ? stamp : (record.createdAt ?? '');
  let milliseconds: number;
  if (/^\d+$/u.test(text)) milliseconds = Number(text);
  else if (ISO_DATE_TEXT.test(text)) milliseconds = Date.parse(text);
  else return null;
  const time = new Date(milliseconds);
  return Number.isNaN(time.getTime()) ? null : time.toISOString();
}

export function toActivity(source: ActivitySource, record: HubSpotActivityRecord): BusinessWidgetActivity | null {
  const occurredAt = activityTime(record);
  if (occurredAt === null) return null;
  let title = '';
  for (const property of source.titleProperties) {
    title = htmlToText(record.properties[property] ?? '');
    if (title.length > 0) break;
  }
  return { kind: source.kind, title: activityTitle(title.length > 0 ? title : source.fallbackTitle), occurredAt };
}

// Newest first; the sort is stable, so equal times keep source and answer order.
export function newestFirst(activities: readonly BusinessWidgetActivity[]): BusinessWidgetActivity[] {
  return [...activities].sort((left, right) => Date.parse(right.occurredAt) - Date.parse(left.occurredAt));
}

export function activityCountText(count: number): string {
  if (count === 0) return 'Keine Kommunikation';
  if (count === 1) return '1 Aktivität';
  return `${count} Aktivitäten`;
}
