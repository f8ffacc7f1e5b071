import {
  Building,
  Calendar,
  ChevronRight,
  CircleDot,
  ExternalLink,
  Layers,
  Mail,
  MessageSquare,
  Phone,
  StickyNote,
  Tag,
  User,
  Users,
  type LucideIcon,
} from 'lucide-react';
import type { ReactNode } from 'react';
import type { PopupWidget, PopupWidgetPlacement, PopupWidgetPresentation } from './layout';
import { activityKindName, compactFieldNeedsFullRow, formatActivityTime, sampleProjection } from './presentation';
import type { PopupActivityKind, PopupWidgetProjection } from './values';

// A field's action: the page decides what opening the URL means. The URL is never a link
// target here, so nothing in the pop-up navigates by itself.
export type PopupWidgetAction = { widgetId: string; actionUrl: string };
export type PopupWidgetActionHandler = (action: PopupWidgetAction) => void;

export type PopupWidgetViewProps = {
  variant: 'compact' | 'normal';
  widget: PopupWidget;
  projection?: PopupWidgetProjection;
  leadingControl?: ReactNode;
  trailingControl?: ReactNode;
  dragging?: boolean;
  dropPlacement?: PopupWidgetPlacement | null;
  onAction?: PopupWidgetActionHandler;
};

const PRESENTATION_ICONS: Partial<Record<PopupWidgetPresentation, LucideIcon>> = {
  person: User,
  phone: Phone,
  company: Building,
  email: Mail,
  status: Tag,
  date: Calendar,
};

const ACTIVITY_ICONS: Record<PopupActivityKind, LucideIcon> = {
  call: Phone,
  email: Mail,
  meeting: Users,
  note: StickyNote,
  other: CircleDot,
};

const ICON_SIZE = 16;

function ActivityList({
  widget,
  projection,
  editor,
  onAction,
}: {
  widget: PopupWidget;
  projection: PopupWidgetProjection;
  editor: boolean;
  onAction: PopupWidgetActionHandler | undefined;
}) {
  const activities = projection.activities ?? [];
  const actionUrl = projection.actionUrl;
  return (
    <div className="rir-popup-activities">
      <div className="rir-popup-activities__header">
        <Layers size={ICON_SIZE} aria-hidden="true" />
        <span className="rir-popup-activities__title">{editor ? widget.label : 'Letzte Aktivitäten'}</span>
        {activities.length > 0 ? <span className="rir-popup-activities__count">{`${activities.length} Einträge`}</span> : null}
      </div>
      {!editor && activities.length > 0 ? (
        <>
          <ol className="rir-popup-activities__list">
            {activities.map((activity, index) => {
              const Icon = ACTIVITY_ICONS[activity.kind] ?? CircleDot;
              return (
                <li key={index} className="rir-popup-activities__entry">
                  <span className="rir-popup-activities__icon" aria-hidden="true">
                    <Icon size={14} />
                  </span>
                  <span className="rir-popup-activities__text">
                    <span className="rir-popup-activities__kind">{activityKindName(activity.kind)}</span>
                    <span className="rir-popup-activities__entry-title">{activity.title}</span>
                    <span className="rir-popup-activities__time">{formatActivityTime(activity.occurredAt)}</span>
                  </span>
                </li>
              );
            })}
          </ol>
          {actionUrl !== undefined ? (
            <button
              type="button"
              className="rir-popup-activities__more"
              onClick={() => onAction?.({ widgetId: widget.id, actionUrl })}
            >
              Mehr anzeigen
              <ChevronRight size={14} aria-hidden="true" />
            </button>
          ) : (
            <span className="rir-popup-activities__more rir-popup-activities__more--inert">Mehr anzeigen</span>
          )}
        </>
      ) : null}
    </div>
  );
}

function FieldContent({
  widget,
  projection,
  editor,
  onAction,
}: {
  widget: PopupWidget;
  projection: PopupWidgetProjection;
  editor: boolean;
  onAction: PopupWidgetActionHandler | undefined;
}) {
  const caption = projection.label ?? widget.label;
  switch (widget.presentation) {
    case 'activity-list':
      return <ActivityList widget={widget} projection={projection} editor={editor} onAction={onAction} />;
    case 'note':
      return (
        <div className="rir-popup-widget__note">
          <MessageSquare size={ICON_SIZE} aria-hidden="true" />
          <div className="rir-popup-widget__note-body">
            <span className="rir-popup-widget__note-title">{caption}</span>
            {!editor && projection.value.trim() !== '' ? <p className="rir-popup-widget__note-text">{projection.value}</p> : null}
          </div>
        </div>
      );
    case 'link': {
      const content = (
        <>
          <span className="rir-popup-widget__record-label">{projection.value}</span>
          <ExternalLink size={14} aria-hidden="true" />
        </>
      );
      if (editor) return <span className="rir-popup-widget__link-row">{content}</span>;
      const actionUrl = projection.actionUrl;
      // Without a record to open the link is muted text, so the one that opens one stands out.
      return actionUrl !== undefined ? (
        <button type="button" className="rir-popup-widget__record-action" onClick={() => onAction?.({ widgetId: widget.id, actionUrl })}>
          {content}
        </button>
      ) : (
        <span className="rir-popup-widget__record-inert">
          <span className="rir-popup-widget__record-label">{projection.value}</span>
        </span>
      );
    }
    default: {
      const Icon = PRESENTATION_ICONS[widget.presentation] ?? Layers;
      const shown = editor ? widget.label : projection.value;
      return (
        <>
          <span className="rir-popup-widget__icon" aria-hidden="true">
            <Icon size={ICON_SIZE} />
          </span>
          <span className="rir-popup-widget__text">
            {editor ? null : <span className="rir-popup-widget__caption">{caption}</span>}
            <strong className="rir-popup-widget__value" title={shown}>
              {shown}
            </strong>
          </span>
        </>
      );
    }
  }
}

export function PopupWidgetView({
  variant,
  widget,
  projection,
  leadingControl,
  trailingControl,
  dragging = false,
  dropPlacement = null,
  onAction,
}: PopupWidgetViewProps) {
  const editor = leadingControl !== undefined || trailingControl !== undefined;
  const shown = projection ?? (editor ? { value: widget.label } : sampleProjection(widget));
  const classes = ['rir-popup-widget', `rir-popup-widget--${variant}`];
  if (variant === 'compact' && compactFieldNeedsFullRow(widget.presentation, shown.value)) classes.push('rir-popup-widget--full-row');
  if (editor) classes.push('rir-popup-widget--controlled');
  if (dragging) classes.push('rir-popup-widget--dragging');
  if (shown.value.trim() === '') classes.push('rir-popup-widget--empty');
  return (
    <div
      className={classes.join(' ')}
      data-presentation={widget.presentation}
      data-widget-id={widget.id}
      data-drop-placement={dropPlacement ?? undefined}
    >
      {leadingControl === undefined ? null : <span className="rir-popup-widget__leading">{leadingControl}</span>}
      <FieldContent widget={widget} projection={shown} editor={editor} onAction={onAction} />
      {trailingControl === undefined ? null : <span className="rir-popup-widget__trailing">{trailingControl}</span>}
    </div>
  );
}
