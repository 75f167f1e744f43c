// start_probe: a static C++ program that starts, touches the standard library
// the way any command line does (strings, a vector, an exception path) and
// exits. Built twice, the second time with <iostream> included, so that
// bench/run can show what the C++ runtime's start costs with and without the
// standard streams, set beside vesk's own start-up.
#include <stdexcept>
#include <string>
#include <vector>

#ifdef START_PROBE_WITH_STREAMS
#include <iostream>
#endif

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  try {
    if (words.size() > 64) {
      throw std::runtime_error("too many words");
    }
  } catch (const std::exception&) {
    return 2;
  }
#ifdef START_PROBE_WITH_STREAMS
  if (words.size() > 32) {
    std::cerr << "many words\n";
  }
#endif
  return words.front().empty() ? 1 : 0;
}
