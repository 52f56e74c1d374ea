import assert from "node:assert/strict";
import { test } from "node:test";
import {
  ContractError, consistencyError, indexPath, keyPath, optionalKey, readArray, readBoolean, readField,
  readHash, readInteger, readObject, readOneOf, readOptionalField, readPair, readString, requireKey,
} from "../contract.js";
import { HASH, assertContract, assertPageModuleRules, assertUniqueNames } from "./fixtures.js";

test("ContractError carries name, code, path and path-prefixed message", () => {
  const error = new ContractError("E402", "$.events[3].end_frame", "exceeds duration");
  assert.ok(error instanceof Error);
  assert.equal(error.name, "ContractError");
  assert.equal(error.code, "E402");
  assert.equal(error.path, "$.events[3].end_frame");
  assert.equal(error.message, "$.events[3].end_frame: exceeds duration");
  assert.equal(consistencyError("frame", "x").code, "E402");
});

test("paths join keys with a dot and indexes in brackets", () => {
  assert.equal(keyPath(indexPath(keyPath("$", "events"), 3), "end_frame"), "$.events[3].end_frame");
});

test("readers accept their type and reject others with exact E401 messages", () => {
  const cases = [
    { read: (v) => readObject(v, "$"), good: [{}, { a: 1 }], bad: [null, [], "x", 1], message: "$: expected object" },
    { read: (v) => readString(v, "$.s"), good: ["", "x"], bad: [null, 1, ["x"]], message: "$.s: expected string" },
    { read: (v) => readBoolean(v, "$.b"), good: [true, false], bad: [null, 0, "true"], message: "$.b: expected boolean" },
    { read: (v) => readInteger(v, "$.i"), good: [0, -5, 30.0, 1e3], bad: [null, 1.5, "1", NaN, Infinity], message: "$.i: expected integer" },
    { read: (v) => readArray(v, "$.a"), good: [[], [1]], bad: [null, {}, "[]"], message: "$.a: expected array" },
    { read: (v) => readOneOf(v, "$.fps", [30, 60]), good: [30, 60], bad: [null, "30", 25], message: "$.fps: expected one of 30, 60" },
    {
      read: (v) => readHash(v, "$.h"),
      good: [HASH],
      bad: [null, HASH.toUpperCase(), HASH.slice(1), HASH + "0", HASH.slice(1) + "g", HASH + "\n"],
      message: "$.h: expected lowercase sha256 hex",
    },
    { read: (v) => readPair(v, "$.p"), good: [[0, 3]], bad: [null, [1], [1, 2, 3], {}], message: "$.p: expected pair" },
  ];
  for (const { read, good, bad, message } of cases) {
    for (const value of good) assert.deepEqual(read(value), value, message);
    for (const value of bad) assertContract(() => read(value), "E401", message);
  }
});

test("integer minimum and pair members are checked at their own paths", () => {
  assert.equal(readInteger(200, "$.d", 200), 200);
  assertContract(() => readInteger(150, "$.d", 200), "E401", "$.d: must be >= 200");
  assertContract(() => readInteger(-1, "$.d", 0), "E401", "$.d: must be >= 0");
  assertContract(() => readPair([1, -1], "$.p"), "E401", "$.p[1]: must be >= 0");
  assertContract(() => readPair(["1", 2], "$.p"), "E401", "$.p[0]: expected integer");
  assertContract(() => readPair([1, 2], "$.p", 3), "E401", "$.p[0]: must be >= 3");
});

test("required keys must be own properties; null is a present value", () => {
  assertContract(() => requireKey({}, "fps", "$"), "E401", "$: missing fps");
  assertContract(() => requireKey(Object.create({ fps: 30 }), "fps", "$"), "E401", "$: missing fps");
  assert.equal(requireKey({ fps: null }, "fps", "$"), null);
  assertContract(() => readField({ fps: null }, "fps", "$", readInteger), "E401", "$.fps: expected integer");
  assert.equal(optionalKey({}, "param"), undefined);
  assert.equal(readOptionalField({}, "param", "$", readString), null);
  assertContract(() => readOptionalField({ param: null }, "param", "$", readString), "E401", "$.param: expected string");
});

test("contract.js follows the page module rules", () => {
  assertPageModuleRules("contract.js");
  assertUniqueNames("contract.js");
});
