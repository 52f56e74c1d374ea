// Command dispatch: the command rows (name, thread class, body), argument
// readers with fixed rejection texts, the dispatcher that runs each body on
// its class's thread and answers once, and the answer of a body's result.
// Knows no command by name: the command groups hand over their rows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"

#include "state/runtime.hpp"

namespace tavrel::shell {
class Answer;
struct Request;
}  // namespace tavrel::shell

namespace tavrel::commands {

using tavrel::error::AppError;
using tvrl_base::json::Json;

enum class ThreadClass { Inline, Task, Blocking };

// A body that has completed its request without an answer (Answer::abandon).
struct Abandoned {};

// A refused call: a plain text (argument errors) or an error record; or no
// answer at all (Abandoned).
using Rejection = std::variant<std::string, AppError, Abandoned>;
using Outcome = tvrl_base::Result<Json, Rejection>;

// The JSON names of an enumeration, for the readers.
template <class E>
struct EnumNames;  // static constexpr std::array<std::pair<std::string_view, E>, N> names

// A reader of a type of its own: static tvrl_base::Result<T, std::string>
// read(const Json&), the error being the reason of "invalid args ...".
template <class T>
struct ArgRead;

// One key of ArgReader::read per type.
template <class T>
struct ArgKey {
  using type = std::string_view;
};

template <class T>
inline constexpr bool kOptionalArg = false;
template <class T>
inline constexpr bool kOptionalArg<std::optional<T>> = true;

// Reads a command's arguments from its object; a missing and a null member
// count alike as absent; unknown members are ignored.
class ArgReader {
 public:
  ArgReader(std::string command, const Json& args) : command_(std::move(command)), args_(args) {}

  // Reads one key per type, in order. A T that is std::optional<U> is an
  // optional U: absent gives none. Any other T is required: absent rejects with
  // "command {} missing required key {}". A malformed value rejects with
  // "invalid args `{}` for command `{}`: {}". The first key that fails rejects.
  template <class T, class... Rest>
  tvrl_base::Result<std::tuple<T, Rest...>, Rejection> read(std::string_view key,
                                                            typename ArgKey<Rest>::type... rest) const;

  const std::string& command() const { return command_; }
  const Json& json() const { return args_; }

 private:
  template <class T>
  tvrl_base::Result<T, Rejection> required(std::string_view key) const {
    auto v = optional<T>(key);
    if (!v) return tvrl_base::err(std::move(v).error());
    if (!v->has_value()) {
      return tvrl_base::err(Rejection("command " + command_ + " missing required key " + std::string(key)));
    }
    return std::move(**v);
  }
  template <class T>
  tvrl_base::Result<std::optional<T>, Rejection> optional(std::string_view key) const;

  const Json* member(std::string_view key) const;
  Rejection invalid(std::string_view key, const std::string& reason) const;

  std::string command_;
  const Json& args_;
};

// The reasons of the readers (the third part of "invalid args ...").
std::optional<std::string> string_problem(const Json& value);
std::optional<std::string> bool_problem(const Json& value);
std::optional<std::string> u32_problem(const Json& value);
std::optional<std::string> u32_list_problem(const Json& value);
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names);

template <class T>
tvrl_base::Result<std::optional<T>, Rejection> ArgReader::optional(std::string_view key) const {
  const Json* v = member(key);
  if (v == nullptr) return std::optional<T>();
  std::optional<std::string> problem;
  if constexpr (std::is_same_v<T, std::string>) {
    problem = string_problem(*v);
    if (!problem) return std::optional<T>(v->get<std::string>());
  } else if constexpr (std::is_same_v<T, bool>) {
    problem = bool_problem(*v);
    if (!problem) return std::optional<T>(v->get<bool>());
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    problem = u32_problem(*v);
    if (!problem) return std::optional<T>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
    problem = u32_list_problem(*v);
    if (!problem) {
      T out;
      for (const Json& e : *v) out.push_back(static_cast<std::uint32_t>(e.get<std::uint64_t>()));
      return std::optional<T>(std::move(out));
    }
  } else if constexpr (requires(const Json& j) { ArgRead<T>::read(j); }) {
    auto read = ArgRead<T>::read(*v);
    if (read) return std::optional<T>(std::move(*read));
    problem = std::move(read).error();
  } else {
    problem = string_problem(*v);
    if (!problem) {
      const std::string text = v->get<std::string>();
      std::vector<std::string_view> names;
      for (const auto& [name, value] : EnumNames<T>::names) {
        if (name == text) return std::optional<T>(value);
        names.push_back(name);
      }
      problem = unknown_variant(text, names);
    }
  }
  return tvrl_base::err(invalid(key, *problem));
}

template <class T, class... Rest>
tvrl_base::Result<std::tuple<T, Rest...>, Rejection> ArgReader::read(
    std::string_view key, typename ArgKey<Rest>::type... rest) const {
  tvrl_base::Result<T, Rejection> first = [&]() -> tvrl_base::Result<T, Rejection> {
    if constexpr (kOptionalArg<T>) {
      return optional<typename T::value_type>(key);
    } else {
      return required<T>(key);
    }
  }();
  if (!first) return tvrl_base::err(std::move(first).error());
  if constexpr (sizeof...(Rest) == 0) {
    return std::tuple<T>(std::move(*first));
  } else {
    auto more = read<Rest...>(rest...);
    if (!more) return tvrl_base::err(std::move(more).error());
    return std::tuple_cat(std::tuple<T>(std::move(*first)), std::move(*more));
  }
}

// A body: reads its arguments and answers.
using Body = std::function<Outcome(const ArgReader& args)>;

// The error record a body answers when it throws, with the exception's text as detail.
struct ThrownAnswer {
  std::string_view code = "E000";
  std::string_view message_key = "error.unknown";
};

// One command: its name, the thread class its body runs on, the body, and
// what a throwing body answers.
struct CommandRow {
  std::string name;
  ThreadClass thread_class;
  Body body;
  ThrownAnswer thrown = {};
};
using CommandRows = std::vector<CommandRow>;

class Dispatcher {
 public:
  // A check run before every body, on the body's thread; an error it answers
  // is the command's answer and the body does not run.
  using Check = std::function<std::optional<AppError>(std::string_view command, const Json& args)>;

  // The dispatcher of the rows, with the check before each body. Refuses,
  // with the reason, a row without a name ("command table: a command without
  // a name"), one without a body ("command table: no body for command {}")
  // and a name given twice ("command table: command {} given twice").
  static tvrl_base::Result<Dispatcher, std::string> create(runtime::Runtime& runtime, CommandRows rows,
                                                           Check check = {});

  Dispatcher(Dispatcher&&) = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The shell's request handler: false ("not handled") for a name that is not
  // a row, without touching the answer. Otherwise answers exactly once: inline
  // on this thread, task on the runtime, blocking on its blocking pool.
  bool dispatch(shell::Request& request);

  // Task and blocking bodies running now.
  std::size_t running() const { return running_->count(); }
  // Waits until no task or blocking body runs, or until the deadline; whether none runs.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) const {
    return running_->wait_zero(deadline);
  }

 private:
  explicit Dispatcher(runtime::Runtime& runtime) : runtime_(runtime) {}

  runtime::Runtime& runtime_;
  std::map<std::string, std::shared_ptr<const CommandRow>, std::less<>> rows_;
  std::shared_ptr<runtime::RunningCount> running_ = std::make_shared<runtime::RunningCount>();
};

// Runs a row's body and answers: a result resolves with its JSON, a text
// rejects with the text, an error record with its JSON object, Abandoned
// leaves the request without an answer; an exception answers the row's
// ThrownAnswer with the exception's text.
void run_and_answer(const CommandRow& row, const Json& args, shell::Answer& answer);

template <class T>
inline constexpr bool kListAnswer = false;
template <class T>
inline constexpr bool kListAnswer<std::vector<T>> = true;

// The JSON of a body's value: a Json as it is; a yes/no, number, text or null
// as JSON; a list element by element; any other type by its to_json.
template <class T>
Json answer_json(const T& value) {
  if constexpr (std::is_same_v<T, Json> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, std::nullptr_t>) {
    return Json(value);
  } else if constexpr (kListAnswer<T>) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(answer_json(e));
    return out;
  } else {
    return to_json(value);
  }
}

// A body's answer: the value's JSON (answer_json); for a result its value's
// JSON (null for a result without a value, `done` for one given) or its error
// record.
template <class T>
Outcome answer(T value) {
  return answer_json(value);
}
template <class T>
Outcome answer(tvrl_base::Result<T, AppError> result) {
  if (!result) return tvrl_base::err(Rejection(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return answer_json(*result);
  }
}
template <class T>
Outcome answer(tvrl_base::Result<void, AppError> result, T done) {
  if (!result) return tvrl_base::err(Rejection(std::move(result).error()));
  return answer_json(done);
}

}  // namespace tavrel::commands
