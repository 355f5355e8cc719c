// Which build a program is: the project version and the commit it was built
// from, e.g. "1.0.0 (commit 2c61ba4c3f0e)"; "-dirty" follows the commit when
// tracked files differed from it, and the commit is "unknown" when the tree
// was no git checkout. The definition is generated at build time
// (cmake/BuildVersion.cmake).
#pragma once

#include <string_view>

std::string_view build_version();
