import type { ButtonHTMLAttributes, Ref } from 'react';

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & { ref?: Ref<HTMLButtonElement> };

// A button never submits a form by accident: the type is "button" unless the caller says otherwise.
export function Button({ type = 'button', className, ref, ...rest }: ButtonProps) {
  return <button {...rest} ref={ref} type={type} className={className ? `rir-button ${className}` : 'rir-button'} />;
}
