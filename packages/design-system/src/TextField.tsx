import { useId, type InputHTMLAttributes, type Ref } from 'react';

export type TextFieldProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'id'> & {
  label: string;
  error?: string;
  id?: string;
  ref?: Ref<HTMLInputElement>;
};

export function TextField({ label, error, id, className, ref, 'aria-describedby': describedBy, ...rest }: TextFieldProps) {
  const generatedId = useId();
  const inputId = id ?? generatedId;
  const errorId = `${inputId}-error`;
  return (
    <div className="rir-field">
      <label htmlFor={inputId}>{label}</label>
      <input
        {...rest}
        ref={ref}
        id={inputId}
        className={className ? `rir-input ${className}` : 'rir-input'}
        aria-invalid={error ? true : rest['aria-invalid']}
        aria-describedby={error ? errorId : describedBy}
      />
      {error ? (
        <p id={errorId} className="rir-field-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
