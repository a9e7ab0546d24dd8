import { effect } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import { AppContext, type Ctx } from '../app/context';
import type { AppController } from '../app/controller';
import { Dictation } from '../app/dictation';
import { PhonePairingScreen } from './Devices';
import { LoadingScreen, Shell } from './Shell';
import { trapFocus } from './Modal';

function editable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable;
}

function useKeyboard(app: AppController): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      const dialog = document.querySelector<HTMLDialogElement>('dialog[open]');
      if (dialog) {
        if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey) {
          e.preventDefault();
          trapFocus(dialog, e.shiftKey);
        }
        return;
      }
      const s = app.state;
      if (e.repeat || !s.status || s.welcome === null || app.unpairedRemote) return;
      const target = document.activeElement;
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey) {
        const field = document.getElementById('message') as HTMLTextAreaElement | null;
        if (field && target === field && !field.disabled) {
          const send = field.form?.querySelector<HTMLButtonElement>('button[type="submit"]');
          if (send && !send.disabled) {
            e.preventDefault();
            send.click();
          }
        }
        return;
      }
      if (e.altKey && e.shiftKey && !e.ctrlKey && !e.metaKey && !editable(target)) {
        if (e.code === 'KeyN') {
          if (app.remote || s.welcome) return;
          e.preventDefault();
          app.newSessionShortcut(null);
        } else if (e.code === 'KeyA') {
          const heading = document.getElementById('approval-heading');
          if (heading) {
            e.preventDefault();
            heading.focus();
          }
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [app]);
}

/**
 * Tells the frame when a press is in progress: a pointer held down, or Space held on a control
 * (its click comes as it is let go). The end is told once the click it makes has been handled.
 */
function usePresses(app: AppController): void {
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const down = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      app.pressing(true);
    };
    const up = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        app.pressing(false);
      }, 0);
    };
    const keyDown = (e: KeyboardEvent) => {
      if (e.key === ' ' && !e.repeat && !editable(document.activeElement)) down();
    };
    const keyUp = (e: KeyboardEvent) => {
      if (e.key === ' ') up();
    };
    // Mouse events too, and no end on a cancel: a press some engines cancel (once the page has
    // just scrolled) still ends in a release, which is what counts.
    const events: [string, EventListener][] = [
      ['pointerdown', down],
      ['mousedown', down],
      ['pointerup', up],
      ['mouseup', up],
      ['click', up],
      ['keydown', keyDown as EventListener],
      ['keyup', keyUp as EventListener],
    ];
    const options = { capture: true, passive: true };
    for (const [name, fn] of events) window.addEventListener(name, fn, options);
    // A press let go outside the window may never be told.
    window.addEventListener('blur', up);
    return () => {
      if (timer) clearTimeout(timer);
      for (const [name, fn] of events) window.removeEventListener(name, fn, options);
      window.removeEventListener('blur', up);
    };
  }, [app]);
}

/** Keeps --usable-viewport at the visual viewport's height while it is not zoomed. */
function useUsableViewport(app: AppController): void {
  useEffect(() => {
    const vv = window.visualViewport;
    if (!vv) return;
    const update = () => {
      const h = vv.scale === 1 ? Math.round(vv.height) : null;
      if (h === app.state.usableViewport) return;
      if (h === null) document.documentElement.style.removeProperty('--usable-viewport');
      else document.documentElement.style.setProperty('--usable-viewport', `${h}px`);
      app.set({ usableViewport: h });
    };
    update();
    vv.addEventListener('resize', update);
    return () => vv.removeEventListener('resize', update);
  }, [app]);
}

export function App({ app }: { app: AppController }) {
  const dictation = useMemo(
    () =>
      new Dictation({
        ask: app.call,
        session: () => app.state.currentSession,
        voice: () => app.state.voiceStatus,
        remote: () => app.remote,
        setMessage: (update) => app.chat.set({ message: update(app.chat.peek('message')) }),
        begin: () => app.chat.begin(),
        setError: (text) => app.chat.setError('transcribe', text),
      }),
    [app],
  );
  useEffect(() => {
    // Dictation that is no longer available (voice turned off, say) stops at once.
    const off = effect(() => {
      const phase = dictation.view.state.phase;
      if ((phase === 'starting' || phase === 'recording') && !dictation.available) dictation.cancel();
    });
    app.onSessionChange = () => dictation.sessionChanged();
    const visible = () => {
      if (document.visibilityState === 'visible') app.onVisible();
    };
    const focused = () => app.onFocus();
    document.addEventListener('visibilitychange', visible);
    window.addEventListener('focus', focused);
    return () => {
      off();
      document.removeEventListener('visibilitychange', visible);
      window.removeEventListener('focus', focused);
    };
  }, [app]);
  useKeyboard(app);
  useUsableViewport(app);
  usePresses(app);

  const ctx: Ctx = { app, dictation };
  const s = app.state;
  const loading = !s.transport || !s.status || s.welcome === null;
  return <AppContext.Provider value={ctx}>{loading ? <LoadingScreen /> : app.unpairedRemote ? <PhonePairingScreen /> : <Shell />}</AppContext.Provider>;
}
