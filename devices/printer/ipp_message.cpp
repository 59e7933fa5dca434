/*
 * Builds IPP requests as byte strings and parses answers back into groups of attributes.
 * ippEncoder appends to one buffer in wire order, so its calls must come in that order: header,
 * group tag, attributes, end tag. decodeIPP walks an answer once and stores values as views into a
 * buffer that the message owns together with its copies. The lookups on the message give 0, false
 * or empty for absent or misshapen values, and the functions at the end map state numbers and
 * status codes to the printer's own types.
 */
#include "devices/printer/ipp_message.h"

#include "base/text.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The caller must have checked that at + 1 is inside b. The casts to uint8_t keep a byte such as
// 0x80 from being sign-extended where char is signed.
std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

std::uint32_t get32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

// nullptr tells the caller to leave the attribute out, for 0 as for an unknown value.
const char* scalingKeyword(std::uint8_t scaling) {
  switch (scaling) {
    case 1: return "none";
    case 2: return "fit";
    case 3: return "auto-fit";
    default: return nullptr;
  }
}

}  // namespace

// A value of another length reads as 0, the same as a missing attribute: 00 03 is 0, while 00 00
// 00 03 is 3.
std::int32_t ippValue::Int() const {
  if (Data.size() != 4) return 0;
  return static_cast<std::int32_t>(get32(Data, 0));
}

bool ippValue::Bool() const { return Data.size() == 1 && Data[0] != '\0'; }

std::vector<std::string> ippAttribute::texts() const {
  std::vector<std::string> out;
  out.reserve(Values.size());
  for (const auto& v : Values) out.push_back(v.Text());
  return out;
}

const ippAttribute* ippMessage::attr(std::string_view name) const {
  for (const auto& g : groups) {
    for (const auto& a : g.Attributes) {
      if (a.Name == name) return &a;
    }
  }
  return nullptr;
}

std::int32_t ippMessage::integer(std::string_view name) const {
  const ippAttribute* a = attr(name);
  return a && !a->Values.empty() ? a->Values.front().Int() : 0;
}

std::vector<std::string> ippMessage::texts(std::string_view name) const {
  const ippAttribute* a = attr(name);
  return a ? a->texts() : std::vector<std::string>{};
}

std::string ippMessage::statusMessage() const {
  const ippAttribute* a = attr("status-message");
  return a && !a->Values.empty() ? a->Values.front().Text() : "";
}

ippEncoder::ippEncoder(std::uint16_t operation, std::uint32_t requestID) {
  out_ = {'\x02', '\x00'};
  put16(out_, operation);
  put32(out_, requestID);
}

ippEncoder& ippEncoder::group(std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  return *this;
}

// An empty name writes length 0, which marks a further value of the attribute before it; more()
// relies on this. An integer 1 named copies becomes 21 00 06, the name, 00 04, 00 00 00 01.
ippEncoder& ippEncoder::attr(std::uint8_t tag, std::string_view name, std::string_view value) {
  out_.push_back(static_cast<char>(tag));
  put16(out_, static_cast<std::uint16_t>(name.size()));
  out_.append(name);
  put16(out_, static_cast<std::uint16_t>(value.size()));
  out_.append(value);
  return *this;
}

ippEncoder& ippEncoder::integer(std::uint8_t tag, std::string_view name, std::int32_t number) {
  std::string value;
  put32(value, static_cast<std::uint32_t>(number));
  return attr(tag, name, value);
}

ippEncoder& ippEncoder::done() { return group(kIPPEndOfAttributes); }

// IPP wants the charset first and the language second, so the order is fixed. The group stays open
// for the caller's own operation attributes.
ippEncoder& ippEncoder::operationHeader(std::string_view printerURI) {
  return group(kIPPOperationGroup)
      .text(kIPPCharset, "attributes-charset", "utf-8")
      .text(kIPPLanguage, "attributes-natural-language", "en")
      .text(kIPPURI, "printer-uri", printerURI);
}

std::string encodeGetPrinterAttributes(std::string_view printerURI, std::uint32_t requestID) {
  // An attribute that statusFromIPP reads has to be requested here; the printer may leave out what
  // isn't asked for.
  static constexpr std::string_view wanted[] = {"printer-state",
                                                "printer-state-reasons",
                                                "printer-state-message",
                                                "printer-is-accepting-jobs",
                                                "printer-make-and-model",
                                                "printer-name",
                                                "media-supported",
                                                "media-default",
                                                "media-ready",
                                                "print-scaling-supported"};
  ippEncoder e(kIPPGetPrinterAttributes, requestID);
  e.operationHeader(printerURI).text(kIPPKeyword, "requested-attributes", wanted[0]);
  for (std::size_t i = 1; i < std::size(wanted); ++i) e.more(kIPPKeyword, wanted[i]);
  return std::move(e.done()).bytes();
}

std::string encodePrintJobForTransport(std::string_view printerURI, std::uint32_t requestID, bool fitToPage,
                                       const Job& job) {
  ippEncoder e(kIPPPrintJob, requestID);
  e.operationHeader(printerURI)
      .text(kIPPName, "job-name", job.Name)
      .text(kIPPMimeType, "document-format", job.Format)
      .group(kIPPJobGroup)
      .integer(kIPPInteger, "copies", static_cast<std::int32_t>(job.Copies))
      .text(kIPPKeyword, "sides", job.Duplex ? "two-sided-long-edge" : "one-sided");
  if (!job.Media.empty()) e.text(kIPPKeyword, "media", job.Media);
  // 1 is sent as 3 and 2 as 4; other values leave the attribute out.
  if (job.Orientation == 1 || job.Orientation == 2) {
    e.integer(kIPPEnum, "orientation-requested", job.Orientation == 1 ? 3 : 4);
  }
  if (const char* scaling = scalingKeyword(job.Scaling)) e.text(kIPPKeyword, "print-scaling", scaling);
  // Scaling 3 gets print-scaling alone. The explicit length 1 matters for "\0", which would
  // otherwise make an empty view.
  if (fitToPage && (job.Scaling == 1 || job.Scaling == 2)) {
    e.attr(kIPPBoolean, "fit-to-page", job.Scaling == 2 ? std::string_view("\x01", 1) : std::string_view("\0", 1));
  }
  std::string out = std::move(e.done()).bytes();
  // The document follows the end tag raw, without a length, so no attribute may be added after
  // done().
  out.append(job.Document);
  return out;
}

std::string encodeGetJobAttributes(std::string_view printerURI, std::uint32_t requestID, std::int32_t jobID) {
  ippEncoder e(kIPPGetJobAttributes, requestID);
  e.operationHeader(printerURI)
      .integer(kIPPInteger, "job-id", jobID)
      .text(kIPPKeyword, "requested-attributes", "job-state")
      .more(kIPPKeyword, "job-state-reasons")
      .more(kIPPKeyword, "job-state-message")
      .more(kIPPKeyword, "job-id");
  return std::move(e.done()).bytes();
}

Result<ippMessage> decodeIPP(std::string answer) {
  ippMessage m;
  // Moved to its final place before views are taken: the values point into this buffer, and the
  // shared pointer keeps it in place when the message is moved or copied.
  m.answer_ = std::make_shared<const std::string>(std::move(answer));
  const std::string_view b = *m.answer_;
  if (b.size() < 8) {
    return Fail(errors::Errorf("%w: %d bytes is shorter than an IPP header", kErrMalformedResponse, b.size()));
  }
  m.status = get16(b, 2);
  m.requestID = get32(b, 4);
  // p never passes b.size(), because each step is checked before it is taken; the unsigned
  // subtractions below depend on that.
  std::size_t p = 8, values = 0;
  while (true) {
    if (p >= b.size()) {
      return Fail(errors::Errorf("%w: attributes end without an end-of-attributes tag", kErrMalformedResponse));
    }
    const auto tag = static_cast<std::uint8_t>(b[p++]);
    if (tag == kIPPEndOfAttributes) {
      m.data = b.substr(p);
      return m;
    }
    // Starts a new group even when the tag repeats, so attributes of equal groups stay apart.
    if (tag <= 0x0F) {
      m.groups.push_back(ippGroup{tag, {}});
      continue;
    }
    if (m.groups.empty()) {
      return Fail(errors::Errorf("%w: attribute with tag %#02x before any group", kErrMalformedResponse, tag));
    }
    // Counts further values too, not just named attributes; the 4097th value fails.
    if (++values > kMaxIPPValues) {
      return Fail(errors::Errorf("%w: more than %d attributes", kErrMalformedResponse, kMaxIPPValues));
    }
    if (b.size() - p < 2) return Fail(errors::Errorf("%w: truncated attribute name length", kErrMalformedResponse));
    const std::size_t n = get16(b, p);
    // The 4 is the two length fields around the name. With 00 05 and two name bytes left, 4 is
    // less than 9 and the message is refused.
    if (b.size() - p < n + 4) {
      return Fail(errors::Errorf("%w: attribute name of %d bytes runs past the message", kErrMalformedResponse, n));
    }
    std::string name(b.substr(p + 2, n));
    const std::size_t v = get16(b, p + 2 + n);
    const std::size_t valueAt = p + 4 + n;
    if (b.size() - valueAt < v) {
      return Fail(errors::Errorf("%w: attribute %q claims %d value bytes, %d remain", kErrMalformedResponse, name, v,
                                 b.size() - valueAt));
    }
    const ippValue value{tag, b.substr(valueAt, v)};
    p = valueAt + v;
    ippGroup& g = m.groups.back();
    // A nameless value joins the attribute before it in the same group. Directly after a group tag
    // there is none, so it becomes an attribute with an empty name.
    if (name.empty() && !g.Attributes.empty()) {
      g.Attributes.back().Values.push_back(value);
    } else {
      g.Attributes.push_back(ippAttribute{std::move(name), {value}});
    }
  }
}

// Any other number, including the 0 that integer() gives for a missing attribute, maps to the zero
// state.
PrinterState printerStateFromIPP(std::int32_t state) {
  switch (state) {
    case 3: return PrinterState::kIdle;
    case 4: return PrinterState::kProcessing;
    case 5: return PrinterState::kStopped;
    default: return PrinterState{0};
  }
}

JobState jobStateFromIPP(std::int32_t state) {
  switch (state) {
    case 3: return JobState::kPending;
    case 4: return JobState::kHeld;
    case 5: return JobState::kProcessing;
    case 6: return JobState::kStopped;
    case 7: return JobState::kCanceled;
    case 8: return JobState::kAborted;
    case 9: return JobState::kCompleted;
    default: return JobState{0};
  }
}

Error ippStatusError(std::uint16_t status, std::string_view message) {
  if (status <= 0x00FF) return {};
  // Stays in force for codes that no branch below claims, such as 0x0200, 0x0503 or 0x0600.
  Error sentinel = kErrMalformedResponse;
  if (status >= 0x0400 && status <= 0x04FF) {
    sentinel = kErrJobRejected;
  } else if (status == 0x0502 || status == 0x0506 || status == 0x0507) {
    sentinel = kErrOffline;
  } else if (status == 0x0504 || status == 0x0505) {
    sentinel = kErrStopped;
  }
  const std::string_view m = text::TrimSpace(message);
  if (!m.empty()) return errors::Errorf("%w: %s (IPP %#04x)", sentinel, std::string(m), status);
  return errors::Errorf("%w: IPP status %#04x", sentinel, status);
}

}  // namespace veltrano::devices::printer
