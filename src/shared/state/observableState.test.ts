// @vitest-environment node
import { ObservableState } from './observableState';

class Counter extends ObservableState<{ count: number; label: string }> {
  constructor() {
    super({ count: 0, label: 'start' });
  }
  increment() {
    this.update({ count: this.getState().count + 1 });
  }
}

describe('observable state', () => {
  it('keeps the fields a change leaves out and tells every listener until it unsubscribes', () => {
    const counter = new Counter();
    const before = counter.getState();
    const heard: number[] = [];
    const stop = counter.subscribe(() => heard.push(counter.getState().count));
    counter.increment();
    expect(counter.getState()).toEqual({ count: 1, label: 'start' });
    expect(counter.getState()).not.toBe(before);
    stop();
    counter.increment();
    expect(heard).toEqual([1]);
  });
});
