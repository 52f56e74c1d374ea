/*
 * Builds the texts of system errors and words each error for display. The io overloads join
 * operation, path and system text into one finished string, so the numeric code cannot be
 * recovered from the error later. The other kinds keep their fields and are worded only when
 * display is called.
 */
#include "tvrl_models/error.hpp"


namespace tvrl_models {

Error Error::io(std::string_view what, const std::string& path, int errno_value) {
  // The generic category reads the value as a POSIX errno, so ENOENT ends the text with "No such
  // file or directory".
  return io(what, path, std::error_code(errno_value, std::generic_category()));
}

Error Error::io(std::string_view what, const std::string& path, std::error_code code) {
  return Error(Io{std::string(what) + " " + path + ": " + code.message()});
}

std::string Error::display() const {
  // std::visit needs an overload for every alternative, so a kind added to the variant without its
  // wording here does not compile.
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
    std::string operator()(const Rejected& e) const {
      std::string text = e.name + " as found does not match its checksum (" + std::to_string(e.bytes) + " bytes";
      if (!e.sha256.empty()) text += ", sha256 " + e.sha256;
      text += "; expected " + std::to_string(e.expected) + " bytes, sha256 " + e.expected_sha256;
      if (!e.url.empty()) text += ", from " + e.url;
      text += "); moved aside as " + e.aside;
      if (!e.then.empty()) text += "; then " + e.then;
      return text;
    }
    std::string operator()(const Archive& e) const {
      return e.name + " is not the expected archive: " + e.reason;
    }
    std::string operator()(const Busy&) const { return "another download of this pack is running"; }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
    std::string operator()(const Io& e) const { return e.text; }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace tvrl_models
