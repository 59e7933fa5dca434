// What a plug-in declares to the server: its printable documents and, optionally, the label layouts it
// offers, and the host it is called with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/documents/documents.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/labellayout/labellayout.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::plugin {

// A label kind with the caption staff see.
struct LabelKindInfo {
  std::string Kind;
  std::string Caption;

  friend bool operator==(const LabelKindInfo&, const LabelKindInfo&) = default;
};

// What the server offers a plug-in besides its store.
struct Services {
  std::vector<LabelKindInfo> LabelKinds;
};

struct Plugin;

// What a plug-in's functions are called with.
struct Host {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<const plugin::Plugin> Plugin;
  std::shared_ptr<time::Clock> Clock;
  plugin::Services Services;
};

inline Host NewHost(std::shared_ptr<store::Store> store, std::shared_ptr<const Plugin> p,
                    std::shared_ptr<time::Clock> clock, Services services) {
  return Host{std::move(store), std::move(p), std::move(clock), std::move(services)};
}

// The order a plug-in's label is filled from.
struct DocumentOrder {
  std::string Number;  // as the print request gave it
  double Value = 0;    // the order total in euros
  bool ValueKnown = false;
  std::vector<std::string> PZNs;  // trimmed, in item order, empty ones kept
};

struct LabelField {
  std::string Caption;
  std::string Value;
};

// What a plug-in's label function answers: a title, caption/value fields and the text of a QR symbol.
struct Label {
  std::string Title;
  std::vector<LabelField> Fields;
  std::string Code;
};

using LabelFunc =
    std::function<Result<plugin::Label>(const Context& ctx, const DocumentOrder& order, const Host& host)>;

// A printable document a plug-in declares.
struct Document {
  std::string Key;
  std::string Caption;
  std::vector<std::string> Channels;  // "pickup", "shipping"; empty: any
  LabelFunc Label;
};

struct DeclaredDocument {
  documents::Type Type;
  plugin::Document Document;
};

// The plug-in's layout of a label kind: (layout, found) or an error.
using LabelLayoutSource = std::function<std::tuple<labellayout::Layout, bool, Error>(
    const Context& ctx, const Host& host, const labellayout::Kind& kind)>;

// A record the label designer previews a label with: an order or a batch.
struct LabelRecord {
  std::string ID;
  std::string Caption;

  friend bool operator==(const LabelRecord&, const LabelRecord&) = default;
};

// The values a label of a kind shows, and the stored logo as a data address (empty when none).
struct LabelContent {
  documents::label::Values Values;
  std::string LogoURL;
};

// What the label designer asks of the server to show a design with real data.
class LabelPreviewService {
 public:
  virtual ~LabelPreviewService() = default;
  virtual Result<std::vector<LabelRecord>> Records(const Context& ctx, const tenant::ID& pharmacy,
                                                   const labellayout::Kind& kind) = 0;
  // An empty record gives the kind's samples.
  virtual Result<LabelContent> Content(const Context& ctx, const tenant::ID& pharmacy, const labellayout::Kind& kind,
                                       std::string_view record) = 0;
  virtual Result<std::string> Draw(const Context& ctx, const tenant::ID& pharmacy, std::string_view record,
                                   const labellayout::Layout& layout) = 0;
};

struct Plugin {
  std::string ID;
  std::vector<DeclaredDocument> Documents;
  LabelLayoutSource LabelLayout;  // may be empty
};

}  // namespace veltrano::plugin
