/*
 * Builds a token from its text and tag, its whitespace one space or empty.
 */
#include "tvrl_g2p/en/mtoken.hpp"

#include <utility>

namespace tvrl_g2p::en::g2p {

MToken make_token(std::string text, std::string tag, bool space) {
  MToken t;
  t.text = std::move(text);
  t.tag = std::move(tag);
  if (space) t.whitespace.push_back(' ');
  return t;
}

}  // namespace tvrl_g2p::en::g2p
