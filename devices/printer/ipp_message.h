// The IPP/2.0 message layer of the IPP printer (RFC 8010): the three requests the system sends, the
// decoding of an answer into groups of attributes, and the reading of printer states, job states and
// status codes. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "devices/printer/printer.h"

namespace veltrano::devices::printer {

inline constexpr std::size_t kMaxIPPValues = 4096;

inline constexpr std::uint8_t kIPPOperationGroup = 0x01, kIPPJobGroup = 0x02, kIPPEndOfAttributes = 0x03;
inline constexpr std::uint8_t kIPPInteger = 0x21, kIPPBoolean = 0x22, kIPPEnum = 0x23, kIPPName = 0x42,
                              kIPPKeyword = 0x44, kIPPURI = 0x45, kIPPCharset = 0x47, kIPPLanguage = 0x48,
                              kIPPMimeType = 0x49;
inline constexpr std::uint16_t kIPPPrintJob = 0x0002, kIPPGetJobAttributes = 0x0009, kIPPGetPrinterAttributes = 0x000B;

struct ippValue {
  std::uint8_t Tag = 0;
  // A view into the answer the message keeps.
  std::string_view Data;

  std::int32_t Int() const;
  bool Bool() const;
  std::string Text() const { return std::string(Data); }
};

struct ippAttribute {
  std::string Name;
  std::vector<ippValue> Values;

  std::vector<std::string> texts() const;
};

struct ippGroup {
  std::uint8_t Tag = 0;
  std::vector<ippAttribute> Attributes;
};

class ippMessage {
 public:
  std::uint16_t status = 0;
  std::uint32_t requestID = 0;
  std::vector<ippGroup> groups;
  std::string_view data;

  // The first attribute of that exact name, groups and attributes in wire order.
  const ippAttribute* attr(std::string_view name) const;
  std::int32_t integer(std::string_view name) const;
  std::vector<std::string> texts(std::string_view name) const;
  std::string statusMessage() const;

 private:
  friend Result<ippMessage> decodeIPP(std::string answer);
  std::shared_ptr<const std::string> answer_;
};

class ippEncoder {
 public:
  ippEncoder(std::uint16_t operation, std::uint32_t requestID);
  ippEncoder& group(std::uint8_t tag);
  ippEncoder& attr(std::uint8_t tag, std::string_view name, std::string_view value);
  ippEncoder& text(std::uint8_t tag, std::string_view name, std::string_view text) { return attr(tag, name, text); }
  ippEncoder& more(std::uint8_t tag, std::string_view text) { return attr(tag, "", text); }
  ippEncoder& integer(std::uint8_t tag, std::string_view name, std::int32_t number);
  ippEncoder& done();
  ippEncoder& operationHeader(std::string_view printerURI);
  std::string bytes() && { return std::move(out_); }
  const std::string& bytes() const& { return out_; }

 private:
  std::string out_;
};

// Names and values longer than 65,535 bytes are the callers' to refuse; the encoder writes what fits.
std::string encodeGetPrinterAttributes(std::string_view printerURI, std::uint32_t requestID);
std::string encodePrintJobForTransport(std::string_view printerURI, std::uint32_t requestID, bool fitToPage,
                                       const Job& job);
std::string encodeGetJobAttributes(std::string_view printerURI, std::uint32_t requestID, std::int32_t jobID);

// An error wrapping kErrMalformedResponse for any fault; never a partial message.
Result<ippMessage> decodeIPP(std::string answer);

PrinterState printerStateFromIPP(std::int32_t state);
JobState jobStateFromIPP(std::int32_t state);
[[nodiscard]] Error ippStatusError(std::uint16_t status, std::string_view message);

}  // namespace veltrano::devices::printer
