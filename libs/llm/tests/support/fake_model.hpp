// A scripted stand-in for the language-model client: records every request
// and answers from a list, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tvrl_llm/llm_server.hpp"

namespace tvrl_llm::testing {

class FakeModel final : public tvrl_llm::JsonModel {
 public:
  struct Request {
    tvrl_llm::Json content;
    tvrl_llm::Json schema;
    std::uint32_t limit = 0;
  };

  std::vector<tvrl_base::Result<tvrl_llm::Json, std::string>> answers;
  std::vector<Request> requests;

  tvrl_base::Result<tvrl_llm::Json, std::string> complete_json(const tvrl_llm::Json& content,
                                                                const tvrl_llm::Json& schema,
                                                                std::uint32_t limit) override {
    requests.push_back({content, schema, limit});
    if (requests.size() > answers.size()) return tvrl_base::err(std::string("no scripted answer"));
    return answers[requests.size() - 1];
  }

  void answer(const std::string& json) { answers.emplace_back(tvrl_llm::Json::parse(json)); }
  void fail(const std::string& message) { answers.emplace_back(tvrl_base::err(message)); }
};

}  // namespace tvrl_llm::testing
