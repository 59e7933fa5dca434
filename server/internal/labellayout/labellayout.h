// The label layout model: label kinds, the fields and template variables each kind offers, the
// standard layout of every kind, the rules a layout must keep and its legibility warnings. Layouts are
// JSON documents that staff design; the renderer and the printer bench read them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/fwd.h"

namespace veltrano::labellayout {

// A label kind as text, compared byte for byte.
class Kind {
 public:
  Kind() = default;
  // A kind is its text.
  Kind(std::string_view text) : text_(text) {}    // NOLINT(google-explicit-constructor)
  Kind(const char* text) : text_(text) {}         // NOLINT(google-explicit-constructor)
  Kind(const std::string& text) : text_(text) {}  // NOLINT(google-explicit-constructor)

  const std::string& String() const { return text_; }
  // "patient", "stock", "stock-bulk", "prescription", "order-details" or "plugin:<id>/<key>".
  bool Known() const;
  // The prescription imprint prints on a sheet, every other kind on a label.
  bool OnSheet() const;

  friend bool operator==(const Kind&, const Kind&) = default;

 private:
  std::string text_;
};

Kind PluginKind(std::string_view id, std::string_view key);

inline constexpr int kSchemaVersion = 1;
// Baseline distance of text lines, in multiples of the type size.
inline constexpr double kLineHeight = 1.2;

// One placed element; points from the label's top left corner, y downwards.
struct Block {
  std::string ID;
  std::string Type;  // "text", "barcode", "qr", "logo"
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  std::string Binding;  // the field it prints; empty on a hand-drawn text box
  std::string Text;     // a template of a hand-drawn text box
  double FontSize = 0;
  bool Bold = false;
  std::string Align;  // "left", "center", "right"

  static void JsonFields(json::Fields<Block>& f);
  friend bool operator==(const Block&, const Block&) = default;
};

struct Layout {
  int SchemaVersion = 0;
  labellayout::Kind Kind;
  double WidthPt = 0;
  double HeightPt = 0;
  std::vector<Block> Blocks;

  // The blocks of one type, in layout order.
  std::vector<Block> Places(std::string_view type) const;

  static void JsonFields(json::Fields<Layout>& f);
  friend bool operator==(const Layout&, const Layout&) = default;
};

// A value a kind's label can print.
struct Field {
  std::string Binding;
  std::string Type;  // the block type that prints it
  bool Mandatory = false;
  std::string Basis;        // the rule that makes it mandatory
  bool Written = true;      // printed as text (not a barcode, symbol or image)
  bool Repeatable = false;  // a list of lines that may be placed more than once
  int Lines = 1;            // lines it prints at the most
  std::string Sample;
  bool Flow = false;  // long values wrap onto the next line

  static void JsonFields(json::Fields<Field>& f);
  friend bool operator==(const Field&, const Field&) = default;
};

// A name a hand-drawn text box may use as "{{name}}".
struct Variable {
  std::string Name;
  std::string Sample;

  static void JsonFields(json::Fields<Variable>& f);
  friend bool operator==(const Variable&, const Variable&) = default;
};

std::vector<Field> Fields(const Kind& kind);
std::vector<Variable> Variables(const Kind& kind);
std::optional<Field> FieldOf(const Kind& kind, std::string_view binding);
// The layout that prints when no other is chosen; the zero layout for a kind that is not known.
Layout Standard(const Kind& kind);

struct Problem {
  std::string Code;
  std::string Block;
  std::string Binding;

  static void JsonFields(json::Fields<Problem>& f);
  friend bool operator==(const Problem&, const Problem&) = default;
};

// The resolution of the pharmacy's label printers, where a printer profile names none.
inline constexpr int kLabelPrinterDPI = 203;
// The narrowest barcode module a printer of the resolution prints reliably: two of its dots, in points.
double MinimumModule(int dotsPerInch);

// Every rule the layout breaks, in the order of the checks; empty when it keeps them all.
std::vector<Problem> Validate(const Layout& layout);
// The same without the checks of hand-drawn text boxes, for layouts stored when they passed.
std::vector<Problem> ValidateStored(const Layout& layout);
// Text set too small to read ("font_small"), samples that do not fit their block ("text_cut") and
// barcodes whose sample needs thinner bars than a label printer prints ("barcode_too_wide").
std::vector<Problem> Warnings(const Layout& layout);
// The smallest type size the layout prints, in points; 0 when it prints no text.
double SmallestType(const Layout& layout);
// Two decimals, halves away from zero.
double Round(double v);

// A template split into literal text and variables: "{{", blanks, a name (an ASCII letter, then ASCII
// letters and digits), optionally "??" and a fallback in single or double quotes, blanks, "}}".
// Anything else is literal text.
struct TemplatePart {
  bool Variable = false;
  std::string Text;  // the literal text, or the variable's name
  std::optional<std::string> Fallback;

  friend bool operator==(const TemplatePart&, const TemplatePart&) = default;
};
std::vector<TemplatePart> ParseTemplate(std::string_view text);
// The template with each variable replaced by lookup(name), or its fallback (else nothing) when
// lookup has no value.
std::string FillTemplate(std::string_view text,
                         const std::function<std::optional<std::string>(std::string_view)>& lookup);

void to_json(json::Writer& w, const Kind& k);
Error from_json(const json::Value& j, Kind& k, json::Decoder& d);

}  // namespace veltrano::labellayout
