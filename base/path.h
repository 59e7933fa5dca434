// Slash-separated paths with Go's path rules, the same on every platform the programs run on.
#pragma once

#include <string>
#include <string_view>

namespace veltrano::path {

// The shortest path naming the same file by lexical processing alone: repeated slashes collapse, "."
// elements go, ".." removes the element before it (and above the root stays at the root), and no
// trailing slash remains except for "/" itself. "" gives ".". Unlike std::filesystem's
// lexically_normal, "/data/" and "/data" clean to one path.
std::string Clean(std::string_view p);

// Everything but the last element, cleaned ("/a/b" gives "/a", "/a" gives "/", "a" gives ".").
std::string Dir(std::string_view p);

// The last element without trailing slashes ("/a/b/" gives "b", "/" gives "/", "" gives ".").
std::string Base(std::string_view p);

}  // namespace veltrano::path
