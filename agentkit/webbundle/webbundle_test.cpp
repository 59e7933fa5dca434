#include "agentkit/webbundle/webbundle.h"

#include <gtest/gtest.h>

namespace veltrano::webbundle {
namespace {

TEST(ContentType, ByExtensionOfTheLastElement) {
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

}  // namespace
}  // namespace veltrano::webbundle
