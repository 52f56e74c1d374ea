import { render } from "@testing-library/preact";
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { ProblemList, RepairNote, type ProblemLike } from "../../src/frame/ProblemList";
import { StoreContext } from "../../src/hooks";
import { makeTranslator, type Locale } from "../../src/i18n";
import { DIAGNOSTIC_ROWS, diagnosticFinding, diagnosticText, REPAIR_ROWS, repairFinding, repairText } from "../../src/i18n/findings";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";
import { zhCN } from "../../src/i18n/messages/zh-CN";
import { editorMarkers } from "../../src/source/markers";
import { createStore } from "../../src/store";
import { scriptedTransport } from "./support";

const dictionaries = { "en-US": enUS, "zh-CN": zhCN, "ja-JP": jaJP } as Record<string, Record<string, string>>;
const han = /\p{Script=Han}/u;
const kana = /[\p{Script=Hiragana}\p{Script=Katakana}]/u;

// Diagnostics as the binder, the paste and the storyboard check write them, with the English
// text each must show.
const DIAGNOSTICS: { code: string; message: string; en: string }[] = [
  { code: "STORY001", message: "第一节之前不允许有内容（注释除外）", en: "Only comments may come before the first section" },
  { code: "STORY001", message: "front matter 缺失或非法：missing field `slide`", en: "Front matter missing or invalid: missing field `slide`" },
  { code: "STORY001", message: "front matter 未闭合", en: "Front matter is not closed" },
  { code: "STORY001", message: "粘贴内容中没有任何页节", en: "The pasted text has no slide section" },
  {
    code: "STORY001", message: "脚本过大：4500350 字节，上限 4194304 字节（4 MiB）",
    en: "The script is 4500350 bytes; the limit is 4194304 bytes (4 MiB)",
  },
  { code: "STORY001", message: "脚本指令过多：上限 20000 个", en: "The script has more directives than the limit of 20000" },
  { code: "STORY002", message: "slide 必须 ≥ 1", en: "slide must be 1 or more" },
  { code: "STORY002", message: "slide 2 重复", en: "Slide 2 appears more than once" },
  { code: "STORY002", message: "slide 7 超出 PPT 页数", en: "Slide 7 is beyond the deck's slide count" },
  { code: "STORY003", message: "未知指令 [zoomy]", en: "Unknown directive [zoomy]" },
  { code: "STORY003", message: "指令 [pause] 缺少取值", en: "Directive [pause] needs a value" },
  { code: "STORY003", message: "[pause: soon] 不是合法时长", en: "[pause: soon] is not a valid duration" },
  { code: "STORY003", message: "[speed: fast] 不是数字", en: "[speed: fast] is not a number" },
  { code: "STORY003", message: "[lang: fr] 只能是 zh/ja/en", en: "[lang: fr] must be zh, ja or en" },
  { code: "STORY004", message: "[pause: 8s] 超出 0–5000 ms，已钳制", en: "[pause: 8s] is outside 0–5000 ms and was clamped" },
  { code: "STORY004", message: "[speed: 2] 超出 0.6–1.5，已钳制", en: "[speed: 2] is outside 0.6–1.5 and was clamped" },
  { code: "STORY004", message: "第一页没有可转场的前一页，[transition] 已忽略", en: "The first slide has no slide before it to transition from; [transition] ignored" },
  { code: "STORY005", message: "正文为空（静音页）", en: "The body is empty (silent slide)" },
  {
    code: "STORY006", message: "[focus: chart | zoomm] 效果名“zoomm”未知（最接近：zoom），已降级为全景镜头",
    en: "[focus: chart | zoomm]: unknown effect name “zoomm” (closest: zoom); fell back to an overview shot",
  },
  { code: "STORY006", message: "[focus: nowhere] 引用的元素不存在，已降级为全景镜头", en: "[focus: nowhere]: the element does not exist; fell back to an overview shot" },
  {
    code: "STORY006", message: "[focus: chart] 触发词无法在本页文本中定位，已降级为全景镜头",
    en: "[focus: chart]: its trigger word cannot be found in this slide's text; fell back to an overview shot",
  },
  { code: "STORY006", message: "[focus: chart] 元素没有坐标，已降级为全景镜头", en: "[focus: chart]: the element has no position; fell back to an overview shot" },
  { code: "STORY006", message: "[reveal: logo] 引用的元素不存在", en: "[reveal: logo]: the element does not exist; no motion" },
  { code: "STORY006", message: "[hide: a] b] 元素没有 spid", en: "[hide: a] b]: the element has no shape id; no motion" },
  { code: "STORY007", message: "[focus: | zoom] 缺少目标", en: "[focus: | zoom] has no target" },
  {
    code: "STORY007", message: "[focus: chart | zoom fast] 不支持参数 fast；效果只能是 zoom/pulse/glow/spotlight/callout/rows 之一",
    en: "[focus: chart | zoom fast] does not take the parameter fast; the effect must be one of zoom/pulse/glow/spotlight/callout/rows",
  },
  { code: "STORY007", message: "[reveal: | fade] 缺少目标", en: "[reveal: | fade] has no target" },
  { code: "STORY007", message: "[hide:] 缺少目标", en: "[hide:] has no target" },
  {
    code: "STORY007", message: "[transition: slide] 未知转场 slide；可选：none/fade_cross/dip/push/cover/uncover/wipe/split/iris/zoom_in/zoom_out",
    en: "[transition: slide]: unknown transition slide; choose from none/fade_cross/dip/push/cover/uncover/wipe/split/iris/zoom_in/zoom_out",
  },
  { code: "STORY007", message: "[transition: none left] none 不带参数", en: "[transition: none left]: none takes no parameters" },
  {
    code: "STORY007", message: "[transition: fade_cross 9000] 时长 9000 必须在 200–3000 ms 之间",
    en: "[transition: fade_cross 9000]: duration 9000 must be 200–3000 ms",
  },
  {
    code: "STORY007", message: "[transition: push diagonal] 不支持参数 diagonal（push 可选：left/right/up/down）",
    en: "[transition: push diagonal]: unsupported parameter diagonal (push takes left/right/up/down)",
  },
  {
    code: "STORY007", message: "[transition: iris left] 不支持参数 left（iris 只接受时长）",
    en: "[transition: iris left]: unsupported parameter left (iris takes only a duration)",
  },
  { code: "STORY008", message: "每页最多一个 [transition]", en: "At most one [transition] per slide" },
  { code: "E401", message: "schema_version 2.0 不受支持", en: "schema_version 2.0 is not supported" },
  { code: "E401", message: "顶层必须是映射", en: "The top level must be a mapping" },
];

// Notes of the storyboard repair (with their paths) and of the script heal (without).
const REPAIRS: { path: string; message: string; en: string }[] = [
  { path: "/slides/0/actions/0/target_bbox", message: "越界或无效坐标 [1.2, 0.0, 0.5, 0.5] → [0.5, 0.0, 0.5, 0.5]", en: "Out-of-range or invalid box [1.2, 0.0, 0.5, 0.5] → [0.5, 0.0, 0.5, 0.5]" },
  { path: "/slides/0/actions/0/duration_ms", message: "缺失 → 1500", en: "duration_ms missing → 1500" },
  { path: "/slides/0/actions/0/duration_ms", message: "100 → 300（钳制到 300–20000）", en: "duration_ms 100 → 300 (clamped to 300–20000)" },
  { path: "/slides/0/actions/1/scale", message: "5 → 3", en: "scale 5 → 3 (clamped to 1–3)" },
  { path: "/schema_version", message: "1.2 → 1.0", en: "schema_version 1.2 → 1.0" },
  {
    path: "/slides/0/actions/0/trigger_word", message: "触发词 'growth' 不在本页文本中 → 降级为全景；如需精确时间请填写 start_ms_override",
    en: "Trigger word 'growth' is not in this slide's text → fell back to an overview; set start_ms_override for exact timing",
  },
  { path: "/slides/0/actions/0/type", message: "未知类型 'spin' → transition_only", en: "Unknown type 'spin' → transition_only" },
  { path: "/slides/0/actions/0/type", message: "pan_and_zoom 缺少 target_bbox → camera_overview", en: "pan_and_zoom has no target_bbox → camera_overview" },
  { path: "/slides/1/actions", message: "actions 为空，补一个静态全景（导出为静态页 + 音频）", en: "actions was empty; added a static overview (exported as a still slide with audio)" },
  { path: "/slides/0/colour", message: "丢弃未知字段 colour", en: "Dropped unknown field colour" },
  { path: "", message: "缩进已归一化（制表符 → 空格）", en: "Indentation normalised (tabs → spaces)" },
  { path: "/schema_version", message: "缺少 schema_version，补为 1.0", en: "schema_version missing; set to 1.0" },
  { path: "", message: "剥离不允许的 Markdown（标题/列表/代码块/链接/图片）", en: "Removed Markdown that is not allowed (headings, lists, code blocks, links, images)" },
  { path: "", message: "补全缺失的 title: Slide 2", en: "Filled in missing title: Slide 2" },
  { path: "", message: "缺少 slide，按顺序补为 3", en: "slide missing; numbered 3 in order" },
  { path: "", message: "删除未知字段 colour", en: "Removed unknown field colour" },
  { path: "", message: "统一为 UTF-8 无 BOM、LF 换行", en: "Converted to UTF-8 without BOM, with LF line ends" },
  { path: "", message: "去掉包裹全文的代码块标记", en: "Removed the code fence around the whole text" },
];

describe("finding dictionaries", () => {
  // The codes "STORY001" to "STORY008" of the binder and the storyboard check's "E401"/"E402".
  const CODES = ["STORY001", "STORY002", "STORY003", "STORY004", "STORY005", "STORY006", "STORY007", "STORY008", "E401", "E402"];

  it.each(Object.keys(dictionaries))("%s labels every code and words every finding", (locale) => {
    const dict = dictionaries[locale];
    const missing = CODES.map((c) => `diag.${c}`).filter((k) => !dict[k]);
    for (const rows of [...Object.values(DIAGNOSTIC_ROWS), REPAIR_ROWS]) {
      for (const row of rows) if (!dict[row.key]) missing.push(row.key);
    }
    expect(missing).toEqual([]);
    expect(Object.keys(DIAGNOSTIC_ROWS).filter((c) => !CODES.includes(c))).toEqual([]);
  });

  // The Chinese string literals of the modules that write findings, read from their sources:
  // each fixed piece of one (the text between its "{}" holes) is part of some row's wording,
  // so a wording added to the core without a row here fails.
  it("every wording the core's findings are made of has its row", () => {
    const root = resolve(process.cwd(), "../../..");
    const literals: { file: string; text: string }[] = [];
    for (const dir of ["libs/binder/src", "libs/ir/src"]) {
      for (const name of readdirSync(join(root, dir)).filter((n) => n.endsWith(".cpp"))) {
        for (const line of readFileSync(join(root, dir, name), "utf8").split("\n")) {
          if (line.trim().startsWith("//")) continue;
          for (const m of line.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
            if (/\p{Script=Han}/u.test(m[1])) literals.push({ file: `${dir}/${name}`, text: m[1].replace(/\\(.)/g, "$1") });
          }
        }
      }
    }
    expect(literals.length).toBeGreaterThan(40);
    const wordings = [...Object.values(DIAGNOSTIC_ROWS).flat(), ...REPAIR_ROWS].map((r) => r.wording);
    const unmatched = literals.filter(({ text }) =>
      text.split("{}").map((p) => p.trim()).filter(Boolean).some((piece) => !wordings.some((w) => w.includes(piece))),
    );
    expect(unmatched).toEqual([]);
  });

  it("every wording has a case below, so a new one comes with its texts checked", () => {
    const matched = new Set([
      ...DIAGNOSTICS.map((d) => diagnosticFinding(d.code, d.message)?.key),
      ...REPAIRS.map((r) => repairFinding(r.message, r.path)?.key),
    ]);
    const rows = [...Object.values(DIAGNOSTIC_ROWS).flat(), ...REPAIR_ROWS].map((r) => r.key);
    expect(rows.filter((k) => !matched.has(k))).toEqual([]);
  });
});

describe("diagnostics in the UI language", () => {
  it.each(DIAGNOSTICS)("$code $message", ({ code, message, en }) => {
    const p = { code, message, line: 3, slide: 2 };
    expect(diagnosticText(makeTranslator("en-US"), p)).toEqual({ text: en, detail: message });
    // Chinese says it as the binder did, so the stored text is not repeated.
    expect(diagnosticText(makeTranslator("zh-CN"), p)).toEqual({ text: message, detail: null });
    const ja = diagnosticText(makeTranslator("ja-JP"), p);
    expect(ja.detail).toBe(message);
    expect(ja.text).toMatch(kana);
    expect(en).not.toMatch(han);
  });

  it("a wording under another code, a near miss or an unknown text is shown as it came", () => {
    const en = makeTranslator("en-US");
    const cases = [
      { code: "STORY004", message: "未知指令 [zoomy]" },
      { code: "STORY006", message: "[focus: chart] 引用的元素不存在" },
      { code: "STORY002", message: "slide x 重复" },
      { code: "STORY003", message: "未知指令 [zoomy] " },
      { code: "STORY009", message: "未知指令 [zoomy]" },
      { code: "STORY003", message: "" },
      { code: undefined, message: "顶层必须是映射" },
    ];
    for (const c of cases) expect(diagnosticText(en, c), JSON.stringify(c)).toEqual({ text: c.message, detail: null });
  });
});

describe("repair notes in the UI language", () => {
  it.each(REPAIRS)("$path $message", ({ path, message, en }) => {
    const r = { path, message, line: 4, slide: 1 };
    expect(repairText(makeTranslator("en-US"), r)).toEqual({ text: en, detail: message });
    expect(en).not.toMatch(han);
    const ja = repairText(makeTranslator("ja-JP"), r);
    expect(ja.detail).toBe(message);
    expect(ja.text).toMatch(kana);
  });

  it("a bare 'a → b' is a scale or version note only at that path", () => {
    const en = makeTranslator("en-US");
    expect(repairText(en, { path: "/slides/0/actions/0/easing", message: "5 → 3" })).toEqual({ text: "5 → 3", detail: null });
    expect(repairText(en, { path: "", message: "未知的说明" })).toEqual({ text: "未知的说明", detail: null });
  });
});

function renderIn(locale: Locale, node: preact.ComponentChild) {
  const store = createStore({ ...scriptedTransport(), storage: null, languages: [locale] });
  return render(<StoreContext.Provider value={store}>{node}</StoreContext.Provider>);
}

describe("shown findings", () => {
  const problem: ProblemLike = { source: "story", code: "STORY006", severity: "warning", line: 9, slide: 2, message: "[reveal: logo] 引用的元素不存在" };

  it("a problem reads label and text; the code and the stored message wait behind Details; Chinese shows it once", () => {
    const en = renderIn("en-US", <ProblemList problems={[problem]} />).container;
    expect(en.querySelector("strong")?.textContent).toBe("Focus, reveal or hide target cannot be used：");
    expect(en.querySelector(".problem-head")!.nextElementSibling?.textContent).toBe(
      "Focus, reveal or hide target cannot be used：[reveal: logo]: the element does not exist; no motion",
    );
    expect(en.querySelector(".tech-details pre")?.textContent).toBe("STORY006\n[reveal: logo] 引用的元素不存在");
    expect(en.querySelector<HTMLDetailsElement>(".tech-details")!.open).toBe(false);
    const zh = renderIn("zh-CN", <ProblemList problems={[problem]} />).container;
    expect(zh.querySelector(".problem-head")!.nextElementSibling?.textContent).toBe("聚焦、显现或隐藏的目标无法使用：[reveal: logo] 引用的元素不存在");
    expect(zh.querySelector(".tech-details pre")?.textContent).toBe("STORY006");
  });

  it("a script over the size limit has a label of its own in every language", () => {
    const big: ProblemLike = { source: "story", code: "STORY001", severity: "error", line: 1, message: "脚本过大：4500350 字节，上限 4194304 字节（4 MiB）" };
    const body = (locale: Locale) => renderIn(locale, <ProblemList problems={[big]} />).container.querySelector(".problem-head")!.nextElementSibling!;
    expect(body("en-US").querySelector("strong")?.textContent).toBe("Script too large：");
    expect(body("ja-JP").querySelector("strong")?.textContent).toBe("台本が大きすぎます：");
    expect(body("ja-JP").textContent).toContain("台本は 4500350 バイトで、上限の 4194304 バイト（4 MiB）を超えています");
    expect(body("zh-CN").textContent).toBe("脚本超出大小上限：脚本过大：4500350 字节，上限 4194304 字节（4 MiB）");
  });

  it("a repair note reads its text with the stored note behind Details", () => {
    const note = { slide: 1, path: "/slides/0/colour", line: 5, message: "丢弃未知字段 colour" };
    const en = renderIn("en-US", <RepairNote note={note} />).container;
    expect(en.firstChild?.textContent).toBe("Dropped unknown field colour");
    expect(en.querySelector(".tech-details pre")?.textContent).toBe("丢弃未知字段 colour");
    expect(renderIn("zh-CN", <RepairNote note={note} />).container.textContent).toBe("丢弃未知字段 colour");
  });

  it("editor markers carry the text in the UI language", () => {
    const repairs = [{ slide: 1, path: "/slides/0/colour", line: 5, message: "丢弃未知字段 colour" }];
    const ja = makeTranslator("ja-JP");
    expect(editorMarkers([{ ...problem, line: 9 } as never], [], "story", ja)).toEqual([
      { line: 9, severity: "warning", message: "STORY006: [reveal: logo]：参照先の要素が存在しません。動きはありません" },
    ]);
    expect(editorMarkers([], repairs, "storyboard", makeTranslator("en-US"))).toEqual([
      { line: 5, severity: "info", message: "/slides/0/colour Dropped unknown field colour" },
    ]);
  });
});
