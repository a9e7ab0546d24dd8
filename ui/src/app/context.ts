import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { AppController } from './controller';
import type { Dictation } from './dictation';

export interface Ctx {
  app: AppController;
  dictation: Dictation;
}

export const AppContext = createContext<Ctx | null>(null);

export function useApp(): Ctx {
  const ctx = useContext(AppContext);
  if (!ctx) throw new Error('no application context');
  return ctx;
}
