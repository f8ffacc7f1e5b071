import fc from 'fast-check';

// What the property tests of the contracts do to a generated record to show that a schema refuses it.

export type Json = Record<string, unknown>;

// The item at `index`, counted round the list.
export function itemAt<T>(items: readonly T[], index: number): T {
  const item = items[index % items.length];
  if (item === undefined) throw new Error('no items');
  return item;
}

export type RecordChange = 'unknown' | 'missing' | 'retyped';

// Breaks one object of a record in place: adds a key it does not know, leaves out the key at `pick`,
// or gives that key a value of another type (a number becomes its text, anything else
// `otherValue`). A key the contract allows to be left out is not a break, so that case is skipped.
export function breakObject(
  target: Json,
  change: RecordChange,
  pick: number,
  extraKey: string,
  options: { otherValue: unknown; mayLeaveOut?: (key: string) => boolean },
): void {
  const keys = Object.keys(target);
  const key = itemAt(keys, pick);
  if (change === 'unknown') {
    fc.pre(!keys.includes(extraKey) && extraKey !== '__proto__');
    target[extraKey] = 'x';
  } else if (change === 'missing') {
    fc.pre(!(options.mayLeaveOut?.(key) ?? false));
    Reflect.deleteProperty(target, key);
  } else {
    target[key] = typeof target[key] === 'number' ? String(target[key]) : options.otherValue;
  }
}
