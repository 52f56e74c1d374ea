// Shared test fixtures: a valid timeline JSON value and helpers to vary it.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";

export const HASH = "ab".repeat(32);

// A timeline as the binder writes it: 30 fps, 4 s, no events or cues.
export function rawTimeline(changes = {}) {
  return {
    schema_version: "1.1",
    slide_index: 1,
    fps: 30,
    duration_ms: 4000,
    duration_frames: 120,
    lead_in_ms: 300,
    tail_ms: 500,
    audio: { file: "cache/audio/zh/slide_001.wav", duration_ms: 3200, timing_confidence: "high" },
    events: [],
    speech: [],
    subtitles: { enabled: true, mode: "line", cues: [] },
    inputs: {
      story_hash: HASH,
      storyboard_hash: HASH,
      audio_hash: HASH,
      tts_engine: "kokoro",
      engine_version: "1-r2-kokoro-v1-zf_xiaobei",
      timeline_revision: 3,
    },
    ...changes,
  };
}

export function event(start, end, changes = {}) {
  return {
    start_frame: start,
    end_frame: end,
    track: "camera",
    action_index: 0,
    type: "zoom_and_highlight",
    group: 0,
    resolved_from: "trigger_word",
    ...changes,
  };
}

export function cue(start, end, lines = ["line"]) {
  return { start_ms: start, end_ms: end, lines };
}

// Asserts that `run` throws a ContractError with this code and message.
export function assertContract(run, code, message) {
  assert.throws(run, (error) => {
    assert.equal(error.name, "ContractError");
    assert.equal(error.code, code);
    assert.equal(error.message, message);
    return true;
  });
}

const FORBIDDEN = [
  /\bdocument\b/, /\bwindow\b/, /\bDate\b/, /Math\.random/, /\bperformance\b/, /\bprocess\b/,
  /\brequire\s*\(/, /\bsetTimeout\b/, /\bglobalThis\b/, /\bnavigator\b/,
];

// The rules every pure page module keeps, so that it can be concatenated into
// the page's one script and imported by the preview unchanged.
export function assertPageModuleRules(name, { pure = true } = {}) {
  const text = readFileSync(new URL("../" + name, import.meta.url), "utf8");
  const lines = text.split("\n");
  let pastImports = false;
  const siblings = new Set();
  for (const line of lines) {
    if (line.startsWith("import ")) {
      assert.ok(!pastImports, name + ": import after code: " + line);
      const match = /^import \{ [A-Za-z0-9_, ]+ \} from "\.\/([a-z]+)\.js";$/.exec(line);
      assert.ok(match, name + ": import line form: " + line);
      assert.ok(!siblings.has(match[1]), name + ": second import of " + match[1]);
      siblings.add(match[1]);
    } else if (line !== "" && !line.startsWith("//")) {
      pastImports = true;
    }
    if (/^export\b/.test(line)) {
      assert.match(line, /^export (function|const|class) /, name + ": export form: " + line);
    }
    assert.doesNotMatch(line, /^\s*import\b.*\(|\bimport\(/, name + ": dynamic import: " + line);
  }
  if (pure) {
    const code = lines.filter((line) => !line.trimStart().startsWith("//")).join("\n");
    for (const pattern of FORBIDDEN) assert.doesNotMatch(code, pattern, name + " is not pure");
  }
}

const PAGE_DIR = new URL("../", import.meta.url);

function topLevelNames(text) {
  const names = [];
  for (const line of text.split("\n")) {
    const match = /^(?:export )?(?:async )?(?:function\*?|const|let|var|class) ([A-Za-z0-9_$]+)/.exec(line);
    if (match) names.push(match[1]);
  }
  return names;
}

// The module's top-level names appear in no other page module.
export function assertUniqueNames(name) {
  const own = new Set(topLevelNames(readFileSync(new URL(name, PAGE_DIR), "utf8")));
  for (const other of readdirSync(PAGE_DIR).filter((f) => f.endsWith(".js") && f !== name)) {
    for (const n of topLevelNames(readFileSync(new URL(other, PAGE_DIR), "utf8"))) {
      assert.ok(!own.has(n), name + " and " + other + " both declare " + n);
    }
  }
}
