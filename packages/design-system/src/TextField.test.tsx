import { render, screen } from '@testing-library/react';
import { TextField } from './TextField';

describe('TextField', () => {
  it('binds its label through a generated id when none is given', () => {
    render(<TextField label="E-Mail" />);
    const input = screen.getByLabelText('E-Mail');
    expect(input.id).not.toBe('');
    expect(input.className).toBe('rir-input');
  });

  it('marks the input invalid and announces the error, replacing the caller description', () => {
    render(<TextField id="mail" label="E-Mail" error="Ungültig" aria-describedby="hint" />);
    const input = screen.getByLabelText('E-Mail');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(input.getAttribute('aria-describedby')).toBe('mail-error');
    expect(screen.getByRole('alert').textContent).toBe('Ungültig');
    expect(screen.getByRole('alert').id).toBe('mail-error');
  });

  it('keeps the caller description without an error', () => {
    render(<TextField label="E-Mail" aria-describedby="hint" />);
    expect(screen.getByLabelText('E-Mail').getAttribute('aria-describedby')).toBe('hint');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
