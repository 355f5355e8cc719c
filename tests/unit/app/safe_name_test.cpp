/*
 * Checks is_safe_name_component on strings meant as a single path component: ordinary names,
 * spaces, non-ASCII text and dots other than "." or ".." pass; the rest fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/safe_name.h"

TEST(SafeName, AcceptsOrdinaryComponents) {
  for (const char* ok : {"T001", "00-1A-2B-3C-4D-5E", "a.b", "...", "名称", "x y"}) {
    EXPECT_TRUE(is_safe_name_component(ok)) << ok;
  }
}

TEST(SafeName, RefusesTraversalSeparatorsAndControls) {
  // Built with an explicit length of 4 so the embedded NUL is kept rather than ending the literal
  // at "ab".
  const std::string with_nul("ab\0c", 4);
  for (std::string bad : {std::string(""), std::string("."), std::string(".."),
                          std::string("a/b"), std::string("/"), with_nul,
                          std::string("a\nb"), std::string("\x7f")}) {
    EXPECT_FALSE(is_safe_name_component(bad)) << bad;
  }
}
