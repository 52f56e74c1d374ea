import { describe, expect, it } from "vitest";
import { formatClock, PreviewClock, type ClockState, type FrameSource, type Media } from "../../src/preview/clock";

class FakeMedia implements Media {
  currentTime = 0;
  duration = NaN;
  paused = true;
  plays = 0;
  refuse = false;
  private listeners = new Map<string, Set<() => void>>();
  play() {
    this.plays++;
    if (this.refuse) return Promise.reject(new Error("NotAllowedError"));
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  addEventListener(type: string, l: () => void) {
    const set = this.listeners.get(type) ?? new Set();
    set.add(l);
    this.listeners.set(type, set);
  }
  removeEventListener(type: string, l: () => void) {
    this.listeners.get(type)?.delete(l);
  }
  fire(type: string) {
    for (const l of [...(this.listeners.get(type) ?? [])]) l();
  }
  at(seconds: number) {
    this.currentTime = seconds;
    this.fire("timeupdate");
  }
  end() {
    this.paused = true;
    this.fire("ended");
  }
}

class FakeFrames implements FrameSource {
  private queue = new Map<number, (now: number) => void>();
  private next = 1;
  request(cb: (now: number) => void) {
    this.queue.set(this.next, cb);
    return this.next++;
  }
  cancel(handle: number) {
    this.queue.delete(handle);
  }
  get pending() {
    return this.queue.size;
  }
  run(now: number) {
    const cbs = [...this.queue.values()];
    this.queue.clear();
    for (const cb of cbs) cb(now);
  }
}

function setup(durationMs: number, audioSeconds: number | null) {
  const media = audioSeconds === null ? null : Object.assign(new FakeMedia(), { duration: audioSeconds });
  const frames = new FakeFrames();
  const seen: ClockState[] = [];
  const clock = new PreviewClock(durationMs, media, frames, (s) => seen.push(s));
  return { media, frames, clock, seen, now: () => clock.current };
}

describe("clock text", () => {
  it.each([
    [59960, "1:00.0"],
    [5250, "0:05.3"],
    [0, "0:00.0"],
    [600000, "10:00.0"],
    [5240, "0:05.2"],
    [61049, "1:01.0"],
    [NaN, "0:00.0"],
  ])("%s ms reads %s", (ms, text) => expect(formatClock(ms)).toBe(text));
});

describe("audio mode", () => {
  it("follows the audio's time updates, capped at the slide's duration", () => {
    const { media, clock, now } = setup(3000, 5);
    clock.play();
    expect(media!.plays).toBe(1);
    media!.at(1.2);
    expect(now().clock).toBe(1200);
    media!.at(4);
    expect(now()).toMatchObject({ clock: 3000, playing: true });
  });

  it("after a seek ignores updates more than 40 ms from the target; one within 40 ms ends the seek", () => {
    const { media, clock, now } = setup(3000, 5);
    clock.play();
    media!.at(0.5);
    clock.seek(2000);
    expect(now()).toMatchObject({ clock: 2000, playing: false, pendingSeek: 2000 });
    expect(media!.paused).toBe(true);
    expect(media!.currentTime).toBe(2);
    media!.at(0.52);
    expect(now()).toMatchObject({ clock: 2000, pendingSeek: 2000 });
    media!.at(2.03125);
    expect(now()).toMatchObject({ clock: 2031.25, pendingSeek: null });
    media!.at(1);
    expect(now().clock).toBe(1000);
  });

  it("audio ending before the timeline's end continues in frame mode to the end", () => {
    const { media, frames, clock, now } = setup(3000, 2);
    clock.play();
    media!.at(2);
    media!.end();
    expect(now()).toMatchObject({ clock: 2000, playing: true, endedEarly: true });
    frames.run(100);
    frames.run(600);
    expect(now().clock).toBe(2500);
    media!.at(0); // the ended audio no longer drives the clock
    expect(now().clock).toBe(2500);
    frames.run(1200);
    expect(now()).toMatchObject({ clock: 3000, playing: false });
    expect(frames.pending).toBe(0);
  });

  it("audio ending at or after the timeline's end stops playing", () => {
    const { media, frames, clock, now } = setup(3000, 3.2);
    clock.play();
    media!.at(3.1);
    media!.end();
    expect(now()).toMatchObject({ clock: 3000, playing: false, endedEarly: false });
    expect(frames.pending).toBe(0);
  });

  it("play after pausing past the audio's end stays in frame mode instead of restarting the audio", () => {
    const { media, frames, clock, now } = setup(3000, 2);
    clock.play();
    media!.at(2);
    media!.end();
    frames.run(0);
    frames.run(300);
    clock.pause();
    clock.play();
    expect(media!.plays).toBe(1);
    frames.run(1000);
    frames.run(1100);
    expect(now()).toMatchObject({ clock: 2400, playing: true, endedEarly: true });
  });

  it("a refused play clears the playing flag", async () => {
    const { media, clock, now } = setup(3000, 5);
    media!.refuse = true;
    clock.play();
    expect(now().playing).toBe(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(now().playing).toBe(false);
  });
});

describe("audio without samples (a silent slide)", () => {
  it("plays in frame mode, again after a seek or from the end", () => {
    const { media, frames, clock, now } = setup(1200, 0);
    for (const start of [() => clock.play(), () => clock.seek(600), () => clock.seek(1200)]) {
      start();
      clock.play();
      const from = now().clock;
      frames.run(1000);
      frames.run(1300);
      expect(now()).toMatchObject({ playing: true, endedEarly: true });
      expect(now().clock).toBe(from + 300);
      expect(media!.currentTime).toBe(0);
      frames.run(3000);
      expect(now()).toMatchObject({ playing: false, clock: 1200 });
    }
  });
});

describe("seek and play", () => {
  it.each([
    { name: "clamped below", t: -50, audio: 5, clock: 0, position: 0 },
    { name: "clamped above", t: 99999, audio: 5, clock: 3000, position: 3 },
    { name: "past the audio's end", t: 2500, audio: 2, clock: 2500, position: 2 },
    { name: "unknown audio length", t: 2500, audio: NaN, clock: 2500, position: 2.5 },
    { name: "endless audio", t: 2500, audio: Infinity, clock: 2500, position: 2.5 },
    { name: "zero audio length (a silent slide)", t: 2500, audio: 0, clock: 2500, position: 0 },
  ])("seek $name", ({ t, audio, clock: want, position }) => {
    const { media, clock, now } = setup(3000, audio);
    clock.play();
    clock.seek(t);
    expect(now()).toMatchObject({ clock: want, playing: false, endedEarly: false, pendingSeek: want });
    expect(media!.currentTime).toBeCloseTo(position, 6);
  });

  it("play at the end starts again from 0, with and without audio", () => {
    const audio = setup(3000, 5);
    audio.clock.seek(3000);
    audio.clock.play();
    expect(audio.now()).toMatchObject({ clock: 0, playing: true, pendingSeek: null });
    expect(audio.media!.currentTime).toBe(0);

    const silent = setup(3000, null);
    silent.clock.seek(3000);
    silent.clock.play();
    expect(silent.now()).toMatchObject({ clock: 0, playing: true });
    silent.frames.run(50);
    silent.frames.run(450);
    expect(silent.now().clock).toBe(400);
  });

  it("frame mode counts from the clock's value when playing began, and pause stops it", () => {
    const { frames, clock, now } = setup(3000, null);
    clock.play();
    frames.run(1000);
    frames.run(1500);
    expect(now().clock).toBe(500);
    clock.pause();
    expect(frames.pending).toBe(0);
    clock.toggle();
    frames.run(9000);
    frames.run(9250);
    expect(now()).toMatchObject({ clock: 750, playing: true });
    frames.run(20000);
    expect(now()).toMatchObject({ clock: 3000, playing: false });
  });

  it("dispose stops the frames and the audio and reports nothing more", () => {
    const { media, frames, clock, seen } = setup(3000, 5);
    clock.play();
    clock.dispose();
    const count = seen.length;
    media!.at(1);
    frames.run(10);
    expect(seen.length).toBe(count);
    expect(media!.paused).toBe(true);
  });
});
