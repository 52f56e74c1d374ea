// The tavrel executable.
#include <string>
#include <vector>

#include "tavrel/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tavrel::main(args);
}
