import { shellPresent } from './shell';

// Evaluated before the rest of the page: outside the shell, the imitation's script is fetched
// while the page itself is still being evaluated.
export const demoModule = shellPresent() ? null : import('./demo');
// Before the first layout: the stylesheet's fonts for the desktop window.
if (!demoModule) document.documentElement.classList.add('desktop');
