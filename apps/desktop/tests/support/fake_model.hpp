// A scripted stand-in for the language-model client: records every request
// and answers from a list, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrel/translate.hpp"

namespace tavrel::testing {

class FakeModel final : public translate::JsonModel {
 public:
  struct Request {
    translate::Json content;
    translate::Json schema;
    std::uint32_t limit = 0;
  };

  // Filled through answer and fail. Entries are not removed when used, so their position decides
  // which request gets them.
  std::vector<tvrl_base::Result<translate::Json, std::string>> answers;
  std::vector<Request> requests;

  tvrl_base::Result<translate::Json, std::string> complete_json(const translate::Json& content,
                                                                const translate::Json& schema,
                                                                std::uint32_t limit) override {
    // Recorded before the check, so the size less one is this call's index: the third request gets
    // answers[2]. A request beyond the last answer is still recorded, and gets an error instead of
    // a read past the end.
    requests.push_back({content, schema, limit});
    if (requests.size() > answers.size()) return tvrl_base::err(std::string("no scripted answer"));
    return answers[requests.size() - 1];
  }

  void answer(const std::string& json) { answers.emplace_back(translate::Json::parse(json)); }
  void fail(const std::string& message) { answers.emplace_back(tvrl_base::err(message)); }
};

}  // namespace tavrel::testing
