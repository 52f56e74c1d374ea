// The tavrel executable.
#include <string>
#include <vector>

#include "main/startup.hpp"

// args[0] holds the program's own name, and the returned number becomes the exit status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tavrel::main(args);
}
