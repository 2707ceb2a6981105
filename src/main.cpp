#include <string>
#include <vector>

#include "app/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  morvalen::main_entry(args);
}
