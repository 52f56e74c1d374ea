// The core's findings in the UI language: a diagnostic (by its code) and a repair note
// arrive with the binder's fixed Chinese wording; each wording the binder can write is
// matched here to a dictionary key and the parameters it carries. A wording that no row
// knows is shown as it came.
import type { MessageKey, Params, Translator } from "./index";

interface Row {
  key: MessageKey;
  // The binder's wording with named placeholders; zh-CN holds the same text under `key`.
  wording: string;
  // Only notes at a path ending so (a bare "a → b" says nothing without its path).
  path?: string;
  // Placeholders of this row that only ever hold these.
  shapes?: Record<string, string>;
  // A label of its own instead of the code's.
  label?: MessageKey;
}

// Placeholders that only ever hold digits; all others take any text.
const SHAPES: Record<string, string> = {
  slide: "(\\d+)",
  number: "(\\d+)",
  min: "(\\d+)",
  max: "(\\d+)",
  size: "(\\d+)",
  limit: "(\\d+)",
};

const REVEAL_OR_HIDE = { directive: "(reveal|hide)" };

// Diagnostics by code. Parser, body analysis, binding, paste and storyboard check.
export const DIAGNOSTIC_ROWS: Readonly<Record<string, readonly Row[]>> = {
  STORY001: [
    { key: "diag.STORY001.preamble", wording: "第一节之前不允许有内容（注释除外）" },
    { key: "diag.STORY001.frontMatter", wording: "front matter 缺失或非法：{reason}" },
    { key: "diag.STORY001.unclosed", wording: "front matter 未闭合" },
    { key: "diag.STORY001.noSection", wording: "粘贴内容中没有任何页节" },
    { key: "diag.STORY001.tooLarge", wording: "脚本过大：{size} 字节，上限 {limit} 字节（4 MiB）", label: "diag.tooLarge" },
    { key: "diag.STORY001.tooManyDirectives", wording: "脚本指令过多：上限 {limit} 个", label: "diag.tooManyDirectives" },
  ],
  STORY002: [
    { key: "diag.STORY002.zero", wording: "slide 必须 ≥ 1" },
    { key: "diag.STORY002.repeated", wording: "slide {slide} 重复" },
    { key: "diag.STORY002.beyond", wording: "slide {slide} 超出 PPT 页数" },
  ],
  STORY003: [
    { key: "diag.STORY003.unknown", wording: "未知指令 [{directive}]" },
    { key: "diag.STORY003.noValue", wording: "指令 [{directive}] 缺少取值" },
    { key: "diag.STORY003.pause", wording: "[pause: {value}] 不是合法时长" },
    { key: "diag.STORY003.speed", wording: "[speed: {value}] 不是数字" },
    { key: "diag.STORY003.lang", wording: "[lang: {value}] 只能是 zh/ja/en" },
  ],
  STORY004: [
    { key: "diag.STORY004.pause", wording: "[pause: {value}] 超出 0–5000 ms，已钳制" },
    { key: "diag.STORY004.speed", wording: "[speed: {value}] 超出 0.6–1.5，已钳制" },
    { key: "diag.STORY004.firstTransition", wording: "第一页没有可转场的前一页，[transition] 已忽略" },
  ],
  STORY005: [{ key: "diag.STORY005.empty", wording: "正文为空（静音页）" }],
  STORY006: [
    { key: "diag.STORY006.focusEffect", wording: "[focus: {target}] 效果名“{effect}”未知（最接近：{closest}），已降级为全景镜头" },
    { key: "diag.STORY006.focusMissing", wording: "[focus: {target}] 引用的元素不存在，已降级为全景镜头" },
    { key: "diag.STORY006.focusTrigger", wording: "[focus: {target}] 触发词无法在本页文本中定位，已降级为全景镜头" },
    { key: "diag.STORY006.focusNoBox", wording: "[focus: {target}] 元素没有坐标，已降级为全景镜头" },
    { key: "diag.STORY006.missing", wording: "[{directive}: {target}] 引用的元素不存在", shapes: REVEAL_OR_HIDE },
    { key: "diag.STORY006.noSpid", wording: "[{directive}: {target}] 元素没有 spid", shapes: REVEAL_OR_HIDE },
  ],
  STORY007: [
    { key: "diag.STORY007.focusTarget", wording: "[focus: {value}] 缺少目标" },
    { key: "diag.STORY007.focusParam", wording: "[focus: {value}] 不支持参数 {word}；效果只能是 {effects} 之一" },
    { key: "diag.STORY007.revealTarget", wording: "[reveal: {value}] 缺少目标" },
    { key: "diag.STORY007.hideTarget", wording: "[hide:] 缺少目标" },
    { key: "diag.STORY007.transitionUnknown", wording: "[transition: {value}] 未知转场 {word}；可选：{options}" },
    { key: "diag.STORY007.transitionNone", wording: "[transition: {value}] none 不带参数" },
    { key: "diag.STORY007.transitionDuration", wording: "[transition: {value}] 时长 {word} 必须在 {min}–{max} ms 之间" },
    { key: "diag.STORY007.transitionParam", wording: "[transition: {value}] 不支持参数 {word}（{effect} 可选：{options}）" },
    { key: "diag.STORY007.transitionDurationOnly", wording: "[transition: {value}] 不支持参数 {word}（{effect} 只接受时长）" },
  ],
  STORY008: [{ key: "diag.STORY008.transitions", wording: "每页最多一个 [transition]" }],
  E401: [
    { key: "diag.E401.version", wording: "schema_version {version} 不受支持" },
    { key: "diag.E401.notMapping", wording: "顶层必须是映射" },
  ],
};

// Notes of the storyboard repair and of the script heal. More specific rows come first.
export const REPAIR_ROWS: readonly Row[] = [
  { key: "repair.box", wording: "越界或无效坐标 {from} → {to}" },
  { key: "repair.durationMissing", wording: "缺失 → 1500" },
  { key: "repair.duration", wording: "{from} → {to}（钳制到 300–20000）" },
  { key: "repair.scale", wording: "{from} → {to}", path: "/scale" },
  { key: "repair.version", wording: "{from} → 1.0", path: "/schema_version" },
  { key: "repair.trigger", wording: "触发词 '{word}' 不在本页文本中 → 降级为全景；如需精确时间请填写 start_ms_override" },
  { key: "repair.unknownType", wording: "未知类型 '{type}' → transition_only" },
  { key: "repair.noBox", wording: "{type} 缺少 target_bbox → camera_overview" },
  { key: "repair.emptyActions", wording: "actions 为空，补一个静态全景（导出为静态页 + 音频）" },
  { key: "repair.unknownField", wording: "丢弃未知字段 {field}" },
  { key: "repair.indentation", wording: "缩进已归一化（制表符 → 空格）" },
  { key: "repair.versionMissing", wording: "缺少 schema_version，补为 1.0" },
  { key: "repair.markdown", wording: "剥离不允许的 Markdown（标题/列表/代码块/链接/图片）" },
  { key: "repair.filled", wording: "补全缺失的 {field}: {value}" },
  { key: "repair.slideFilled", wording: "缺少 slide，按顺序补为 {number}" },
  { key: "repair.deletedField", wording: "删除未知字段 {field}" },
  { key: "repair.encoding", wording: "统一为 UTF-8 无 BOM、LF 换行" },
  { key: "repair.fence", wording: "去掉包裹全文的代码块标记" },
];

interface Compiled {
  row: Row;
  re: RegExp;
  names: string[];
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function compile(row: Row): Compiled {
  const names: string[] = [];
  let source = "";
  let at = 0;
  for (const m of row.wording.matchAll(/\{([A-Za-z0-9_]+)\}/g)) {
    source += escape(row.wording.slice(at, m.index));
    names.push(m[1]);
    source += row.shapes?.[m[1]] ?? SHAPES[m[1]] ?? "([\\s\\S]*?)";
    at = m.index! + m[0].length;
  }
  source += escape(row.wording.slice(at));
  return { row, re: new RegExp(`^${source}$`, "u"), names };
}

const compiled = new Map<readonly Row[], Compiled[]>();
function rowsOf(rows: readonly Row[]): Compiled[] {
  let out = compiled.get(rows);
  if (!out) {
    out = rows.map(compile);
    compiled.set(rows, out);
  }
  return out;
}

export interface Finding {
  key: MessageKey;
  params: Params;
  label?: MessageKey;
}

function match(rows: readonly Row[], message: string, path: string): Finding | null {
  for (const c of rowsOf(rows)) {
    if (c.row.path && !path.endsWith(c.row.path)) continue;
    const m = c.re.exec(message);
    if (!m) continue;
    const params: Params = {};
    c.names.forEach((name, i) => (params[name] = m[i + 1]));
    return c.row.label ? { key: c.row.key, params, label: c.row.label } : { key: c.row.key, params };
  }
  return null;
}

// The dictionary key and parameters of a diagnostic's wording, or null when unknown.
export function diagnosticFinding(code: string | undefined, message: string | undefined): Finding | null {
  const rows = code ? DIAGNOSTIC_ROWS[code] : undefined;
  return rows && message !== undefined ? match(rows, message, "") : null;
}

// The same for a note of the storyboard repair or the script heal.
export function repairFinding(message: string | undefined, path = ""): Finding | null {
  return message !== undefined ? match(REPAIR_ROWS, message, path ?? "") : null;
}

export interface Shown {
  text: string;
  // The stored wording, when the text says it in other words.
  detail: string | null;
}

function shown(t: Translator, finding: Finding | null, message: string, place: Params): Shown {
  if (!finding || !t.has(finding.key)) return { text: message, detail: null };
  const text = t.dyn(finding.key, { ...place, ...finding.params });
  return { text, detail: text === message ? null : message };
}

export function diagnosticText(
  t: Translator,
  p: { code?: string; message?: string; line?: number | null; slide?: number | null },
): Shown {
  const message = p.message ?? "";
  return shown(t, diagnosticFinding(p.code, message), message, placeOf(p));
}

export function repairText(
  t: Translator,
  r: { message?: string; path?: string | null; line?: number | null; slide?: number | null },
): Shown {
  const message = r.message ?? "";
  return shown(t, repairFinding(message, r.path ?? ""), message, placeOf(r));
}

function placeOf(p: { line?: number | null; slide?: number | null }): Params {
  const out: Params = {};
  if (typeof p.line === "number") out.line = p.line;
  if (typeof p.slide === "number") out.slide = p.slide;
  return out;
}

// Fonts for the scripts the plain Noto Sans face draws already.
const SCRIPT_FONTS: Record<string, string> = { Latin: "Noto Sans", Greek: "Noto Sans", Cyrillic: "Noto Sans" };

// Scripts whose missing glyphs a CJK font supplies (the glyph audit reports the few such
// characters the CJK audit does not count, such as U+3007).
const CJK_SCRIPTS = new Set(["Han", "Hiragana", "Katakana", "Katakana Or Hiragana", "Hangul", "Bopomofo"]);

// Import warnings "E103" that name a script are the glyph audit's ("no installed font has
// glyphs for Hebrew text (…)", or "… for symbols (…)"); those that name an embedded font
// ("the deck's embedded font "Name" (…") are the unpacking's; all others are the CJK font audit's.
export const FONT_WARNING_KEYS = [
  "generation.cjkMissing",
  "generation.glyphsMissing",
  "generation.symbolsMissing",
  "generation.embeddedFontUnusable",
] as const;

export function fontFinding(message: string): Finding {
  const embedded = /^the deck's embedded font "(.*)" \(/u.exec(message);
  if (embedded) return { key: "generation.embeddedFontUnusable", params: { font: embedded[1] } };
  const m = /^no installed font has glyphs for (?:(symbols)|(.+) text) \(/u.exec(message);
  if (!m) return { key: "generation.cjkMissing", params: {} };
  if (m[1]) return { key: "generation.symbolsMissing", params: {} };
  const script = m[2];
  if (CJK_SCRIPTS.has(script)) return { key: "generation.cjkMissing", params: {} };
  return { key: "generation.glyphsMissing", params: { script, font: SCRIPT_FONTS[script] ?? `Noto Sans ${script}` } };
}
