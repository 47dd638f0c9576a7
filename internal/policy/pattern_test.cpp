/*
 * Table tests for MatchPattern. They cover whole-name matching, "*" and "?" that never cross "/",
 * classes with negation and quoting, and malformed patterns that fail with ErrBadPattern whatever
 * the name.
 */
#include "internal/policy/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlend::policy {
namespace {

TEST(Pattern, Matching) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"nginx.service", "nginx.service", true},
      {"nginx.service", "nginx.service2", false},
      {"nginx.service", "xnginx.service", false},
      {"app-*.service", "app-web.service", true},
      {"app-*.service", "app-.service", true},
      {"app-*.service", "app.service", false},
      {"*.service", "ssh.service", true},
      {"*.service", "ssh.socket", false},
      {"*", "a/b", false},
      {"*/b", "a/b", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "aüc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[abz-]x", "-x", false},  // malformed: handled below
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"*a*b*c*", "xxaxxbxxcxx", true},
      {"*a*b*c*", "xxaxxcxxbxx", false},
      {"", "", true},
      {"", "a", false},
      {"getty@*.service", "getty@tty1.service", true},
  };
  for (const Case& c : cases) {
    auto m = MatchPattern(c.pattern, c.name);
    // "[abz-]x" is malformed because a '-' directly before ']' leaves the range incomplete, so the
    // case checks for failure instead of a match result.
    if (c.pattern == "[abz-]x") {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " vs " << c.name;
  }
  // Each of these breaks one compile rule: an unclosed or empty class, a missing range end, an
  // unquoted leading '-', or a lone trailing backslash.
  for (std::string bad : {"[", "[]", "[]a]", "[a", "[a-", "[a-]", "[-a]", "[^]", "x\\", "[\\",
                          "ok*[z", "nginx.service\\"}) {
    auto m = MatchPattern(bad, "probe.service");
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(base::Is(m.error(), ErrBadPattern));
    EXPECT_EQ(m.error().Message(), "syntax error in pattern");
  }
  // Long names and patterns stay linear.
  EXPECT_FALSE(*MatchPattern(std::string(200, '*') + "b", std::string(4000, 'a')));
}

}  // namespace
}  // namespace morlend::policy
