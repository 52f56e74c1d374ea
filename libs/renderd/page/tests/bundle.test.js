// Checks the runtime script the build embeds (its path in TVRL_PAGE_RUNTIME).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

const ORDER = ["contract", "core", "timeline", "frame", "transitions", "project", "stage", "browser"];
const runtimePath = process.env.TVRL_PAGE_RUNTIME;

function bundle() {
  assert.ok(runtimePath, "TVRL_PAGE_RUNTIME names the built runtime script (run through ctest)");
  return readFileSync(runtimePath, "utf8");
}

function source(module) {
  return readFileSync(new URL("../" + module + ".js", import.meta.url), "utf8");
}

test("the bundle passes node --check as a module", () => {
  const dir = mkdtempSync(join(tmpdir(), "tvrl-page-"));
  try {
    const file = join(dir, "runtime.mjs");
    copyFileSync(runtimePath ?? "", file);
    const run = spawnSync(process.execPath, ["--check", file], { encoding: "utf8" });
    assert.equal(run.status, 0, run.stderr);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the bundle holds no import or export statement", () => {
  const text = bundle();
  assert.doesNotMatch(text, /^\s*import\b/m);
  assert.doesNotMatch(text, /^\s*export\b/m);
  assert.doesNotMatch(text, /\bimport\s*\(/);
  // It is pasted into a script element.
  assert.doesNotMatch(text, /<\/script|<!--/i);
});

test("the bundle is the modules in order, less their import lines and export keywords", () => {
  const expected = ORDER.map((module) =>
    source(module)
      .split("\n")
      .filter((line) => !line.startsWith("import "))
      .map((line) => line.replace(/^export /, ""))
      .join("\n"))
    .join("");
  assert.equal(bundle(), expected);
  const text = bundle();
  const marks = [
    "class ContractError", "function easeInOutCubic", "function parseTimeline", "function frameStateAt",
    "function transitionStyles", "function projectFrameAt", "const STAGE_CSS", "function startRenderer",
  ].map((mark) => text.indexOf(mark));
  assert.ok(marks.every((at, i) => at >= 0 && (i === 0 || at > marks[i - 1])), "module order: " + marks.join(", "));
});

test("the page template holds each placeholder once", () => {
  const template = readFileSync(new URL("../template.html", import.meta.url), "utf8");
  for (const placeholder of ["__JOB_JSON__", "__RUNTIME_JS__"]) {
    assert.equal(template.split(placeholder).length - 1, 1, placeholder);
  }
  assert.ok(template.includes("<script>\nwindow.__TVRL_JOB__ = __JOB_JSON__;\n</script>"));
  assert.ok(template.includes('<script type="module">\n__RUNTIME_JS__\n</script>'));
});
