import { useApp } from '../app/context';
import type { ListKey, View } from '../app/controller';

/** The loading line and the first error of a view's initial loads. */
export function ViewHeader({ view }: { view: View }) {
  const { app } = useApp();
  const s = app.state;
  return (
    <>
      {s.viewLoading === view ? (
        <p class="dim" role="status">
          {app.t('loadingView')}
        </p>
      ) : null}
      {s.viewError ? (
        <p class="error-line" role="alert">
          {s.viewError}
        </p>
      ) : null}
    </>
  );
}

/** What the last Revoke of a list did, under the list's heading. */
export function ListStatus({ list }: { list: ListKey }) {
  const { app } = useApp();
  const status = app.state.listStatus[list];
  return (
    <p class={`list-status${status?.failed ? ' error-text' : ''}`} role="status">
      {status?.message ?? ''}
    </p>
  );
}
