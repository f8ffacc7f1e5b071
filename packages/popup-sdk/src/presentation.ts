import type { PopupWidget, PopupWidgetPresentation } from './layout';
import type { PopupActivity, PopupActivityKind, PopupWidgetProjection } from './values';

// Rules of how one field reads: sample values for the preview, the full-row rule, initials and
// the activity times. No component state; the canvas and the field view share them.

const DAY_MILLISECONDS = 86_400_000;

function startOfLocalDay(moment: Date): number {
  return new Date(moment.getFullYear(), moment.getMonth(), moment.getDate()).getTime();
}

function localMoment(now: Date, daysAgo: number, hours: number, minutes: number): string {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysAgo, hours, minutes).toISOString();
}

function clock(moment: Date): string {
  return moment.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
}

export function formatActivityTime(occurredAt: string, now: Date = new Date()): string {
  const instant = Date.parse(occurredAt);
  if (Number.isNaN(instant)) return '';
  const moment = new Date(instant);
  const days = Math.round((startOfLocalDay(now) - startOfLocalDay(moment)) / DAY_MILLISECONDS);
  if (days === 0) return `Heute · ${clock(moment)}`;
  if (days === 1) return `Gestern · ${clock(moment)}`;
  return moment.toLocaleDateString('de-DE', {
    day: '2-digit',
    month: '2-digit',
    ...(moment.getFullYear() === now.getFullYear() ? {} : { year: '2-digit' }),
  });
}

const ACTIVITY_KIND_NAMES: Record<PopupActivityKind, string> = {
  call: 'Anruf',
  email: 'E-Mail',
  meeting: 'Meeting',
  note: 'Notiz',
  other: 'Aktivität',
};

export function activityKindName(kind: PopupActivityKind): string {
  return ACTIVITY_KIND_NAMES[kind] ?? 'Aktivität';
}

export function initialsOf(name: string): string {
  const parts = name.trim().split(/\s+/u).filter((part) => part !== '').slice(0, 2);
  const initials = parts.map((part) => (Array.from(part)[0] ?? '').toLocaleUpperCase('de-DE')).join('');
  return initials === '' ? '–' : initials;
}

const FULL_ROW_PRESENTATIONS: ReadonlySet<PopupWidgetPresentation> = new Set(['activity-list', 'link', 'note', 'person', 'company']);

// Lengths here are code points: what the eye sees as characters, not UTF-16 units.
export function compactFieldNeedsFullRow(presentation: PopupWidgetPresentation, value: string): boolean {
  if (FULL_ROW_PRESENTATIONS.has(presentation)) return true;
  const length = Array.from(value.trim()).length;
  return presentation === 'email' ? length > 22 : length > 30;
}

export function sampleActivities(now: Date = new Date()): PopupActivity[] {
  return [
    { kind: 'email', title: 'Angebot versendet', occurredAt: localMoment(now, 0, 9, 42) },
    { kind: 'call', title: 'Rückruf vereinbart', occurredAt: localMoment(now, 1, 16, 18) },
    { kind: 'meeting', title: 'Produktdemo', occurredAt: localMoment(now, 4, 11, 0) },
  ];
}

const SAMPLE_VALUES: Partial<Record<PopupWidgetPresentation, string>> = {
  person: 'Jana Beispiel',
  company: 'Beispiel Handels GmbH',
  email: 'jana.beispiel@example.de',
  phone: '+49 123456789',
  note: 'Rückruf zum Angebot für Freitag vereinbart.',
  link: 'In HubSpot öffnen',
  status: 'Kundin',
  date: '03.08.2026',
};

export function sampleProjection(widget: Pick<PopupWidget, 'presentation' | 'label'>, now: Date = new Date()): PopupWidgetProjection {
  if (widget.presentation === 'activity-list') return { value: '3 Aktivitäten', activities: sampleActivities(now) };
  const sample = SAMPLE_VALUES[widget.presentation];
  if (sample !== undefined) return { value: sample };
  if (widget.label.toLowerCase().includes('position')) return { value: 'Account Managerin' };
  return { value: `Beispielwert für ${widget.label}` };
}

// A live field without a value: a record link still names its action, everything else is empty.
export function emptyProjection(widget: Pick<PopupWidget, 'presentation' | 'label'>): PopupWidgetProjection {
  return { value: widget.presentation === 'link' ? widget.label : '' };
}
