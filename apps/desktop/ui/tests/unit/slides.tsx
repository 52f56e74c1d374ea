// Slide and snapshot builders and a mounted card for the cards and editor tests.
import { render } from "@testing-library/preact";
import { Card } from "../../src/cards/Card";
import { StoreContext } from "../../src/hooks";
import { createStore, type Store } from "../../src/store";
import type { IrSnapshot, ProjectView, SlideView } from "../../src/types";
import { memoryStorage, scriptedTransport } from "./support";

type Handlers = Record<string, (a: Record<string, unknown>) => unknown>;

export function slideView(n: number, over: Partial<SlideView> = {}): SlideView {
  return {
    slide: n, title: `Slide ${n}`, body: `Body ${n}`, has_section: true, section_hash: `h${n}`, spoken_text: `Body ${n}`,
    lang: "en", needs_translation: false, elements: [],
    motion: { override: null, effective: null, highlight: null, source: "auto", can_focus: false },
    transition: { effect: "fade_cross", duration_ms: 700 }, transition_explicit: false, actions: [], diagnostics: [],
    ...over,
  };
}

export function snapshotOf(slides: SlideView[], over: Partial<IrSnapshot> = {}): IrSnapshot {
  return {
    project_id: "p", project_name: "Deck", story_md: "", storyboard_yaml: "", diagnostics: [], notices: [], slides,
    active_lang: "en", languages: [], languages_rev: 1, ...over,
  };
}

export const projectView: ProjectView = {
  project_id: "p", project_path: "/w/p.tavpro", name: "Deck", state: "done", subtitles: true, template_default: "data_focus_v1",
};

// A store on an open project "p" holding the snapshot.
export function storeWith(snapshot: IrSnapshot, handlers: Handlers = {}, real = true) {
  const transport = scriptedTransport(handlers);
  const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: memoryStorage(), languages: ["en-US"] });
  store.set(real ? { projectId: "p", projectInfo: projectView, snapshot } : { snapshot });
  return { store, transport };
}

export function mountCard(store: Store, slide: number, toasts: string[] = []) {
  const view = () => store.get().snapshot!.slides.find((s) => s.slide === slide)!;
  const Host = () => <Card view={store.s.snapshot.value!.slides.find((s) => s.slide === slide)!} onToast={(t) => toasts.push(t)} />;
  const out = render(
    <StoreContext.Provider value={store}>
      <Host />
    </StoreContext.Provider>,
  );
  return { ...out, view, toasts };
}

// The answer of a successful ir_update_story: the sent text becomes the body under a new hash.
export function storyAnswer(store: Store, args: Record<string, unknown>, warnings: unknown[] = []) {
  const snap = store.get().snapshot!;
  const slides = snap.slides.map((s) =>
    s.slide === args.slide ? { ...s, body: String(args.text), section_hash: `${s.section_hash}+` } : s,
  );
  return { new_hash: "n", warnings, ir: { ...snap, slides, languages_rev: snap.languages_rev + 1 } };
}

// A core holding the bodies and section hashes: ir_update_story checks the base hash,
// ir_get answers the held snapshot; `hold` delays the answers until released.
export function fakeCore(initial: IrSnapshot) {
  let snap = initial;
  let rev = initial.languages_rev;
  let serial = 0;
  const saved: string[] = [];
  let gate: Promise<void> | null = null;
  const fresh = () => ({ ...snap, languages_rev: ++rev });
  const handlers: Handlers = {
    ir_get: () => fresh(),
    project_audio_state: () => [],
    ir_update_story: async (a) => {
      const pending = gate;
      const slide = snap.slides.find((s) => s.slide === a.slide);
      if (!slide) throw { code: "E402", message_key: "error.ir.slide_not_found", detail: `slide=${a.slide}` };
      if (a.base_hash !== undefined && a.base_hash !== slide.section_hash) {
        if (pending) await pending;
        throw { code: "E702", message_key: "error.ir.conflict", detail: `slide=${a.slide} current_hash=${slide.section_hash}` };
      }
      const text = String(a.text);
      snap = { ...snap, slides: snap.slides.map((s) => (s === slide ? { ...s, body: text, section_hash: `s${++serial}` } : s)) };
      saved.push(text);
      const answer = { new_hash: `s${serial}`, warnings: [], ir: fresh() };
      if (pending) await pending;
      return answer;
    },
  };
  return {
    handlers,
    saved,
    body: (n: number) => snap.slides.find((s) => s.slide === n)!.body,
    // Another writer changes a body (a second page, say).
    edit(n: number, text: string) {
      snap = { ...snap, slides: snap.slides.map((s) => (s.slide === n ? { ...s, body: text, section_hash: `x${++serial}` } : s)) };
    },
    hold(until: Promise<void> | null) {
      gate = until;
    },
  };
}
