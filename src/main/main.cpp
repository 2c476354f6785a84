#include "util/console.hpp"

int main(int /*argc*/, char** /*argv*/) {
  util::console::init();
  return 0;
}
