// Prints the capability report: what this machine can afford for dictation models and GPUs.
#include "platform/capability.hpp"

#include <exception>
#include <iostream>
#include <string>

#include "common/log.hpp"

int main() {
  try {
    talvoreen::capability::write_capability_report(std::cout);
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const std::exception& e) {
    talvoreen::log_raw(std::string("capability: ") + e.what() + "\n");
    return 1;
  }
}
