/*
 * Turns a named request into one run of its command's body and hands the outcome to the request's
 * answer. ArgReader finds members and words the rejections, with the *_problem functions returning
 * none for a good value and the reason for a bad one. Dispatcher::create checks the rows and wraps
 * each body with the check, after which dispatch only looks rows up. Inline bodies run before
 * dispatch returns; the others run later from a job that owns what it needs and is tracked by a
 * shared running count.
 */
#include "commands/dispatch.hpp"

#include <exception>
#include <utility>

#include "shell/shell_server.hpp"

namespace tavrel::commands {

// ---------------------------------------------------------------- readers

const Json* ArgReader::member(std::string_view key) const {
  // Arguments that are not an object make every key absent, so a required key is reported as
  // missing and an optional one gives none.
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

Rejection ArgReader::invalid(std::string_view key, const std::string& reason) const {
  return Rejection("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

namespace {
std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + tvrl_base::json::describe(value) + ", expected " + std::string(expected);
}
constexpr std::string_view kU32 = "an unsigned 32-bit integer";
}  // namespace

std::optional<std::string> string_problem(const Json& value) {
  if (value.is_string()) return std::nullopt;
  return invalid_type(value, "a string");
}

std::optional<std::string> bool_problem(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  return invalid_type(value, "a boolean");
}

std::optional<std::string> u32_problem(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // The limit is 2^32 - 1, so the narrowing cast in ArgReader::optional loses nothing;
    // 4294967296 is refused.
    if (v <= 4294967295ull) return std::nullopt;
    return "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(kU32);
  }
  // Comes after the unsigned case and refuses whatever integers are left, such as -1. A value like
  // 1.5 falls through to the type error.
  if (value.is_number_integer()) {
    return "invalid value: integer `" + std::to_string(value.get<std::int64_t>()) + "`, expected " +
           std::string(kU32);
  }
  return invalid_type(value, kU32);
}

std::optional<std::string> u32_list_problem(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a list of unsigned 32-bit integers");
  for (const Json& e : value) {
    // The first bad element decides the reason, which does not tell its position; an empty list is
    // accepted.
    if (auto p = u32_problem(e)) return p;
  }
  return std::nullopt;
}

std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names) {
  std::string out = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// ---------------------------------------------------------------- dispatch

void run_and_answer(const CommandRow& row, const Json& args, shell::Answer& answer) {
  const auto thrown = [&](std::string detail) {
    return error::to_json(
        AppError::make(std::string(row.thrown.code), std::string(row.thrown.message_key), std::move(detail)));
  };
  try {
    Outcome outcome = row.body(ArgReader(row.name, args));
    if (outcome.ok()) {
      answer.resolve(*outcome);
    } else if (const auto* text = std::get_if<std::string>(&outcome.error())) {
      answer.reject(*text);
    } else if (std::holds_alternative<Abandoned>(outcome.error())) {
      answer.abandon();
    } else {
      answer.reject(error::to_json(std::get<AppError>(outcome.error())));
    }
  } catch (const std::exception& e) {
    answer.reject(thrown(e.what()));
  } catch (...) {
    answer.reject(thrown("unknown exception"));
  }
}

tvrl_base::Result<Dispatcher, std::string> Dispatcher::create(runtime::Runtime& runtime, CommandRows rows,
                                                              Check check) {
  Dispatcher out(runtime);
  for (CommandRow& row : rows) {
    if (row.name.empty()) return tvrl_base::err(std::string("command table: a command without a name"));
    if (!row.body) return tvrl_base::err("command table: no body for command " + row.name);
    // The name is compared before the row is moved from, and a failure drops the whole partly
    // filled dispatcher.
    if (out.rows_.count(row.name) != 0)
      return tvrl_base::err("command table: command " + row.name + " given twice");
    if (check) {
      // Wrapping the body puts the check on whichever thread the body runs on, without dispatch
      // knowing of it.
      row.body = [check, inner = std::move(row.body)](const ArgReader& a) -> Outcome {
        if (auto refused = check(a.command(), a.json()))
          return tvrl_base::err(Rejection(std::move(*refused)));
        return inner(a);
      };
    }
    // The key needs its own copy, because moving the row into the shared pointer takes row.name
    // with it.
    std::string name = row.name;
    out.rows_.emplace(std::move(name), std::make_shared<const CommandRow>(std::move(row)));
  }
  return out;
}

bool Dispatcher::dispatch(shell::Request& request) {
  const auto it = rows_.find(request.command);
  if (it == rows_.end()) return false;
  const std::shared_ptr<const CommandRow>& row = it->second;
  if (row->thread_class == ThreadClass::Inline) {
    run_and_answer(*row, request.args, request.answer);
    return true;
  }
  // The job may run after dispatch has returned and the request is gone, so it holds copies of the
  // arguments and the answer, and shares ownership of the row and the count.
  auto job = [row, args = request.args, answer = request.answer, running = running_]() mutable {
    run_and_answer(*row, args, answer);
    running->leave();
  };
  // Counted before the hand-over; a job that ran at once could otherwise leave before it was
  // entered, and wait_idle could miss a queued one.
  running_->enter();
  if (row->thread_class == ThreadClass::Task) {
    runtime_.spawn(std::move(job));
  } else {
    runtime_.spawn_blocking(std::move(job));
  }
  return true;
}

}  // namespace tavrel::commands
