#include "tvrl_models/error.hpp"


namespace tvrl_models {

Error Error::io(std::string_view what, const std::string& path, int errno_value) {
  return io(what, path, std::error_code(errno_value, std::generic_category()));
}

Error Error::io(std::string_view what, const std::string& path, std::error_code code) {
  return Error(Io{std::string(what) + " " + path + ": " + code.message()});
}

std::string Error::display() const {
  struct Visitor {
    std::string operator()(const UnknownPack& e) const { return "unknown model pack " + e.id; }
    std::string operator()(const NoSpace& e) const {
      return "not enough disk space: need " + std::to_string(e.need) + " bytes, " +
             std::to_string(e.available) + " available";
    }
    std::string operator()(const Download& e) const {
      return "download failed (" + e.url + "): " + e.message;
    }
    std::string operator()(const Checksum& e) const {
      return e.name + " does not match its checksum";
    }
    std::string operator()(const Busy&) const { return "another download of this pack is running"; }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
    std::string operator()(const Io& e) const { return e.text; }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace tvrl_models
