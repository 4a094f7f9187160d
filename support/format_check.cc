// Compiled by ctest, not built: each FORMAT_CASE is one call whose format
// the compiler must accept (0) or refuse (any other).
#include <cstdint>
#include <string>

#include "support/format.h"
#include "support/logger.h"

void Probe() {
#if FORMAT_CASE == 0
  // The control: the same calls with formats that fit.
  (void)support::Format("%d", 1);
  (void)support::Format("%s %v %5.2f %*d %c %%", std::string{}, 2, 1.5, 3, 4, 'x');
  support::Errorf("%s", support::Error{"x"});
#elif FORMAT_CASE == 1
  (void)support::Format("%d", std::string{});
#elif FORMAT_CASE == 2
  (void)support::Format("%d %d", 1);
#elif FORMAT_CASE == 3
  (void)support::Format("%d", 1, 2);
#elif FORMAT_CASE == 4
  support::Errorf("%s", 1);
#elif FORMAT_CASE == 5
  (void)support::Format("%*d", std::string{}, 1);
#else
#error unknown FORMAT_CASE
#endif
}
