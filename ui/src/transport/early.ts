import { shellPresent } from './shell';

// Evaluated before the rest of the page: the transport's own scripts are fetched while the
// page itself is still being evaluated. Outside the shell that is the imitation; inside it,
// the shell's two small scripts (fetched once, whoever imports them).
export const demoModule = shellPresent() ? null : import('./demo');
// A failure shows when the transport is made, which imports them again.
if (!demoModule) Promise.all([import('../bridge/core'), import('../bridge/event')]).catch(() => undefined);
