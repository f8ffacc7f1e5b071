import { act, render, screen } from '@testing-library/react';
import { NavigationAttention } from './NavigationAttention';

describe('navigation attention', () => {
  it('stays hidden after a failed load and shows once a notification loads true', async () => {
    let notify: () => void = () => undefined;
    const load = vi.fn<() => Promise<boolean>>().mockRejectedValueOnce(new Error('unreadable')).mockResolvedValueOnce(true);
    render(
      <NavigationAttention
        source={{ label: 'Anruf-Historie nicht dauerhaft gespeichert', load, subscribe: (listener) => ((notify = listener), () => undefined) }}
      />,
    );
    await act(async () => undefined);
    expect(screen.queryByRole('img')).toBeNull();
    await act(async () => notify());
    const dot = screen.getByRole('img', { name: 'Anruf-Historie nicht dauerhaft gespeichert' });
    expect(dot.getAttribute('title')).toBe('Anruf-Historie nicht dauerhaft gespeichert');
  });
});
