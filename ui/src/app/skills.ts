import type { Lang, TextKey } from '../i18n/texts';
import { fill } from '../i18n/texts';
import type { MethodName, ParamArgs, ReplyOf, Transport } from '../transport/methods';
import { isObject } from '../transport/types';
import { skillNameRefusal } from '../logic/skillName';
import { Store } from './store';

export const DOCUMENT_ACCEPT = '.pdf,.epub,.docx,.html,.htm,.md,.markdown,.txt';
const DOCUMENT_RE = /\.(pdf|epub|docx|htm|html|md|markdown|txt)$/i;
const FINAL = ['ready', 'failed', 'stopped'];

export function isDocument(name: string): boolean {
  return DOCUMENT_RE.test(name);
}

export function lastComponent(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

export function withoutExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

/** A skill name made from a file name: "My Report (final).PDF" gives my-report-final. */
export function slug(fileName: string): string {
  return withoutExtension(fileName)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40)
    .replace(/-+$/, '');
}

/** An export file name that no file system refuses. */
export function exportFileName(skill: string): string {
  // eslint-disable-next-line no-control-regex
  return `${skill.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_')}.md`;
}

export type Translate = (key: TextKey) => string;

/** The core's refusal of a name that a skill has already. */
const DUPLICATE_NAME = 'A skill with that name already exists';

/** Three texts of the core are shown in the page's own words. */
export function mapError(text: string, t: Translate): string {
  if (text === DUPLICATE_NAME) return t('skillsDuplicateName');
  if (text === 'Spending limit reached') return t('skillsLimitReached');
  const m = /^Could not read chapter (\d+)$/.exec(text);
  if (m) return fill(t('skillsReadChapterFailed'), { chapter: m[1] });
  return text;
}

export function failureText(e: unknown, t: Translate): string {
  if (typeof e === 'string' && e !== '') return e;
  if (isObject(e) || e instanceof Error) {
    const message = (e as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return t('skillsError');
}

export interface Estimate {
  chapters: number;
  calls: number;
  cost: number | null;
  currency: string;
  limit: number | null;
}

const count = (v: unknown) => typeof v === 'number' && Number.isInteger(v) && v >= 0;
const amountOrNull = (v: unknown) => v === null || (typeof v === 'number' && Number.isFinite(v) && v >= 0);

export function validEstimate(v: unknown): Estimate | null {
  if (!isObject(v)) return null;
  if (!amountOrNull(v.cost) || !count(v.calls) || !count(v.chapters) || typeof v.currency !== 'string' || v.currency === '' || !amountOrNull(v.limit))
    return null;
  return v as unknown as Estimate;
}

export function money(amount: unknown, currency: string, lang: Lang, t: Translate): string {
  if (typeof amount !== 'number' || !Number.isFinite(amount)) return t('skillsUnknown');
  try {
    return new Intl.NumberFormat(lang, { style: 'currency', currency, maximumFractionDigits: 6 }).format(amount);
  } catch {
    return `${new Intl.NumberFormat(lang).format(amount)} ${currency}`;
  }
}

export function mediumDate(v: unknown, lang: Lang, t: Translate): string {
  const d = typeof v === 'number' || typeof v === 'string' ? new Date(v) : null;
  if (!d || Number.isNaN(d.getTime())) return t('skillsUnknown');
  return new Intl.DateTimeFormat(lang, { dateStyle: 'medium' }).format(d);
}

export interface SkillSummary {
  name: string;
  description?: string;
  source?: string;
  created_at?: unknown;
  chapters?: number;
  mode?: string;
  active?: boolean;
}

export interface JobState {
  state: string;
  chapter?: number;
  chapters?: number;
  cost?: number;
  error?: string | null;
}

export interface Details {
  index: string;
  chapters: { title: string; file: string }[];
}

export type PageMode = 'list' | 'form' | 'estimate' | 'job';

export interface SkillsState {
  skills: SkillSummary[];
  loaded: boolean;
  loadError: string;
  mode: PageMode;
  path: string;
  shown: string;
  invalid: boolean;
  name: string;
  skillMode: 'study' | 'reference';
  kind: 'technical' | 'prose';
  focus: string;
  working: boolean;
  formError: string;
  estimate: Estimate | null;
  jobId: string | null;
  job: JobState | null;
  stopping: boolean;
  jobError: string;
  acting: string[];
  removed: string;
  actionError: string;
  detailsName: string | null;
  details: Details | null;
  detailsError: string;
  chapterFile: string | null;
  chapterText: string | null;
  chapterError: string;
  exportName: string;
  exporting: boolean;
  exportResult: '' | 'success' | 'error';
  exportError: string;
}

/** What an open skill's details, chapter and export leave behind once closed. */
const NO_DETAILS: Pick<
  SkillsState,
  'detailsName' | 'details' | 'detailsError' | 'chapterFile' | 'chapterText' | 'chapterError' | 'exportResult' | 'exportError' | 'exporting'
> = {
  detailsName: null,
  details: null,
  detailsError: '',
  chapterFile: null,
  chapterText: null,
  chapterError: '',
  exportResult: '',
  exportError: '',
  exporting: false,
};

/** The Skills page's own state: it calls the transport directly and guards each reply by a counter. */
export class SkillsModel extends Store<SkillsState> {
  private static readonly INITIAL: SkillsState = {
    skills: [],
    loaded: false,
    loadError: '',
    mode: 'list',
    path: '',
    shown: '',
    invalid: false,
    name: '',
    skillMode: 'study',
    kind: 'technical',
    focus: '',
    working: false,
    formError: '',
    estimate: null,
    jobId: null,
    job: null,
    stopping: false,
    jobError: '',
    acting: [],
    removed: '',
    actionError: '',
    ...NO_DETAILS,
    exportName: '',
  };
  mounted = false;
  private loadCounter = 0;
  private generation = 0;
  private polling = false;
  private detailsCounter = 0;
  private chapterCounter = 0;
  private exportCounter = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private off: (() => void) | null = null;

  constructor(
    private readonly transport: Transport | null,
    private readonly t: Translate,
  ) {
    super(SkillsModel.INITIAL);
  }

  get available(): boolean {
    return Boolean(this.transport?.documentSkills);
  }

  private fail(e: unknown): string {
    return failureText(e, this.t);
  }

  private call<M extends MethodName>(method: M, ...params: ParamArgs<M>): Promise<ReplyOf<M>> {
    if (!this.transport) return Promise.reject(new Error(''));
    return this.transport.call(method, ...params);
  }

  get jobActive(): boolean {
    const s = this.state;
    return s.jobId !== null && (s.job === null || !FINAL.includes(s.job.state));
  }

  get jobFinal(): boolean {
    return this.state.job !== null && FINAL.includes(this.state.job.state);
  }

  mount(): void {
    this.mounted = true;
    if (!this.available || !this.transport) return;
    void this.load();
    this.transport
      .on('skill', () => void this.poll())
      .then(
        (off) => {
          if (this.mounted) this.off = off;
          else off();
        },
        () => undefined,
      );
    this.timer = setInterval(() => {
      if (this.jobActive) void this.poll();
    }, 450);
  }

  unmount(): void {
    this.mounted = false;
    this.off?.();
    this.off = null;
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  async load(): Promise<void> {
    if (!this.available) return;
    const counter = ++this.loadCounter;
    this.set({ loadError: '' });
    try {
      const reply = await this.call('skills');
      if (!this.mounted || counter !== this.loadCounter) return;
      const skills = Array.isArray(reply) ? reply.filter((x: unknown): x is SkillSummary => isObject(x) && typeof x.name === 'string') : [];
      this.set({ skills, loaded: true });
    } catch (e) {
      if (this.mounted && counter === this.loadCounter) this.set({ loadError: this.fail(e) });
    }
  }

  openForm(): void {
    if (!this.available || this.jobActive || this.state.working) return;
    this.closeDetails();
    this.set({
      mode: 'form',
      path: '',
      shown: '',
      name: '',
      focus: '',
      skillMode: 'study',
      kind: 'technical',
      estimate: null,
      jobId: null,
      job: null,
      invalid: false,
      formError: '',
      removed: '',
      actionError: '',
    });
  }

  cancelForm(): void {
    this.set({ mode: 'list', formError: '' });
  }

  async pickNative(): Promise<void> {
    if (!this.transport?.pickFile) return;
    try {
      const path = await this.transport.pickFile();
      if (!path) return;
      const ok = isDocument(path);
      const shown = ok ? lastComponent(path) : '';
      const patch: Partial<SkillsState> = { invalid: !ok, path: ok ? path : '', shown };
      if (shown && this.state.name.trim() === '') patch.name = slug(shown);
      this.set(patch);
    } catch (e) {
      this.set({ formError: this.fail(e) });
    }
  }

  pickInPage(input: HTMLInputElement): void {
    const file = input.files?.[0];
    const ok = file ? isDocument(file.name) : false;
    const shown = file && ok ? file.name : '';
    if (file && !ok) input.value = '';
    const patch: Partial<SkillsState> = { invalid: Boolean(file) && !ok, path: shown, shown };
    if (shown && this.state.name.trim() === '') patch.name = withoutExtension(shown);
    this.set(patch);
  }

  async estimate(): Promise<void> {
    const s = this.state;
    if (!this.available || s.working || this.jobActive || s.path === '' || s.name.trim() === '') return;
    // A name the core would refuse at the start is refused before the estimate, in its words.
    const name = s.name.trim();
    const refusal = skillNameRefusal(name) ?? (s.skills.some((k) => k.name === name) ? DUPLICATE_NAME : null);
    if (refusal) {
      this.set({ formError: refusal });
      return;
    }
    this.set({ working: true, formError: '' });
    try {
      const e = validEstimate(await this.call('skill.estimate', { path: s.path, kind: s.kind }));
      if (!e) throw new Error(this.t('skillsError'));
      this.set({ estimate: e, mode: 'estimate', jobId: null, job: null, jobError: '' });
    } catch (e) {
      this.set({ formError: this.fail(e) });
    }
    this.set({ working: false });
  }

  back(): void {
    this.set({ mode: 'form', estimate: null, formError: '' });
  }

  async start(): Promise<void> {
    const s = this.state;
    if (!this.available || s.mode !== 'estimate' || !s.estimate || s.working) return;
    this.set({ working: true, formError: '' });
    let started = false;
    try {
      const reply = await this.call('skill.add', { path: s.path, name: s.name.trim(), mode: s.skillMode, kind: s.kind, focus: s.focus.trim() });
      if (!isObject(reply) || typeof reply.job !== 'string') throw new Error(this.t('skillsError'));
      this.set({ jobId: reply.job, mode: 'job', job: null, jobError: '' });
      started = true;
    } catch (e) {
      this.set({ formError: this.fail(e) });
    }
    this.set({ working: false });
    if (started) void this.poll();
  }

  async poll(): Promise<void> {
    const s = this.state;
    if (!this.available || !this.mounted || !s.jobId || this.polling || s.stopping || this.jobFinal) return;
    this.polling = true;
    const job = s.jobId;
    const generation = this.generation;
    const current = () => this.mounted && this.state.jobId === job && this.generation === generation;
    try {
      const reply = await this.call('skill.job', { job });
      if (current() && isObject(reply) && typeof reply.state === 'string') {
        this.set({ job: reply as unknown as JobState, jobError: '' });
        if (reply.state === 'ready') void this.load();
      }
    } catch (e) {
      if (current()) this.set({ jobError: this.fail(e) });
    }
    this.polling = false;
  }

  async stop(): Promise<void> {
    const job = this.state.jobId;
    if (!this.available || !this.jobActive || this.state.stopping || job === null) return;
    this.generation += 1;
    this.set({ stopping: true, jobError: '' });
    try {
      await this.call('skill.stop', { job });
    } catch (e) {
      this.set({ jobError: this.fail(e) });
    }
    this.set({ stopping: false });
    void this.poll();
  }

  closeJob(): void {
    this.set({ mode: 'list', formError: '' });
  }

  async act(name: string, kind: 'switch' | 'remove'): Promise<void> {
    if (!this.available || this.state.acting.includes(name)) return;
    this.set({ acting: [...this.state.acting, name], actionError: '', removed: '' });
    try {
      const skill = this.state.skills.find((x) => x.name === name);
      if (kind === 'remove') await this.call('skill.remove', { name });
      else await this.call('skill.active', { name, active: !skill?.active });
      this.loadCounter += 1;
      if (kind === 'remove') {
        if (this.state.detailsName === name) this.closeDetails();
        this.set({ skills: this.state.skills.filter((x) => x.name !== name), removed: name });
      } else {
        this.set({ skills: this.state.skills.map((x) => (x.name === name ? { ...x, active: !x.active } : x)) });
      }
      void this.load();
    } catch (e) {
      this.set({ actionError: this.fail(e) });
    }
    this.set({ acting: this.state.acting.filter((x) => x !== name) });
  }

  closeDetails(): void {
    this.detailsCounter += 1;
    this.chapterCounter += 1;
    this.exportCounter += 1;
    this.set(NO_DETAILS);
  }

  toggleDetails(name: string): void {
    if (this.state.detailsName === name) this.closeDetails();
    else void this.openDetails(name);
  }

  async openDetails(name: string): Promise<void> {
    this.closeDetails();
    this.set({ detailsName: name, exportName: exportFileName(name) });
    const counter = this.detailsCounter;
    try {
      const reply = await this.call('skill.show', { name });
      if (!this.mounted || counter !== this.detailsCounter) return;
      const chapters =
        isObject(reply) && Array.isArray(reply.chapters)
          ? reply.chapters.filter((c): c is Details['chapters'][number] => isObject(c) && typeof c.file === 'string')
          : [];
      this.set({ details: { index: isObject(reply) && typeof reply.index === 'string' ? reply.index : '', chapters } });
    } catch (e) {
      if (counter === this.detailsCounter) this.set({ detailsError: this.fail(e) });
    }
  }

  async openChapter(file: string): Promise<void> {
    const name = this.state.detailsName;
    if (!this.available || !name) return;
    const counter = ++this.chapterCounter;
    this.set({ chapterFile: file, chapterText: null, chapterError: '' });
    try {
      const reply = await this.call('skill.read', { name, file });
      if (counter !== this.chapterCounter || !this.mounted) return;
      this.set({ chapterText: isObject(reply) && typeof reply.text === 'string' ? reply.text : '' });
    } catch (e) {
      if (counter === this.chapterCounter) this.set({ chapterError: this.fail(e) });
    }
  }

  async exportSkill(): Promise<void> {
    const s = this.state;
    const name = s.detailsName;
    const save = this.transport?.pickSaveFile;
    if (!this.available || !name || s.exporting || (!save && s.exportName.trim() === '')) return;
    const counter = ++this.exportCounter;
    this.set({ exporting: true, exportResult: '', exportError: '' });
    try {
      let path: string | null = s.exportName.trim();
      if (save) path = await save(`${name}.skill.zip`);
      if (counter !== this.exportCounter) return;
      if (!path) {
        this.set({ exporting: false });
        return;
      }
      await this.call('skill.export', { name, path });
      if (counter === this.exportCounter) this.set({ exportResult: 'success' });
    } catch (e) {
      if (counter === this.exportCounter) this.set({ exportResult: 'error', exportError: this.fail(e) });
    }
    if (counter === this.exportCounter) this.set({ exporting: false });
  }
}
