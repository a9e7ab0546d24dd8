import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../app/context';
import { BIRD, WelcomeArt } from '../art/Mascot';
import { cutLabel, tooltipText } from '../logic/labels';
import { detectNoteText, welcomeNote } from '../logic/notes';
import { FieldError } from './FieldError';
import { ErrorLines, startTour } from './NewSession';

let arrivalPlayed = false;

function reducedMotion(): MediaQueryList | null {
  return typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
}

/** Plays the bird's walk along the route once per page load. */
function useArrival(figure: { current: HTMLElement | null }, enabled: boolean): void {
  useEffect(() => {
    const root = figure.current;
    const motion = reducedMotion();
    if (!enabled || arrivalPlayed || !root || motion?.matches) return;
    arrivalPlayed = true;
    const svg = root.querySelector('svg');
    const route = root.querySelector<SVGPathElement>('.route');
    const traveller = root.querySelector<SVGGElement>('.traveller');
    if (!svg || !route || !traveller) return;
    const animations: Animation[] = [];
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      animations.forEach((a) => a.cancel());
      root.classList.remove('arriving');
      motion?.removeEventListener('change', end);
    };
    const play = () => {
      if (ended) return;
      root.classList.add('arriving');
      const total = route.getTotalLength();
      const last = route.getPointAtLength(total);
      const frames: Keyframe[] = [];
      for (let i = 0; i <= 24; i++) {
        const p = route.getPointAtLength((total * i) / 24);
        const s = 0.35 + 0.65 * (i / 24);
        // The bird's feet follow the route; it grows as it comes closer.
        const fx = BIRD.x + 50 * BIRD.scale;
        const fy = BIRD.y + 96 * BIRD.scale;
        frames.push({ transform: `translate(${p.x - last.x}px, ${p.y - last.y}px) translate(${fx}px, ${fy}px) scale(${s}) translate(${-fx}px, ${-fy}px)` });
      }
      const walk = traveller.animate(frames, { duration: 3600, easing: 'cubic-bezier(.22, 1, .36, 1)' });
      const trace = route.animate(
        [
          { strokeDasharray: '1000', strokeDashoffset: '1000' },
          { strokeDasharray: '1000', strokeDashoffset: '0' },
        ],
        {
          duration: 3600,
          easing: 'cubic-bezier(.22, 1, .36, 1)',
        },
      );
      animations.push(walk, trace);
      walk.onfinish = end;
      walk.oncancel = end;
    };
    motion?.addEventListener('change', end);
    const img = svg as unknown as { decode?: () => Promise<void> };
    if (typeof img.decode === 'function') img.decode().then(play, play);
    else play();
    return end;
  }, [enabled]);
}

export function WelcomeScreen() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const o = app.onboarding;
  const { key, address, models, model } = o.state;
  const figure = useRef<HTMLElement>(null);
  // The heading paints first; the drawing follows in the next frame.
  const [drawn, setDrawn] = useState(false);
  useEffect(() => setDrawn(true), []);
  useArrival(figure, drawn && Boolean(s.status?.first_run) && !app.remote);

  const connected = Boolean(s.status?.model?.connected);
  const note = detectNoteText(s.detectNote, s.detectFound, t);
  const keyBusy = Boolean(s.formBusy.key);
  const localBusy = Boolean(s.formBusy.local);

  const connectKey = (e: Event) => {
    e.preventDefault();
    if (key === '' || keyBusy) return;
    void o.connectKey();
  };

  const find = (e: Event) => {
    e.preventDefault();
    void o.findModels();
  };

  const connectLocal = () => void o.connectLocal();

  return (
    <section class="page narrow welcome">
      <header class="welcome-head">
        <div>
          <h1 class="welcome-title">{t('welcome')}</h1>
          <p class="dim">{t('welcomeBody')}</p>
        </div>
        <figure ref={figure} class="welcome-figure">
          <WelcomeArt drawn={drawn} />
          <figcaption>Harvenorquist</figcaption>
        </figure>
      </header>

      <div class="card step-card">
        <h2 class="section-title">{t('step1')}</h2>
        {connected ? (
          <>
            <p class="ok-line" title={tooltipText(s.status?.model?.name ?? '')}>
              <span aria-hidden="true">✓ </span>
              {t('connected')}: {cutLabel(s.status?.model?.name ?? '')}
            </p>
            {note ? <p class="dim">{note}</p> : null}
          </>
        ) : (
          <>
            <p class="dim">{welcomeNote(s.detectNote, s.detectFound, models.length > 0 ? model : '', t) || t('looking')}</p>
            <form class="key-form" onSubmit={connectKey} aria-busy={keyBusy ? 'true' : undefined}>
              <label for="anthropic-key">{t('pasteKey')}</label>
              <div class="field-row">
                <input
                  id="anthropic-key"
                  type="password"
                  autocomplete="off"
                  spellcheck={false}
                  placeholder="sk-ant-…"
                  value={key}
                  aria-describedby={s.formError.key ? 'key-error key-hint' : 'key-hint'}
                  onInput={(e) => o.set({ key: (e.target as HTMLInputElement).value })}
                />
                <button type="submit" class="primary" disabled={key === '' || keyBusy}>
                  {keyBusy ? t('savingForm') : t('connect')}
                </button>
              </div>
              <FieldError id="key-error" text={s.formError.key} />
              <p id="key-hint" class="hint">
                {t('keyHint')}
              </p>
            </form>
          </>
        )}
        <details class="local-model">
          <summary>{t('localModel')}</summary>
          <form onSubmit={find} aria-busy={localBusy ? 'true' : undefined}>
            <label for="local-address">{t('address')}</label>
            <div class="field-row">
              <input
                id="local-address"
                type="url"
                value={address}
                spellcheck={false}
                aria-describedby="local-error"
                onInput={(e) => o.set({ address: (e.target as HTMLInputElement).value })}
              />
              <button type="submit" disabled={localBusy}>
                {localBusy ? t('savingForm') : t('find')}
              </button>
            </div>
            {models.length > 0 ? (
              <div class="field-row">
                <label for="local-model">{t('model')}</label>
                <select id="local-model" value={model} title={tooltipText(model)} onChange={(e) => o.set({ model: (e.target as HTMLSelectElement).value })}>
                  {models.map((m) => (
                    <option key={m} value={m} title={tooltipText(m)}>
                      {cutLabel(m)}
                    </option>
                  ))}
                </select>
                <button type="button" class="primary" disabled={localBusy} onClick={connectLocal}>
                  {t('connect')}
                </button>
              </div>
            ) : null}
            <FieldError id="local-error" text={s.formError.local} />
          </form>
        </details>
      </div>

      <div class="card step-card">
        <h2 class="section-title">{t('step2')}</h2>
        <p>{t('tourBody')}</p>
        <div class="button-row">
          <button type="button" class="primary" onClick={() => void startTour(app)}>
            {t('tour')}
          </button>
          <button type="button" class="link" onClick={() => app.set({ welcome: false })}>
            {t('later')}
          </button>
        </div>
      </div>
      <ErrorLines texts={[o.state.tourError, s.loadError]} />
    </section>
  );
}
