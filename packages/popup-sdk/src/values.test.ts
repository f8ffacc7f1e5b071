import { fitPopupWidgetValue, PopupWidgetValuesSchema } from './values';

const EMOJI = '😀';

describe('fitting a connector value to the pop-up', () => {
  const activity = (title: string, occurredAt = '2026-08-04T16:18:00+02:00') => ({ kind: 'call', title, occurredAt });

  it('cuts every text to its bound, so the values always pass the schema', () => {
    const fitted = fitPopupWidgetValue({
      label: 'l'.repeat(81),
      value: EMOJI.repeat(1_001),
      actionUrl: 'https://app.example.com/contacts/1',
      activities: [activity(`  ${'t'.repeat(200)}  `), activity('b'), activity('c'), activity('d')],
    });
    expect(fitted.label).toHaveLength(80);
    expect(fitted.value).toHaveLength(2_000);
    expect(fitted.activities?.map((entry) => entry.title.length)).toEqual([180, 1, 1]);
    expect(PopupWidgetValuesSchema.safeParse({ 'hubspot.name': fitted }).success).toBe(true);
  });

  it('leaves out what cannot be shown at all', () => {
    const fitted = fitPopupWidgetValue({
      value: 'Kundin',
      actionUrl: 'not a url',
      activities: [activity('   '), activity('Ohne Zeit', 'gestern'), { kind: 'fax', title: 'x', occurredAt: '2026-08-04T16:18:00Z' }, activity('bleibt')],
    });
    expect(fitted).toEqual({ value: 'Kundin', activities: [{ kind: 'call', title: 'bleibt', occurredAt: '2026-08-04T16:18:00+02:00' }] });
  });

  it('refuses a value that was not fitted', () => {
    expect(PopupWidgetValuesSchema.safeParse({ a: { value: 'x'.repeat(2_001) } }).success).toBe(false);
    expect(PopupWidgetValuesSchema.safeParse({ a: { value: EMOJI.repeat(1_001) } }).success).toBe(false);
    expect(PopupWidgetValuesSchema.safeParse({ a: { value: 'x', extra: true } }).success).toBe(false);
  });
});
