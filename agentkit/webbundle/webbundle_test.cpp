/*
 * Pins how the web bundle names content types, looks up files, walks a tree and recognises a
 * placeholder build. The tests share no state: the file system ones build a small in-memory MapFS
 * from path and content pairs, and the table-driven ones label a failure with the name under test.
 */
#include "agentkit/webbundle/webbundle.h"

#include <gtest/gtest.h>

namespace veltrano::webbundle {
namespace {

TEST(ContentType, ByExtensionOfTheLastElement) {
  // Only the text after the last dot of the last path element counts: "archive.html.gz" is judged
  // by "gz", and the dot in "a.b/readme" belongs to a directory.
  const std::pair<const char*, const char*> cases[] = {
      {"index.HTML", "text/html; charset=utf-8"},
      {"assets/app.min.JS", "text/javascript; charset=utf-8"},
      {"assets/site.css", "text/css; charset=utf-8"},
      {"img/logo.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"icons/x.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"fonts/inter.woff2", "font/woff2"},
      {"logo", "application/octet-stream"},
      {"a.b/readme", "application/octet-stream"},
      {"data.json", "application/octet-stream"},
      {"archive.html.gz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentType(name), want) << name;
}

TEST(HasFile, OnlyValidNamesOfFiles) {
  const MapFS fsys({{"index.html", "<!doctype html>"}, {"assets/app.js", "x"}});
  // Names are matched as written, not cleaned first: "assets/../index.html" would resolve to an
  // existing file, yet it must be refused.
  const std::pair<const char*, bool> cases[] = {
      {"index.html", true},
      {"assets/app.js", true},
      {"", false},
      {"/index.html", false},
      {"assets/../index.html", false},
      {"./index.html", false},
      {"assets", false},
      {"assets/", false},
      {".", false},
      {"missing.js", false},
      {"assets//app.js", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(HasFile(fsys, name), want) << name;
}

TEST(MapFS, ReadsFilesAndWalksInGoOrder) {
  // Directories exist only through the names below them, so "a" and "a/b" have no entries of their
  // own. As whole strings "a-b.js" precedes "a/c.js", because '-' (0x2D) is less than '/' (0x2F).
  const MapFS fsys({{"a-b.js", "1"}, {"a/c.js", "2"}, {"a/b/d.css", "3"}, {"index.html", "4"}, {"z/skip.js", "5"}});
  EXPECT_EQ(fsys.ReadFile("a/c.js").value_or("?"), "2");
  EXPECT_FALSE(fsys.ReadFile("a").has_value());
  EXPECT_TRUE(errors::Is(fsys.ReadFile("missing").error(), errors::kErrNotExist));
  EXPECT_FALSE(fsys.ReadFile("../a-b.js").has_value());
  EXPECT_FALSE(fsys.ReadDir("index.html").has_value());

  std::vector<std::string> seen;
  Error err = WalkDir(fsys, ".", [&](std::string_view path, bool is_dir, const Error& e) -> Error {
    EXPECT_FALSE(e) << path;
    seen.push_back(std::string(path) + (is_dir ? "/" : ""));
    // The path is recorded before this return, so "z/" is seen while "z/skip.js" is not; the skip
    // must not surface as the walk's error.
    return path == "z" ? kErrSkipDir : Error{};
  });
  EXPECT_FALSE(err);
  // Within a directory "a" sorts before "a-b.js", so the walk is not the sorted list of full names.
  EXPECT_EQ(seen, (std::vector<std::string>{"./", "a/", "a/b/", "a/b/d.css", "a/c.js", "a-b.js", "index.html", "z/"}));

  // Unlike kErrSkipDir, an ordinary error from the callback must end the walk and reach the caller
  // still recognisable by errors::Is.
  Error stop = errors::New("stop");
  EXPECT_TRUE(errors::Is(
      WalkDir(fsys, ".", [&](std::string_view path, bool, const Error&) { return path == "a/c.js" ? stop : Error{}; }),
      stop));
}

TEST(IsPlaceholder, AnUnreadableIndexCountsAsThePlaceholderBuild) {
  using files = std::map<std::string, std::string, std::less<>>;
  // In the last case "index.html" is a directory, so reading it fails just as when it is absent.
  const std::vector<std::pair<files, bool>> cases = {
      {{{"index.html", "<!doctype html><meta name=\"veltrano-webui-placeholder\">"}}, true},
      {{{"index.html", "<!doctype html><div id=\"app\"></div>"}}, false},
      {{{"assets/app.js", "1"}}, true},
      {{{"index.html/inner", "1"}}, true},
  };
  // The label dereferences begin(), so a case with an empty map needs another label.
  for (const auto& [content, want] : cases) EXPECT_EQ(IsPlaceholder(MapFS(content)), want) << content.begin()->first;
}

}  // namespace
}  // namespace veltrano::webbundle
