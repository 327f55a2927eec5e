/*
 * Checks the canonical form that cleanPath gives a request path, first with a table of chosen
 * cases and then with every short string over the bytes that matter to folding. The second test
 * has no expected texts: it hands input and result to a property check taken from the fuzzing
 * code.
 */
#include "telemetry/http/clean_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/clean_path_properties.hpp"

namespace telemetry::http {
namespace {

using std::string_view_literals::operator""sv;

TEST(CleanPath, Canonicalises) {
  // A final slash survives only if the path itself ends in one: "/v1/./" gives "/v1/" but "/v1/."
  // gives "/v1". Percent escapes are left undecoded, so "%2E" is not a dot. The case with a zero
  // byte needs its sv suffix, as a plain literal would end at that byte.
  const struct {
    std::string_view path;
    std::string_view expected;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"v1", "/v1"},
      {"v1/", "/v1/"},
      {"/v1", "/v1"},
      {"//v1", "/v1"},
      {"/v1//", "/v1/"},
      {"/v1/", "/v1/"},
      {"/a//b///c", "/a/b/c"},
      {"///", "/"},
      {"/./v1", "/v1"},
      {"/v1/.", "/v1"},
      {"/v1/./", "/v1/"},
      {"/a/./b/.", "/a/b"},
      {".", "/"},
      {"./", "/"},
      {"/./", "/"},
      {"/x/../v1", "/v1"},
      {"/../v1", "/v1"},
      {"/../../v1", "/v1"},
      {"../v1", "/v1"},
      {"..", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../../..", "/"},
      {"/a/b/../../../c", "/c"},
      {"/a/b/c/../../d", "/a/d"},
      {"a/./b/../c/", "/a/c/"},
      {"/a/b//..//c", "/a/c"},
      {"/...", "/..."},
      {"/a/..b", "/a/..b"},
      {"/a/b..", "/a/b.."},
      {"/.a", "/.a"},
      {"/a.", "/a."},
      {"/%2E/v1", "/%2E/v1"},
      {"/%2E%2E/v1", "/%2E%2E/v1"},
      {"/%2Fv1", "/%2Fv1"},
      {"/\x00"
       "/./b"sv,
       "/\x00"
       "/b"sv},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.path)));
    EXPECT_EQ(cleanPath(c.path), c.expected);
  }
}

// Every string of up to 6 bytes over {'/', '.', 'a'}: the shapes that the folding rules act on.
std::vector<std::string> smallPaths() {
  std::vector<std::string> paths = {""};
  // Paths from this index on are the longest so far. Each round extends only those, so no string
  // is made twice.
  std::size_t longest_start = 0;
  while (paths.back().size() < 6) {
    // Fixed before the loop, because the loop appends to the same vector.
    const std::size_t longest_end = paths.size();
    for (std::size_t i = longest_start; i < longest_end; ++i) {
      for (char byte : {'/', '.', 'a'}) paths.push_back(paths[i] + byte);
    }
    longest_start = longest_end;
  }
  return paths;
}

TEST(CleanPath, ResultIsCanonicalAndStable) {
  const std::vector<std::string> paths = smallPaths();
  // 1 + 3 + 9 + 27 + 81 + 243 + 729, one term for each length from 0 to 6.
  ASSERT_EQ(paths.size(), 1093u);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string clean = cleanPath(path);
    EXPECT_EQ(fuzz::brokenCleanPathProperty(path, clean), "") << clean;
  }
}

}  // namespace
}  // namespace telemetry::http
