// Harvenorquist, a round field bird: drawn once here, used at every size.
export function MascotShapes() {
  return (
    <g stroke="#183323" stroke-linejoin="round" stroke-linecap="round">
      <path d="M50 23 q-5 -11 -15 -9" fill="none" stroke-width="3" />
      <path d="M50 23 q3 -13 13 -12" fill="none" stroke-width="3" />
      <path d="M41 92 l-3 5 M59 92 l3 5" stroke="#80500c" stroke-width="3.2" fill="none" />
      <ellipse cx="50" cy="58" rx="33" ry="35" fill="#76c38e" stroke-width="3" />
      <path d="M18 60 q-8 10 2 20 q6 -8 4 -16" fill="#5aa873" stroke-width="2.4" />
      <path d="M82 60 q8 10 -2 20 q-6 -8 -4 -16" fill="#5aa873" stroke-width="2.4" />
      <ellipse cx="50" cy="71" rx="19" ry="18" fill="#e2ebdf" stroke="none" />
      <circle cx="38" cy="49" r="8.5" fill="#fbf8f1" stroke-width="2.4" />
      <circle cx="62" cy="49" r="8.5" fill="#fbf8f1" stroke-width="2.4" />
      <circle cx="40" cy="50" r="3.6" fill="#183323" stroke="none" />
      <circle cx="64" cy="50" r="3.6" fill="#183323" stroke="none" />
      <circle cx="41.3" cy="48.6" r="1.1" fill="#fff" stroke="none" />
      <circle cx="65.3" cy="48.6" r="1.1" fill="#fff" stroke="none" />
      <path d="M44 59 h12 l-6 8 z" fill="#f2ca83" stroke="#80500c" stroke-width="2.2" />
      <path d="M30 38 q8 -5 14 -1 M56 37 q6 -4 14 1" fill="none" stroke-width="2.4" />
    </g>
  );
}

/** The product's logo mark: the bird in its rail-coloured tile. */
export function LogoMark({ size = 35, class: cls }: { size?: number; class?: string }) {
  return (
    <svg class={cls} width={size} height={size} viewBox="0 0 100 100" aria-hidden="true" focusable="false">
      <rect x="2" y="2" width="96" height="96" rx="24" fill="#f6f0e6" stroke="#af9886" stroke-width="3" />
      <g transform="translate(8 6) scale(.84)">
        <MascotShapes />
      </g>
    </svg>
  );
}

/** The loading screen's mark, 48 by 40: the bird beside a short route. */
export function LoadingMark() {
  return (
    <svg class="loading-mark" width="48" height="40" viewBox="0 0 120 100" aria-hidden="true" focusable="false">
      <path d="M4 92 q20 -4 30 -12" fill="none" stroke="var(--accent)" stroke-width="4" stroke-dasharray="2 9" stroke-linecap="round" />
      <g transform="translate(24 2) scale(.94)">
        <MascotShapes />
      </g>
    </svg>
  );
}

/** The wordmark: plain text drawn in the display face, with a traced route under it. */
export function Wordmark() {
  return (
    <span class="wordmark">
      <span class="wordmark-text">Harvenorquist</span>
      <svg class="wordmark-route" viewBox="0 0 120 8" preserveAspectRatio="none" aria-hidden="true" focusable="false">
        <path class="stroke-1" d="M2 5 C 22 1, 38 8, 58 4" />
        <path class="stroke-2" d="M58 4 C 74 1, 90 7, 104 4" />
        <circle class="stroke-3" cx="112" cy="4" r="2.6" />
      </svg>
    </span>
  );
}

/** Route of the welcome figure; the bird stands at its end. */
export const ROUTE = 'M40 300 C 90 200, 170 230, 180 318 S 262 420, 330 404';
export const ROUTE_END = { x: 330, y: 404 };
export const BIRD = { x: 250, y: 142, scale: 2.6 };

/**
 * The welcome figure: the bird at the end of a drawn route with three stops, boxed to the drawing.
 * Until `drawn` the box stands empty at its size, so the drawing never moves what is around it.
 */
export function WelcomeArt({ drawn = true }: { drawn?: boolean }) {
  return (
    <svg class="welcome-art" viewBox="16 156 488 280" width="488" height="280" role="img" aria-label="Harvenorquist">
      {drawn ? <WelcomeDrawing /> : null}
    </svg>
  );
}

function WelcomeDrawing() {
  return (
    <>
      <ellipse cx="382" cy="404" rx="112" ry="15" fill="var(--line)" opacity=".7" />
      <path class="route" d={ROUTE} fill="none" stroke="var(--accent)" stroke-width="5" stroke-linecap="round" pathLength="1000" />
      <circle cx="40" cy="300" r="10" fill="var(--panel)" stroke="var(--accent)" stroke-width="5" />
      <circle cx="180" cy="318" r="10" fill="var(--panel)" stroke="var(--accent)" stroke-width="5" />
      <circle cx={ROUTE_END.x} cy={ROUTE_END.y} r="10" fill="var(--accent)" stroke="var(--accent)" stroke-width="5" />
      <g class="traveller">
        <g transform={`translate(${BIRD.x} ${BIRD.y}) scale(${BIRD.scale})`}>
          <MascotShapes />
        </g>
      </g>
    </>
  );
}
