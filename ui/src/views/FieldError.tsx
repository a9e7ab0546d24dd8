export function FieldError({ id, text }: { id: string; text: string | undefined }) {
  return (
    <p id={id} class="field-error" role="alert" hidden={!text}>
      {text ?? ''}
    </p>
  );
}
