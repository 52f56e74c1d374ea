// Contract checks for untrusted JSON: the runtime's error type, typed readers
// and the path notation ("$" root, ".key", "[index]").

export class ContractError extends Error {
  constructor(code, path, text) {
    super(path + ": " + text);
    this.name = "ContractError";
    this.code = code;
    this.path = path;
  }
}

// Shape faults: wrong type, missing key, below a bound, bad pattern.
export function shapeError(path, text) {
  return new ContractError("E401", path, text);
}

// Consistency faults: frame counts, overlaps, references, lists, fps.
export function consistencyError(path, text) {
  return new ContractError("E402", path, text);
}

export function keyPath(path, key) {
  return path + "." + key;
}

export function indexPath(path, index) {
  return path + "[" + index + "]";
}

export function readObject(value, path) {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    throw shapeError(path, "expected object");
  }
  return value;
}

export function hasKey(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

// The value under `key`; a missing key is reported at the parent's path.
export function requireKey(object, key, path) {
  if (!hasKey(object, key)) throw shapeError(path, "missing " + key);
  return object[key];
}

// The value under `key`, or undefined when the key is absent.
export function optionalKey(object, key) {
  return hasKey(object, key) ? object[key] : undefined;
}

export function readString(value, path) {
  if (typeof value !== "string") throw shapeError(path, "expected string");
  return value;
}

export function readBoolean(value, path) {
  if (typeof value !== "boolean") throw shapeError(path, "expected boolean");
  return value;
}

export function readInteger(value, path, minimum) {
  if (typeof value !== "number" || !Number.isInteger(value)) {
    throw shapeError(path, "expected integer");
  }
  if (minimum !== undefined && value < minimum) {
    throw shapeError(path, "must be >= " + minimum);
  }
  return value;
}

export function readArray(value, path) {
  if (!Array.isArray(value)) throw shapeError(path, "expected array");
  return value;
}

export function readOneOf(value, path, members) {
  for (const member of members) {
    if (member === value) return member;
  }
  throw shapeError(path, "expected one of " + members.join(", "));
}

const HASH_PATTERN = /^[0-9a-f]{64}$/;

export function readHash(value, path) {
  if (typeof value !== "string" || !HASH_PATTERN.test(value)) {
    throw shapeError(path, "expected lowercase sha256 hex");
  }
  return value;
}

export function readPair(value, path, minimum = 0) {
  if (!Array.isArray(value) || value.length !== 2) throw shapeError(path, "expected pair");
  return [
    readInteger(value[0], indexPath(path, 0), minimum),
    readInteger(value[1], indexPath(path, 1), minimum),
  ];
}

// Required key read with `reader` at path + "." + key.
export function readField(object, key, path, reader, ...args) {
  return reader(requireKey(object, key, path), keyPath(path, key), ...args);
}

// Optional key read with `reader`; an absent key gives null.
export function readOptionalField(object, key, path, reader, ...args) {
  if (!hasKey(object, key)) return null;
  return reader(object[key], keyPath(path, key), ...args);
}
