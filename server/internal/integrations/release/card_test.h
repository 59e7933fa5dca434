// Test cards: keys and self-signed certificates made with the openssl tool, and their signatures.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "base/codec.h"
#include "server/internal/domain/signatures/signatures.h"

namespace veltrano::release {

// Runs the openssl tool to create a throwaway key and self-signed certificate in a temporary
// directory, then signs payloads with that key. The constructor does the generation and records
// whether it succeeded, so a test asks ok() before using the card. Both certificate() and sign()
// read openssl's output files back and return them Base64-encoded. The destructor removes the
// directory with everything in it.
class Card {
 public:
  explicit Card(const std::string& keyArgs) {
    // The process id separates test processes running at once, the counter separates cards within
    // one process: the first two cards of process 4711 get the endings 4711-0 and 4711-1.
    dir_ = std::filesystem::temp_directory_path() /
           ("vt-release-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    ok_ = run("openssl req -x509 -newkey " + keyArgs + " -nodes -subj /CN=Dr.\\ Anna\\ Muster -days 2 -keyout " +
              path("key.pem") + " -outform DER -out " + path("cert.der")) == 0;
  }
  ~Card() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  signatures::Certificate certificate() const {
    return signatures::Certificate{"CN=Dr. Anna Muster", "1", {codec::Base64Encode(read("cert.der"))}};
  }
  std::string sign(const std::string& payload, const std::string& digest) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(path("payload"), std::ios::binary) << payload;
    run("openssl dgst -" + digest + " -sign " + path("key.pem") + " -out " + path("sig") + " " + path("payload"));
    return codec::Base64Encode(read("sig"));
  }

 private:
  static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace veltrano::release
