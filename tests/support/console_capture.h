// Runs a piece of a test with what it prints kept by a fake console sink.
#pragma once

#include <string>

#include "support/fake_console.h"

// Runs `f`; returns what it wrote to standard output, "|", then what it wrote
// to standard error.
template <typename F>
std::string quiet(F&& f) {
  FakeConsoleSink sink;
  f();
  return sink.both();
}
