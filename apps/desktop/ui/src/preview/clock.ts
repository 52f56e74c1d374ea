// The preview's clock: the slide's audio drives it while there is audio, animation frames
// otherwise (and after audio that ends before the slide does), with play, pause and seek.

// Minutes, ":", seconds padded to two digits and one decimal; tenths rounded halves up first.
export function formatClock(ms: number): string {
  const tenths = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 100 + 0.5) : 0;
  const minutes = Math.floor(tenths / 600);
  const rest = tenths - minutes * 600;
  return `${minutes}:${String(Math.floor(rest / 10)).padStart(2, "0")}.${rest % 10}`;
}

// What the clock needs of the audio element.
export interface Media {
  currentTime: number;
  readonly duration: number;
  play(): Promise<void> | void;
  pause(): void;
  addEventListener(type: "timeupdate" | "ended", listener: () => void): void;
  removeEventListener(type: "timeupdate" | "ended", listener: () => void): void;
}

export interface FrameSource {
  request(callback: (now: number) => void): number;
  cancel(handle: number): void;
}

export const windowFrames = (): FrameSource => ({
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
});

export interface ClockState {
  clock: number;
  playing: boolean;
  endedEarly: boolean;
  pendingSeek: number | null;
}

// An audio time update further than this from a pending seek's target is a stale one.
export const SEEK_TOLERANCE_MS = 40;

export class PreviewClock {
  private state: ClockState = { clock: 0, playing: false, endedEarly: false, pendingSeek: null };
  private frame: number | null = null;
  private origin: { at: number | null; from: number } = { at: null, from: 0 };
  private disposed = false;
  private readonly onTime = () => this.timeUpdate();
  private readonly onEnded = () => this.ended();

  constructor(
    private readonly durationMs: number,
    private readonly audio: Media | null,
    private readonly frames: FrameSource,
    private readonly onChange: (state: ClockState) => void,
  ) {
    audio?.addEventListener("timeupdate", this.onTime);
    audio?.addEventListener("ended", this.onEnded);
  }

  get current(): ClockState {
    return { ...this.state };
  }

  get audioMode(): boolean {
    return this.audio !== null && !this.state.endedEarly;
  }

  play(): void {
    const s = this.state;
    s.pendingSeek = null;
    if (s.clock >= this.durationMs) {
      s.clock = 0;
      if (this.audio) this.audio.currentTime = 0;
    }
    s.endedEarly = false;
    // Audio that already ended before this point would start again from its beginning.
    const audioMs = this.audioDurationMs();
    if (this.audio && audioMs !== null && s.clock >= audioMs) s.endedEarly = true;
    s.playing = true;
    this.drive();
  }

  pause(): void {
    this.state.playing = false;
    this.drive();
  }

  toggle(): void {
    if (this.state.playing) this.pause();
    else this.play();
  }

  seek(t: number): void {
    const s = this.state;
    s.playing = false;
    s.endedEarly = false;
    const target = Math.min(this.durationMs, Math.max(0, Number.isFinite(t) ? t : 0));
    s.pendingSeek = target;
    s.clock = target;
    if (this.audio) {
      const audioMs = this.audioDurationMs();
      this.audio.currentTime = (audioMs === null ? target : Math.min(target, audioMs)) / 1000;
    }
    this.drive();
  }

  dispose(): void {
    this.disposed = true;
    this.stopFrames();
    this.audio?.removeEventListener("timeupdate", this.onTime);
    this.audio?.removeEventListener("ended", this.onEnded);
    this.audio?.pause();
  }

  // The audio's length once known (NaN before its metadata); a silent slide's audio holds no
  // samples and has length 0, so the frames carry the whole slide.
  private audioDurationMs(): number | null {
    const d = this.audio ? this.audio.duration : NaN;
    return Number.isFinite(d) && d >= 0 ? d * 1000 : null;
  }

  private notify(): void {
    if (!this.disposed) this.onChange(this.current);
  }

  // Starts or stops the audio and the frame loop to match the state, then reports it.
  private drive(): void {
    this.stopFrames();
    if (this.disposed) return;
    if (this.audio) {
      if (this.state.playing && this.audioMode) this.startAudio();
      else this.audio.pause();
    }
    if (this.state.playing && !this.audioMode) this.startFrames();
    this.notify();
  }

  private startAudio(): void {
    const refused = () => {
      if (!this.state.playing || !this.audioMode) return;
      this.state.playing = false;
      this.notify();
    };
    try {
      const played = this.audio!.play();
      if (played && typeof played.catch === "function") played.catch(refused);
    } catch {
      refused();
    }
  }

  private timeUpdate(): void {
    if (!this.audioMode || this.disposed) return;
    const s = this.state;
    const t = this.audio!.currentTime * 1000;
    if (s.pendingSeek !== null) {
      if (Math.abs(t - s.pendingSeek) > SEEK_TOLERANCE_MS) return;
      s.pendingSeek = null;
    }
    s.clock = Math.min(t, this.durationMs);
    this.notify();
  }

  private ended(): void {
    if (!this.audioMode || this.disposed) return;
    const s = this.state;
    if (s.clock < this.durationMs) {
      s.endedEarly = true;
    } else {
      s.playing = false;
    }
    this.drive();
  }

  private startFrames(): void {
    this.origin = { at: null, from: this.state.clock };
    const step = (now: number) => {
      this.frame = null;
      if (this.disposed || !this.state.playing || this.audioMode) return;
      if (this.origin.at === null) this.origin.at = now;
      const t = this.origin.from + Math.max(0, now - this.origin.at);
      if (t >= this.durationMs) {
        this.state.clock = this.durationMs;
        this.state.playing = false;
        this.notify();
        return;
      }
      this.state.clock = t;
      this.notify();
      this.frame = this.frames.request(step);
    };
    this.frame = this.frames.request(step);
  }

  private stopFrames(): void {
    if (this.frame !== null) this.frames.cancel(this.frame);
    this.frame = null;
  }
}
