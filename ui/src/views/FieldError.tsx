import type { ComponentChildren } from 'preact';
import { useApp } from '../app/context';

export function FieldError({ id, text }: { id: string; text: string | undefined }) {
  return (
    <p id={id} class="field-error" role="alert" hidden={!text}>
      {text ?? ''}
    </p>
  );
}

/** A form that submits once its fields are filled, shows its work on the button and its error below. */
export function SubmitForm(props: {
  class?: string;
  busy: boolean;
  ready: boolean;
  onSubmit: () => void;
  label: string;
  errorId: string;
  error: string | undefined;
  children: ComponentChildren;
}) {
  const { app } = useApp();
  const { busy, ready } = props;
  return (
    <form
      class={props.class ?? 'stack-form'}
      aria-busy={busy ? 'true' : undefined}
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) props.onSubmit();
      }}
    >
      {props.children}
      <button type="submit" class="primary" disabled={busy || !ready}>
        {busy ? app.t('savingForm') : props.label}
      </button>
      <FieldError id={props.errorId} text={props.error} />
    </form>
  );
}
