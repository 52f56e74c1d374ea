// The built-in storyboard JSON Schema and a validator for the keywords it uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/model_value.hpp"

namespace tvrl_binder::model {

// The schema "storyboard-1.0.json" (draft 2020-12).
extern const std::string_view kStoryboardSchema;

struct SchemaError {
  enum class Kind { Json, Compile };
  Kind kind = Kind::Compile;
  std::string message;
};

// A compiled schema; cheap to copy, read-only, usable from any thread.
class Validator {
 public:
  struct Impl;
  explicit Validator(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Reads the schema text as JSON and compiles it. Keywords outside the
// supported set, malformed keyword values, bad patterns and $ref targets
// outside the schema fail.
tvrl_base::Result<Validator, SchemaError> compile(std::string_view schema_text);

// One "pointer: message" text per violation, depth-first through the value.
std::vector<std::string> validate(const Validator& validator, const Value& value);

// The validator of the built-in schema, compiled once on first use.
const Validator& STORYBOARD_VALIDATOR();

}  // namespace tvrl_binder::model
