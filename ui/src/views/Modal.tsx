import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

/** A modal dialog element; Escape and the close button both end up in onClose. */
export function Modal(props: { open: boolean; onClose: () => void; labelledBy: string; class?: string; children: ComponentChildren }) {
  const ref = useRef<HTMLDialogElement>(null);
  // Opened and closed with the render itself, so that focus moved after it lands outside.
  useLayoutEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (props.open && !d.open) d.showModal();
    if (!props.open && d.open) d.close();
  }, [props.open]);
  return (
    <dialog ref={ref} class={`modal ${props.class ?? ''}`} aria-labelledby={props.labelledBy} onClose={() => props.open && props.onClose()}>
      {props.open ? props.children : null}
    </dialog>
  );
}

const FOCUSABLE = 'button, a[href], input, select, textarea, summary, [tabindex]';

function usable(el: HTMLElement): boolean {
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.tabIndex < 0) return false;
  if (el.closest('[hidden], [inert]')) return false;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden' || style.display === 'none') return false;
  return el.getClientRects().length > 0;
}

/** Keeps Tab and Shift+Tab cycling inside an open modal dialog. */
export function trapFocus(dialog: HTMLDialogElement, backwards: boolean): void {
  const items = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(usable);
  if (items.length === 0) {
    if (dialog.tabIndex < 0) dialog.tabIndex = -1;
    dialog.focus();
    return;
  }
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (backwards) next = at <= 0 ? items.length - 1 : at - 1;
  else next = at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next].focus();
}
