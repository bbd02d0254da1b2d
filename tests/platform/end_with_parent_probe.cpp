// Started with end_with_parent by the process test's middle process: says "parent gone" on
// standard output and ends once that process has gone.
#include <unistd.h>

#include "platform/process.hpp"

int main() {
  korvane::platform::end_with_parent([] {
    const char text[] = "parent gone\n";
    [[maybe_unused]] auto n = ::write(1, text, sizeof text - 1);
    _exit(0);
  });
  for (;;) ::pause();
}
