// The embedded front end as the window is served it: fallbacks, media types, the page's policy,
// and bytes equal to the front end's build output.
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/assets_table.h"

namespace brenvik::shell {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
// the byte comparison below then reports as a mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the policy's hash source for some bytes. The 32-byte SHA-256 digest base64-encodes to 44
// characters, which fits the 64-byte buffer. The result is 'sha256-' plus those characters, in
// single quotes.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(written)) +
         "'";
}

// The table's one file whose path starts and ends as given.
std::string table_path(std::string_view prefix, std::string_view suffix) {
  // Returns the first match in table order. With no match it records a failure and returns an
  // empty path, so the test goes on and the case using it fails.
  for (const auto& asset : embedded_assets())
    if (asset.path.starts_with(prefix) && asset.path.ends_with(suffix))
      return std::string(asset.path);
  ADD_FAILURE() << "no " << prefix << "*" << suffix << " in the table";
  return "";
}

TEST(Assets, EveryServedFileEqualsTheBuildOutput) {
  size_t files = 0;
  // Each regular file under the build output must be served under its relative path, with a
  // leading slash and forward separators, and with identical bytes.
  for (const auto& item : fs::recursive_directory_iterator(BRENVIK_UI_DIST)) {
    if (!item.is_regular_file())
      continue;
    ++files;
    std::string path = "/" + fs::relative(item.path(), BRENVIK_UI_DIST).generic_string();
    auto served = serve_asset(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->entry, path);
    EXPECT_TRUE(served->bytes == read_file(item.path())) << path;
  }
  // With the loop above, equal counts mean the table holds nothing beyond the build output. The
  // second check keeps an empty output directory from passing.
  EXPECT_EQ(files, embedded_assets().size());
  EXPECT_GT(files, 0u);
}

TEST(Assets, RequestsResolveWithFallbacksAndMediaTypes) {
  const std::string css = table_path("/assets/index-", ".css");
  const std::string script = table_path("/assets/index-", ".js");
  struct Case {
    std::string request, entry;
    std::string_view type;
    bool policy;
  };
  // A request that names no file, with or without a trailing slash, falls back to the page, and
  // only the page carries a policy. A trailing slash or an encoded slash still reaches the named
  // file.
  const Case cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},
      {"/settings/", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/no/such/file.js", "/index.html", "text/html", true},
      {css, css, "text/css", false},
      {css + "/", css, "text/css", false},
      {script, script, "text/javascript", false},
      {"/licenses/space-grotesk-OFL.txt", "/licenses/space-grotesk-OFL.txt", "text/plain", false},
      {"/licenses%2Fspace-grotesk-OFL.txt", "/licenses/space-grotesk-OFL.txt", "text/plain", false},
      {table_path("/assets/space-grotesk-", ".woff2"),
       table_path("/assets/space-grotesk-", ".woff2"), "font/woff2", false},
      {table_path("/assets/harvenorquist-avatar", ".png"),
       table_path("/assets/harvenorquist-avatar", ".png"), "image/png", false},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->entry, c.entry) << c.request;
    EXPECT_EQ(served->media_type, c.type) << c.request;
    EXPECT_EQ(served->policy.has_value(), c.policy) << c.request;
  }
}

TEST(Assets, PagePolicyNamesTheDirectivesAndEveryScriptServed) {
  auto page = serve_asset("/");
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->policy.has_value());
  const std::string& policy = *page->policy;
  EXPECT_TRUE(policy.starts_with(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'; "
      "img-src 'self' data:; script-src 'self' 'sha256-"))
      << policy;
  size_t scripts = 0;
  for (const auto& asset : embedded_assets()) {
    if (!asset.path.ends_with(".js"))
      continue;
    ++scripts;
    auto served = serve_asset(asset.path);
    ASSERT_TRUE(served.has_value());
    // The leading space ties each hash to a whole source entry in the directive.
    EXPECT_NE(policy.find(" " + sha256_source(served->bytes)), std::string::npos) << asset.path;
  }
  EXPECT_GE(scripts, 1u);
  // The directives, then one source per script after "'self'".
  size_t sources = 0;
  // Stepping one past each hit counts every hash source. This shows the policy holds none beyond
  // the scripts checked above.
  for (size_t at = policy.find("'sha256-"); at != std::string::npos;
       at = policy.find("'sha256-", at + 1))
    ++sources;
  EXPECT_EQ(sources, scripts);
  // A fallback route gets exactly the page's policy.
  EXPECT_EQ(serve_asset("/settings")->policy, policy);
}

TEST(Assets, RequestPathsAreNormalized) {
  // Empty and "/" map to the page. A missing leading slash is added and one trailing slash is
  // dropped, so "/a//" keeps one. Valid escapes decode, while "%zz", "%4" or a lone "%" stay as
  // written.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"}, {"/", "/index.html"}, {"a", "/a"},      {"/a/", "/a"},
      {"/a//", "/a/"},     {"/%41%62", "/Ab"},   {"/%zz", "/%zz"}, {"/%4", "/%4"},
      {"/100%", "/100%"},  {"/a%20b", "/a b"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(normalize_request_path(in), out) << in;
}

TEST(Assets, DamagedStreamsAreErrors) {
  const auto& first = embedded_assets().front();
  std::string_view stream(reinterpret_cast<const char*>(first.brotli), first.brotli_size);
  // Decompression must give exactly the expected size. A halved stream, a size one short or one
  // over, and non-Brotli bytes all give no value.
  EXPECT_TRUE(brotli_decompress(stream, first.size).has_value());
  EXPECT_FALSE(brotli_decompress(stream.substr(0, stream.size() / 2), first.size).has_value());
  EXPECT_FALSE(brotli_decompress(stream, first.size - 1).has_value());
  EXPECT_FALSE(brotli_decompress(stream, first.size + 1).has_value());
  EXPECT_FALSE(brotli_decompress("not brotli at all", 10).has_value());
}

TEST(Assets, MediaTypesFallBackOnContents) {
  // "/x" has no extension, so the type comes from the leading bytes. Unrecognised contents fall
  // back to application/octet-stream.
  EXPECT_EQ(media_type_of("/x", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(media_type_of("/x", "wOF2...."), "font/woff2");
  EXPECT_EQ(media_type_of("/x", "<!doctype html><p>"), "text/html");
  EXPECT_EQ(media_type_of("/x", "plain"), "application/octet-stream");
}

}  // namespace
}  // namespace brenvik::shell
