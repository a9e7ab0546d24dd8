import type { TextKey } from '../i18n/texts';
import { namedByLabel } from '../logic/settings';
import type { ParamsOf } from '../transport/methods';
import { isGrant, isSchedule, isToolServer, type Grant, type Schedule, type ToolServer } from '../transport/types';
import { loadList, type Ask, type RunForm } from './calls';
import type { FormKey } from './frame';
import { Store } from './store';

export type GrantKind = 'path' | 'command' | 'domain';

interface AccessFields {
  grants: Grant[];
  servers: ToolServer[];
  schedules: Schedule[];
  grantKind: GrantKind;
  grantValue: string;
  grantMinutes: string;
  grantWrite: boolean;
  serverName: string;
  serverCommand: string;
  schedPrompt: string;
  schedFolder: string;
  schedEvery: string;
  /** Errors of the mode buttons and of a tool's class; each stays until its own control is used again. */
  modeError: string;
  trustError: string;
}

export interface AccessDeps {
  ask: Ask;
  session: () => string | null;
  runForm: RunForm<FormKey>;
  reloadAll: () => Promise<void>;
  t: (key: TextKey) => string;
}

/** A number field's value, or null when it is empty or not a number. */
export function fieldNumber(v: string): number | null {
  if (v.trim() === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

/** Words of a typed command line; any run of white space separates them. */
export function commandWords(line: string): string[] {
  return line
    .trim()
    .split(/\s+/)
    .filter((w) => w !== '');
}

export function scopeText(g: Grant, mayWrite: string): string {
  const s = g.scope;
  switch (s.type) {
    case 'path':
      return s.write ? `${s.root ?? ''}  (${mayWrite})` : (s.root ?? '');
    case 'command':
      return [s.program ?? '', ...(Array.isArray(s.args) ? s.args : [])].join(' ');
    case 'domain':
      return s.host ?? '';
    default:
      return s.name ?? '';
  }
}

/** The Permissions page: its fields stay while the page is open. */
export class AccessStore extends Store<AccessFields> {
  constructor(private readonly deps: AccessDeps) {
    super({
      grants: [],
      servers: [],
      schedules: [],
      grantKind: 'path',
      grantValue: '',
      grantMinutes: '60',
      grantWrite: false,
      serverName: '',
      serverCommand: '',
      schedPrompt: '',
      schedFolder: '',
      schedEvery: '360',
      modeError: '',
      trustError: '',
    });
  }

  reloadGrants = async () => {
    const { list, error } = await loadList(this.deps.ask, 'grants', isGrant);
    this.set({ grants: list });
    return error;
  };

  reloadServers = async () => {
    const { list, error } = await loadList(this.deps.ask, 'mcp.list', isToolServer);
    this.set({ servers: list });
    return error;
  };

  reloadSchedules = async () => {
    const { list, error } = await loadList(this.deps.ask, 'schedules', isSchedule);
    this.set({ schedules: list });
    return error;
  };

  revokeGrant = (id: string) => this.deps.ask('grant.revoke', { id });
  removeServer = (name: string) => this.deps.ask('mcp.remove', { name });
  removeSchedule = (id: string) => this.deps.ask('schedule.remove', { id });

  async load(note: (error: string) => void): Promise<void> {
    note(await this.reloadGrants());
    note(await this.reloadServers());
    note(await this.reloadSchedules());
  }

  async setMode(mode: string): Promise<void> {
    const session = this.deps.session();
    if (!session) return;
    this.set({ modeError: '' });
    const r = await this.deps.ask('session.mode', { session, mode });
    if (r.ok) await this.deps.reloadAll();
    else this.set({ modeError: r.error });
  }

  addGrant(): Promise<void> {
    const f = this.state;
    return this.deps.runForm('grant', async () => {
      const params: ParamsOf<'grant.add'> = { kind: f.grantKind, value: f.grantValue, minutes: fieldNumber(f.grantMinutes) };
      if (f.grantKind === 'path') params.write = f.grantWrite;
      const r = await this.deps.ask('grant.add', params);
      if (!r.ok) return r.error;
      this.set({ grantValue: '' });
      await this.reloadGrants();
    });
  }

  addServer(): Promise<void> {
    const f = this.state;
    return this.deps.runForm('server', async () => {
      const r = await this.deps.ask('mcp.add', { name: f.serverName, command: commandWords(f.serverCommand) });
      if (!r.ok) return namedByLabel(r.error, { name: 'serverName', command: 'serverCommand' }, this.deps.t);
      this.set({ serverName: '', serverCommand: '' });
      await this.reloadServers();
    });
  }

  /** A class change always reloads the list; its own failure shows once the reload is done. */
  async trust(server: string, tool: string, risk: string): Promise<void> {
    this.set({ trustError: '' });
    const r = await this.deps.ask('mcp.trust', { server, tool, risk });
    await this.reloadServers();
    if (!r.ok) this.set({ trustError: r.error });
  }

  addSchedule(): Promise<void> {
    const f = this.state;
    return this.deps.runForm('schedule', async () => {
      const every = fieldNumber(f.schedEvery);
      const r = await this.deps.ask('schedule.add', { prompt: f.schedPrompt, workspace: f.schedFolder, every_minutes: every });
      if (!r.ok) return r.error;
      this.set({ schedPrompt: '' });
      await this.reloadSchedules();
    });
  }
}
