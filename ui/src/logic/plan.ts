import type { PlanReply, PlanStep, LevelReply, Limit } from '../transport/types';

export type ShownStatus = 'pending' | 'running' | 'awaiting-authorization' | 'completed' | 'failed' | 'skipped' | 'interrupted' | 'expired' | string;

export function shownStatus(step: PlanStep, planState: string | undefined, pendingApproval: boolean): ShownStatus {
  if (step.status === 'in_progress') {
    if (planState === 'running' || planState === 'waiting') return pendingApproval ? 'awaiting-authorization' : 'running';
    // Its run paused on a request that nobody decided in time: nothing cut it off.
    if (planState === 'expired') return 'expired';
    return 'interrupted';
  }
  if (step.status === 'done') return 'completed';
  return step.status;
}

export function planSteps(plan: PlanReply | null): PlanStep[] {
  const steps = plan?.plan?.steps;
  return Array.isArray(steps) ? steps.filter((s) => s && typeof s.title === 'string' && typeof s.status === 'string') : [];
}

export function panelState(plan: PlanReply, steps: PlanStep[]): 'error' | 'active' | 'normal' {
  if (steps.some((s) => s.status === 'failed') || plan.state === 'failed' || plan.state === 'stopped') return 'error';
  if (plan.state === 'running' || plan.state === 'waiting') return 'active';
  return 'normal';
}

export type BadgeStyle = 'simulation' | 'bench' | 'real-flight';

export function levelBadge(level: LevelReply): BadgeStyle {
  const levels = Array.isArray(level.levels) ? level.levels : [];
  if (level.index === 0) return 'simulation';
  if (levels.length >= 3 && level.index === levels.length - 1) return 'real-flight';
  return 'bench';
}

export type Consumption =
  { unit: 'cost'; spent: number; max: number } | { unit: 'tokens'; spent: number; max: number } | { unit: 'calls'; spent: number; max: number };

/** What a stopped limit shows as spent: cost first, then tokens, else calls. */
export function consumption(l: Limit): Consumption {
  if (l.max_cost != null && (l.spent_cost ?? 0) >= l.max_cost) return { unit: 'cost', spent: l.spent_cost ?? 0, max: l.max_cost };
  if (l.max_tokens != null && (l.spent_tokens ?? 0) >= l.max_tokens) return { unit: 'tokens', spent: l.spent_tokens ?? 0, max: l.max_tokens };
  return { unit: 'calls', spent: l.spent_calls ?? 0, max: l.max_calls ?? 0 };
}

export function stopLimits(limits: Limit[] | undefined): Limit[] {
  return (Array.isArray(limits) ? limits : []).filter((l) => l && l.state === 'reached' && l.action === 'stop');
}

export function scopeKey(scope: string): 'limitDay' | 'limitSchedule' | 'limitSession' {
  if (scope === 'day') return 'limitDay';
  if (scope.startsWith('schedule:')) return 'limitSchedule';
  return 'limitSession';
}
