// Collaborators that the tests of several document sources share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/filed.h"
#include "server/app/documents/sources.h"

namespace veltrano::app {

inline time::Zone berlin() { return *time::LoadZone("Europe/Berlin"); }
inline time::Time at(std::string_view text) { return *time::ParseRFC3339(text); }

// A named pharmacy in Berlin unless changed; fail makes every read fail.
class fakeLetterhead final : public letterheadSource {
 public:
  repository::settings::Letterhead head = [] {
    repository::settings::Letterhead h;
    h.Name = "Linden-Apotheke";
    h.Street = "Hauptstr. 1";
    h.City = "Berlin";
    return h;
  }();
  Error fail;
  Result<repository::settings::Letterhead> Letterhead(const Context&, const tenant::ID&) const override {
    if (fail) return Fail(fail);
    return head;
  }
};

// Keeps what the protocol generators were handed.
struct capturedProtocols {
  std::optional<documents::protocol::Record> flower;
  std::optional<documents::protocol::Options> flowerOptions;
  std::optional<documents::extract::Run> run;
  std::optional<documents::extract::Options> runOptions;

  // Generators that record into seen and answer "flower-pdf" or "extract-pdf".
  static protocolGenerators into(const std::shared_ptr<capturedProtocols>& seen) {
    protocolGenerators g;
    g.Flower = [seen](const documents::protocol::Record& r, const documents::protocol::Options& o) {
      seen->flower = r;
      seen->flowerOptions = o;
      return std::string("flower-pdf");
    };
    g.Extract = [seen](const documents::extract::Run& r, const documents::extract::Options& o) {
      seen->run = r;
      seen->runOptions = o;
      return std::string("extract-pdf");
    };
    return g;
  }
};

}  // namespace veltrano::app
