// A scripted stand-in for the language-model client: records every request
// and answers from a list, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tvrl_llm/llm_server.hpp"

namespace tavrel::translate::testing {

class FakeModel final : public tavrel::translate::JsonModel {
 public:
  // Holds copies, so a test can inspect a request after the caller's arguments are gone.
  struct Request {
    tavrel::translate::Json content;
    tavrel::translate::Json schema;
    std::uint32_t limit = 0;
  };

  std::vector<tvrl_base::Result<tavrel::translate::Json, std::string>> answers;
  std::vector<Request> requests;

  tvrl_base::Result<tavrel::translate::Json, std::string> complete_json(
      const tavrel::translate::Json& content, const tavrel::translate::Json& schema,
      std::uint32_t limit) override {
    // Recorded before the check, so the count doubles as the index: the first call reads
    // answers[0]. With two answers queued, a third call gets the error but still shows up in
    // requests.
    requests.push_back({content, schema, limit});
    if (requests.size() > answers.size()) return tvrl_base::err(std::string("no scripted answer"));
    return answers[requests.size() - 1];
  }

  // Both helpers append to one list, so successes and failures are replayed in the order the test
  // queued them.
  void answer(const std::string& json) { answers.emplace_back(tavrel::translate::Json::parse(json)); }
  void fail(const std::string& message) { answers.emplace_back(tvrl_base::err(message)); }
};

}  // namespace tavrel::translate::testing
