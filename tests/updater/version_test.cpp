/*
 * Tests the updater's text handling without a server or an application: how strictly a semantic
 * version is read, when an offered version counts as different from the running one, and what a
 * release manifest must contain. Both parsers report bad input through an empty result, which is
 * checked over lists of bad texts, each printed when it is wrongly accepted.
 */
#include <gtest/gtest.h>

#include "app/updater/release_manifest.hpp"
#include "app/updater/version_differs.hpp"

namespace morvalen::updater {
namespace {

TEST(VersionDiffers, OnlyTheExactRunningVersionIsNotOffered) {
  const auto running = *parse_semver("0.1.69");
  // The test is for inequality, not order: 0.1.68 and 0.1.69-rc.1 both come before 0.1.69 and are
  // still offered.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.1.69", false},        {"0.1.70", true},        {"0.1.68", true},  // lower too
      {"1.1.69", true},         {"0.2.69", true},        {"0.1.69-rc.1", true},
      {"0.1.69+build.7", true}, {"0.1.69-rc.1+b", true},
  };
  for (const auto& [offered, differs] : cases) {
    const auto v = parse_semver(offered);
    ASSERT_TRUE(v) << offered;
    EXPECT_EQ(version_differs(running, *v), differs) << offered;
  }
  // Pre-release and build metadata are compared, not ignored.
  EXPECT_FALSE(version_differs(*parse_semver("1.0.0-rc.1+b.2"), *parse_semver("1.0.0-rc.1+b.2")));
  EXPECT_TRUE(version_differs(*parse_semver("1.0.0-rc.1+b.2"), *parse_semver("1.0.0-rc.1+b.3")));
  EXPECT_TRUE(version_differs(*parse_semver("1.0.0-rc.1"), *parse_semver("1.0.0-rc.2")));
}

TEST(VersionDiffers, SemanticVersionTextIsReadStrictly) {
  const auto v = parse_semver("1.2.3-alpha.1-x+build.01-y");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "alpha.1-x");
  EXPECT_EQ(v->build, "build.01-y");  // leading zeros are allowed in build metadata
  // The last text starts with 2^64, one more than 64 unsigned bits can hold: it must fail, not
  // wrap to 0. "1.2.3-01" fails because a numeric pre-release part may not have a leading zero.
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a+b", " 1.2.3", "1.2.3 ",
                          "1.-2.3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(ReleaseManifest, NamesTheVersionAndThisPlatformsPackage) {
  // The other platform comes first, so a parser that simply took the first entry would fail here.
  const auto r = parse_release_manifest(R"({
    "version": "0.2.0", "notes": "fixes", "pub_date": "2026-12-01T00:00:00Z",
    "platforms": {
      "windows-x86_64": {"url": "https://h/w.msi", "signature": "d2luZG93cw=="},
      "linux-x86_64": {"url": "https://h/morvalen", "signature": "bGludXg="}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "0.2.0");
  EXPECT_EQ(r->notes, "fixes");
  EXPECT_EQ(r->date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(r->url, "https://h/morvalen");
  EXPECT_EQ(r->signature, "bGludXg=");

  // A field of the wrong type is refused like a missing one, even notes, which the download does
  // not need.
  for (
      const char* bad : {
          "not json",
          "[]",
          R"({"platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
          R"({"version": 2, "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
          R"({"version": "0.2.0"})",
          R"({"version": "0.2.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
          R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "u"}}})",
          R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": 1, "signature": "s"}}})",
          R"({"version": "0.2.0", "notes": 5, "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
      }) {
    EXPECT_FALSE(parse_release_manifest(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvalen::updater
