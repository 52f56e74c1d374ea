import { describe, expect, it } from "vitest";
import { ContractError } from "@page/contract.js";
import { normalizeError } from "../../src/errors";

describe("normalizeError", () => {
  const record = {
    code: "E401",
    message_key: "error.ir.story_invalid",
    detail: "2 errors",
    diagnostics: [{ source: "story", code: "STORY003", severity: "error", line: 4, message: "bad" }],
    extra: { kept: true },
  };
  const cases: { name: string; input: unknown; want: unknown }[] = [
    { name: "a record is taken unchanged", input: record, want: record },
    { name: "a record without detail", input: { code: "E201", message_key: "error.models.failed" }, want: { code: "E201", message_key: "error.models.failed" } },
    {
      name: "ContractError",
      input: new ContractError("E402", "$.events[2]", "unknown target"),
      want: { code: "E402", message_key: "error.render.failed", detail: "$.events[2]: unknown target" },
    },
    {
      name: "plain-text rejection",
      input: "Command ir_Get not found",
      want: { code: "E000", message_key: "error.unknown", detail: "Command ir_Get not found" },
    },
    { name: "connection closed", input: "connection to Tavrel closed", want: { code: "E000", message_key: "error.unknown", detail: "connection to Tavrel closed" } },
    { name: "Error", input: new TypeError("boom"), want: { code: "E000", message_key: "error.unknown", detail: "boom" } },
    { name: "null", input: null, want: { code: "E000", message_key: "error.unknown", detail: "null" } },
    { name: "number", input: 42, want: { code: "E000", message_key: "error.unknown", detail: "42" } },
    { name: "object without message_key", input: { code: "E1" }, want: { code: "E000", message_key: "error.unknown", detail: "[object Object]" } },
  ];
  it.each(cases)("$name", ({ input, want }) => {
    const got = normalizeError(input);
    expect(got).toEqual(want);
    if (input === record) expect(got).toBe(record);
  });
});
