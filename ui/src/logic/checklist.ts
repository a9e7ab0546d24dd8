import type { ChecklistItem } from '../transport/types';

export function answered(item: ChecklistItem): boolean {
  const a = typeof item.answer === 'string' ? item.answer.trim() : '';
  return a !== '' && a !== '(not answered)';
}

export type Verdict = 'ready' | 'confirm' | 'incomplete';

export function verdict(items: ChecklistItem[], ticks: boolean[]): Verdict {
  if (items.every((it, i) => answered(it) && ticks[i])) return 'ready';
  if (items.every(answered)) return 'confirm';
  return 'incomplete';
}

export function confirmedCount(items: ChecklistItem[], ticks: boolean[]): number {
  return items.filter((it, i) => answered(it) && ticks[i]).length;
}
