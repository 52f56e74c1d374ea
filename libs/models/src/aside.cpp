/*
 * Gives an entry in a pack folder a spare name, trying numbered names in turn until the kernel
 * accepts one.
 */
#include "aside.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace tvrl_models::store {

tvrl_base::Result<std::string, Error> set_aside(const std::filesystem::path& dir, const std::string& name) {
  using tvrl_base::err;
  const std::filesystem::path from = dir / name;
  for (int i = 1; i <= 1000; ++i) {
    std::string aside = name + ".rejected";
    if (i > 1) aside += "-" + std::to_string(i);
    const std::filesystem::path to = dir / aside;
    // Check and rename are one step in the kernel, so a name taken meanwhile gives EEXIST instead
    // of being overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return err(Error::io("move aside", from.string(), errno));
  }
  return err(Error::io("move aside", from.string(), EEXIST));
}

}  // namespace tvrl_models::store
