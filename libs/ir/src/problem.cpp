/*
 * Turns script diagnostics into problems, and problems and notices into JSON.
 */
#include "tvrl_ir/problem.hpp"

namespace tavrel::ir {

using tvrl_binder::wire_name;

Problem Problem::story(const tvrl_binder::story::Diagnostic& d) {
  return Problem{ProblemSource::Story, d.code, d.severity, d.line, d.slide, d.message};
}

Json to_json(const Problem& p) {
  Json j = Json::object();
  j["source"] = wire_name(p.source);
  j["code"] = p.code;
  j["severity"] = wire_name(p.severity);
  j["line"] = p.line;
  // Without a slide the key is left out, not written as null, so readers must test for its
  // presence; notices do the same.
  if (p.slide) j["slide"] = *p.slide;
  j["message"] = p.message;
  return j;
}

// Keeps the order given; an empty list becomes an empty array, not null.
Json to_json(const std::vector<Problem>& problems) {
  Json a = Json::array();
  for (const Problem& p : problems) a.push_back(to_json(p));
  return a;
}

Json to_json(const Notice& n) {
  Json j = Json::object();
  if (n.slide) j["slide"] = *n.slide;
  j["message_key"] = n.message_key;
  j["detail"] = n.detail;
  return j;
}

Json to_json(const std::vector<Notice>& notices) {
  Json a = Json::array();
  for (const Notice& n : notices) a.push_back(to_json(n));
  return a;
}

}  // namespace tavrel::ir
