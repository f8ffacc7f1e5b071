import { render, screen } from '@testing-library/react';
import { fireEvent } from '@testing-library/react';
import { createRef } from 'react';
import { Button } from './Button';

describe('Button', () => {
  it('does not submit the surrounding form when no type is given', () => {
    const onSubmit = vi.fn((event: Event) => event.preventDefault());
    render(
      <form onSubmit={(event) => onSubmit(event.nativeEvent)}>
        <Button>Weiter</Button>
      </form>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Weiter' }));
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it('passes native properties and the reference through and appends the caller class', () => {
    const ref = createRef<HTMLButtonElement>();
    render(
      <Button ref={ref} className="wide" disabled aria-label="Speichern">
        x
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Speichern' });
    expect(button.className).toBe('rir-button wide');
    expect(button).toHaveProperty('disabled', true);
    expect(ref.current).toBe(button);
  });
});
