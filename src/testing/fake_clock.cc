/*
 * Parses RFC 3339 texts for the clock; a malformed one fails the test without stopping it, leaving
 * the time unchanged.
 */
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

namespace zelko::testing {

FakeClock::FakeClock(std::string_view rfc3339) { set(rfc3339); }

void FakeClock::set(std::string_view rfc3339) {
  auto t = parseRFC3339(rfc3339);
  if (!t) {
    ADD_FAILURE() << "not an RFC 3339 time: " << rfc3339;
    return;
  }
  set(t->time);
}

}  // namespace zelko::testing
