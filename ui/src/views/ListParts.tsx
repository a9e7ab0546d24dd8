import type { ComponentChildren } from 'preact';
import { useApp } from '../app/context';
import type { ListKey } from '../app/controller';
import type { Outcome } from '../transport/methods';
import { ListStatus } from './ViewHeader';

/** A list card's heading: focus returns here after a revoke, and the list's status line follows it. */
export function ListHeading({ list, children }: { list: ListKey; children: ComponentChildren }) {
  return (
    <>
      <h2 class="section-title" tabIndex={-1} data-list-heading>
        {children}
      </h2>
      <ListStatus list={list} />
    </>
  );
}

export function RowTable({ children }: { children: ComponentChildren }) {
  return (
    <div class="table-wrap">
      <table>
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}

/** Revokes one entry of a list, then reloads that list. */
export function RevokeButton({
  list,
  label,
  call,
  reload,
}: {
  list: ListKey;
  label: string;
  call: () => Promise<Outcome<unknown>>;
  reload: () => Promise<string>;
}) {
  const { app } = useApp();
  const { t } = app;
  return (
    <button
      type="button"
      class="link danger-link"
      data-revoke
      aria-label={`${t('revoke')} · ${label}`}
      aria-disabled={app.state.listBusy[list] ? 'true' : undefined}
      onClick={(e) => void app.revokeItem(e.currentTarget, list, label, call, reload)}
    >
      {t('revoke')}
    </button>
  );
}
