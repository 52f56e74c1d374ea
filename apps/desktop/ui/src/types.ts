// Records the page reads from the core, with the fields the screens use.

export type PackState = "ready" | "partial" | "missing";

export interface ModelStatusView {
  id: string;
  purpose: string;
  state: PackState;
  bytes_present: number;
  bytes_total: number;
  // A ready language-model pack whose server cannot start: why ("error.llm.*") and its message.
  problem?: string;
  problem_detail?: string | null;
  // The pack's folder, where its files go, and its files in manifest order.
  dir?: string;
  files?: PackFileView[];
  // A download's answer: what it found in the pack folder and moved aside.
  set_aside?: SetAsideView[];
}

// A file or folder a download found in a pack folder that was not the pack's own, kept there
// under its new name.
export interface SetAsideView {
  pack: string;
  name: string;
  aside: string;
  folder: boolean;
}

export interface PackFileView {
  name: string;
  bytes: number;
  // Where to get it, in the order the download tries them.
  urls: string[];
  // "rejected": missing, with a copy that did not match kept aside as NAME.rejected.
  state: "ready" | "present" | "partial" | "missing" | "rejected";
}

export interface ModelProgress {
  id: string;
  file: string;
  phase: string;
  done: number;
  total: number;
  file_done: number;
  file_total: number;
  bytes_per_sec: number;
  eta_secs: number | null;
  state: string;
  // A failure's file found in the folder that did not match: its size and the name it was
  // moved aside as (file_total is the size expected).
  rejected_bytes?: number;
  rejected_as?: string;
  // A failure's error record; a final event's files and folders moved aside.
  error?: { code: string; message_key: string; detail?: string };
  set_aside?: SetAsideView[];
}

// The first run as the core keeps it for every page: "idle" before it started, then
// "checking", "downloading", "ready" or "error".
export interface FirstRunView {
  phase: "idle" | "checking" | "downloading" | "ready" | "error";
  run: number;
  revision: number;
  went_on: boolean;
  elapsed_ms: number;
  current: string | null;
  error: { code: string; message_key: string; detail?: string } | null;
  error_pack: string | null;
  models: ModelStatusView[];
  progress: ModelProgress[];
  set_aside: SetAsideView[];
}

export interface ProjectView {
  project_id: string;
  project_path: string;
  name: string;
  state: string;
  subtitles: boolean;
  template_default: string;
}

export interface Problem {
  source: "story" | "storyboard" | string;
  code: string;
  severity: "error" | "warning" | string;
  line: number;
  slide?: number | null;
  message: string;
}

export interface Notice {
  slide?: number | null;
  message_key: string;
  detail: string;
}

export interface RepairView {
  slide: number | null;
  path: string;
  line: number | null;
  message: string;
}

// A box as fractions of the slide: x, y, width, height.
export type BoxTuple = [number, number, number, number];

export interface ElementView {
  id: string;
  kind: "shape" | "pic" | "chart" | "table" | "media";
  bbox?: BoxTuple | null;
  text: string;
  aliases: string[];
}

export interface MotionView {
  override: { kind: string; highlight?: string | null } | null;
  effective: string | null;
  highlight: string | null;
  source: string;
  can_focus: boolean;
}

export interface TransitionView {
  effect: string;
  param?: string;
  duration_ms: number;
}

export interface ActionView {
  type: string;
  target_bbox?: BoxTuple | null;
  trigger_word: string | null;
  occurrence: number;
  duration_ms: number;
  degraded: boolean;
}

export interface SlideView {
  slide: number;
  title: string;
  body: string;
  has_section: boolean;
  section_hash: string;
  spoken_text: string;
  lang: string;
  needs_translation: boolean;
  elements: ElementView[];
  motion: MotionView;
  transition: TransitionView;
  transition_explicit: boolean;
  actions: ActionView[];
  diagnostics: Problem[];
}

export interface TranslationJob {
  state: "queued" | "loading" | "running";
  done: number;
  total: number;
  eta_s?: number;
  failed: number[];
}

export interface LanguageInfo {
  lang: string;
  primary: boolean;
  slides: number;
  untranslated: number;
  job: TranslationJob | null;
}

export interface IrSnapshot {
  project_id: string;
  project_name: string;
  story_md: string;
  storyboard_yaml: string;
  diagnostics: Problem[];
  notices: Notice[];
  slides: SlideView[];
  active_lang: string;
  languages: LanguageInfo[];
  languages_rev: number;
  // By slide number, why its narration was read from the slide text, not written by the
  // language model (kept with the project until the slide is edited or drafted by the model).
  text_drafts?: Record<string, string>;
}

// One camera or highlight action as the renderer page reads it.
export interface RenderAction {
  type: string;
  bbox?: [number, number, number, number];
  scale: number;
  highlight?: string;
  color?: string;
  elementSpid?: number;
  effect?: string;
}

// The template's colours and caption font as the renderer page reads them.
export interface TemplateTokens {
  background: string;
  captionBackground: string;
  captionColor: string;
  captionFont: string;
  highlightColor: string;
}

// A camera action of the preview's list, with its times in the slide.
export interface PreviewAction {
  action_index: number;
  type: string;
  trigger_word: string | null;
  start_ms: number;
  end_ms: number;
}

export interface PreviewNeighbour {
  slide: number;
  timeline: unknown;
  render_actions: RenderAction[];
  // Where the slide image holds the slide, [x, y, w, h] canvas pixels; absent for the whole canvas.
  content_rect?: number[] | null;
}

// The prepared preview of one slide (answer of `ir_preview`), read by the preview player.
// `timeline` is the slide timeline JSON, checked by the player before use.
export interface Preview {
  slide: number;
  lang: string;
  estimated: boolean;
  audio_url?: string | null;
  timeline: unknown;
  render_actions: RenderAction[];
  content_rect?: number[] | null;
  actions: PreviewAction[];
  previous?: PreviewNeighbour | null;
  next?: PreviewNeighbour | null;
  template: TemplateTokens;
}

export interface VoiceCatalog {
  options: { id: string; label: string }[];
  current: string;
  auto: string;
  overrides: Record<string, string>;
}

export interface ExportProgress {
  project_id: string;
  stage: "synthesizing" | "rendering" | "done";
  done: number;
  total: number;
  // The step within the stage, with the time since the export began.
  step?: "voicing" | "capturing" | "encoding" | "joining" | "writing";
  elapsed_ms?: number;
  // The whole export's time left (null until it can be told) and its share done, 0 to 1,
  // never falling, 1 once the video is written.
  remaining_ms?: number | null;
  overall?: number;
}

export interface ExportResult {
  output: string;
  credits: string[];
  // The project's view once the video is written ("done" after a generated project's export).
  project?: ProjectView;
  [count: string]: unknown;
}

// An open project's work under way as the core keeps it (command project_work, event
// "project:work"): its export and its generation, running or ended and not yet shown.
export interface WorkExport {
  run: number;
  running: boolean;
  output: string;
  // The run's last "export:progress".
  progress: ExportProgress | null;
  cancel: "asked" | "written" | null;
  result: ExportResult | null;
  error: { code: string; message_key: string; detail?: string; params?: Record<string, string> } | null;
}

export interface WorkWarning {
  slide: number | null;
  message_key: string;
  detail: string | null;
}

export interface WorkGeneration {
  run: number;
  running: boolean;
  // A first run's import, or the generation that drafts and voices the slides.
  step: "import" | "generate";
  stage: "importing" | "scripting" | "voicing" | "ready" | "failed";
  total: number;
  current: number | null;
  done: number[];
  voiced: number[];
  warnings: WorkWarning[];
  text_drafts: WorkWarning[];
  // What the first run's import answered.
  imported: { pages: number; warnings?: unknown[] } | null;
  summary: { slides?: number; warnings?: WorkWarning[]; text_drafts?: WorkWarning[] } | null;
  error: { code: string; message_key: string; detail?: string } | null;
}

export interface ProjectWorkView {
  // Null when asked by a folder where no project is open.
  project_id: string | null;
  export: WorkExport | null;
  generation: WorkGeneration | null;
  // Told once the project's close is done (with no run): the shell no longer has it open.
  closed?: true;
}

export interface TranslationPlan {
  slides: number;
  chars: number;
  available: boolean;
  reason: string;
  estimate_s: [number, number];
  queued_before: number;
}

export interface TranslationEvent {
  project_id: string;
  lang: string;
  languages: LanguageInfo[];
  languages_rev: number;
  finished?: { translated: number; failed: number[]; cancelled: boolean; error?: string };
}

export interface AboutView {
  version: string;
  voicevox: { name: string; credit: string; terms_url: string }[];
  components: { name: string; license: string; url: string }[];
  licenses_dir: string | null;
}

export interface BackendView {
  supported: boolean;
  preference: "auto" | "gpu" | "cpu";
  devices: { id: string; name: string; discrete: boolean }[];
  benchmark: { device: string; cpu_secs: number; gpu_secs: number } | null;
  session_cpu_only: boolean;
}

export interface UpdateInfo {
  supported: boolean;
  current: string;
  version: string | null;
  notes: string;
}
