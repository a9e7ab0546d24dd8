import { isObject, type VoiceStatus } from '../transport/types';
import type { Ask } from './calls';
import { Store } from './store';

export type DictationState = 'idle' | 'starting' | 'recording' | 'transcribing';
export type Feedback = '' | 'dictateDenied' | 'dictateNothing';

const AUTO_STOP_MS = 120_000;

export interface DictationDeps {
  ask: Ask;
  session: () => string | null;
  voice: () => VoiceStatus | null;
  remote: () => boolean;
  setMessage: (update: (old: string) => string) => void;
  /** The transcription call starts: the chat's error line is emptied. */
  begin: () => void;
  /** The transcription's own error text, shown in the chat. */
  setError: (text: string) => void;
}

/** Microphone to text through the core; one recording at a time, tied to the session it began in. */
export class Dictation {
  readonly view = new Store<{ phase: DictationState; feedback: Feedback }>({ phase: 'idle', feedback: '' });
  private token = 0;
  private stream: MediaStream | null = null;
  private recorder: MediaRecorder | null = null;
  private chunks: Blob[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: DictationDeps) {}

  get state(): DictationState {
    return this.view.state.phase;
  }

  get feedback(): Feedback {
    return this.view.state.feedback;
  }

  get available(): boolean {
    const voice = this.deps.voice();
    return (
      !this.deps.remote() &&
      voice?.enabled === true &&
      voice.stt?.ready === true &&
      typeof navigator !== 'undefined' &&
      typeof navigator.mediaDevices?.getUserMedia === 'function' &&
      typeof MediaRecorder !== 'undefined'
    );
  }

  private put(phase: DictationState, feedback?: Feedback): void {
    this.view.set(feedback === undefined ? { phase } : { phase, feedback });
  }

  private release(stream: MediaStream | null): void {
    stream?.getTracks().forEach((t) => t.stop());
  }

  async toggle(): Promise<void> {
    if (this.state === 'starting' || this.state === 'transcribing') return;
    if (this.state === 'recording') {
      this.recorder?.stop();
      return;
    }
    const session = this.deps.session();
    const token = ++this.token;
    this.put('starting', '');
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    } catch {
      if (this.token === token) this.put('idle', 'dictateDenied');
      return;
    }
    if (this.token !== token || !this.available) {
      this.release(stream);
      return;
    }
    let recorder: MediaRecorder;
    try {
      recorder = new MediaRecorder(stream);
    } catch {
      this.release(stream);
      this.cancel();
      this.put('idle', 'dictateDenied');
      return;
    }
    this.stream = stream;
    this.recorder = recorder;
    this.chunks = [];
    recorder.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) this.chunks.push(e.data);
    };
    recorder.onerror = () => {
      this.cancel();
      this.put('idle', 'dictateDenied');
    };
    recorder.onstop = () => void this.finish(session, recorder);
    recorder.start();
    this.put('recording');
    this.timer = setTimeout(() => {
      if (recorder.state === 'recording') recorder.stop();
    }, AUTO_STOP_MS);
  }

  private async finish(session: string | null, recorder: MediaRecorder): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.release(this.stream);
    this.stream = null;
    this.recorder = null;
    if (this.deps.session() !== session || !session) {
      this.put('idle');
      return;
    }
    this.put('transcribing');
    const mime = recorder.mimeType || 'audio/webm';
    const blob = new Blob(this.chunks, { type: mime });
    this.chunks = [];
    let audio: string;
    try {
      audio = await readBase64(blob);
    } catch {
      this.put('idle', 'dictateDenied');
      return;
    }
    this.deps.begin();
    const r = await this.deps.ask('voice.transcribe', { session, audio, mime: blob.type || 'audio/webm' });
    if (this.deps.session() !== session) {
      this.put('idle');
      return;
    }
    if (!r.ok) this.deps.setError(r.error);
    const reply = r.ok ? r.value : null;
    if (isObject(reply) && typeof reply.text === 'string') {
      const heard = reply.text.trim();
      if (heard === '') {
        this.put('idle', 'dictateNothing');
        return;
      }
      this.deps.setMessage((old) => (old.trim() === '' ? heard : `${old.replace(/\s+$/, '')} ${heard}`));
      this.put('idle', '');
      document.getElementById('message')?.focus();
      return;
    }
    this.put('idle');
  }

  cancel(): void {
    const recorder = this.recorder;
    if (recorder) {
      recorder.ondataavailable = null;
      recorder.onerror = null;
      recorder.onstop = null;
      if (recorder.state !== 'inactive') recorder.stop();
    }
    this.release(this.stream);
    this.stream = null;
    this.recorder = null;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.token += 1;
    this.put('idle');
  }

  /** The user has read the last feedback. */
  dismiss(): void {
    this.view.set({ feedback: '' });
  }

  /** The session changed: drop any recording and the last feedback. */
  sessionChanged(): void {
    this.view.set({ feedback: '' });
    if (this.state !== 'idle') this.cancel();
  }
}

function readBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      const comma = url.indexOf(',');
      if (comma < 0) reject(new Error('unreadable recording'));
      else resolve(url.slice(comma + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('unreadable recording'));
    reader.readAsDataURL(blob);
  });
}
