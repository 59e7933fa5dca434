/*
 * Checks the message layer against bytes laid out by hand: requests must match exactly, answers
 * must decode or fail with an exact text, and status codes must map to the right error. The
 * helpers bytes, field and header build the expected messages from literals and don't use
 * ippEncoder, so a mistake there can't hide on both sides of a comparison. The tests need no
 * printer.
 */
#include "devices/printer/ipp_message.h"

#include <gtest/gtest.h>

#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

// Takes zero bytes too, which a plain C string literal would cut off.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// tag, name length, name, value length, value, written out by hand.
std::string field(int tag, std::string_view name, std::string_view value) {
  // An empty name gives length 00 00, the form of a further value.
  std::string out = bytes({tag, static_cast<int>(name.size() >> 8), static_cast<int>(name.size() & 0xFF)});
  out.append(name);
  out += bytes({static_cast<int>(value.size() >> 8), static_cast<int>(value.size() & 0xFF)});
  out.append(value);
  return out;
}

const std::string kURI = "ipp://printer.test:631/ipp/print";

// op and id fill the low byte alone, so both must stay below 256.
std::string header(int op, int id) {
  return bytes({0x02, 0x00, 0x00, op, 0x00, 0x00, 0x00, id}) + "\x01" + field(0x47, "attributes-charset", "utf-8") +
         field(0x48, "attributes-natural-language", "en") + field(0x45, "printer-uri", kURI);
}

TEST(IPPEncoding, RequestsByteForByte) {
  EXPECT_EQ(encodeGetJobAttributes(kURI, 7, 42),
            header(0x09, 7) + field(0x21, "job-id", bytes({0, 0, 0, 42})) +
                field(0x44, "requested-attributes", "job-state") + field(0x44, "", "job-state-reasons") +
                field(0x44, "", "job-state-message") + field(0x44, "", "job-id") + "\x03");

  // Follows the order of the wanted list in encodeGetPrinterAttributes; a name added there belongs
  // here too.
  std::string attrs = header(0x0B, 1) + field(0x44, "requested-attributes", "printer-state");
  for (const char* more :
       {"printer-state-reasons", "printer-state-message", "printer-is-accepting-jobs", "printer-make-and-model",
        "printer-name", "media-supported", "media-default", "media-ready", "print-scaling-supported"}) {
    attrs += field(0x44, "", more);
  }
  EXPECT_EQ(encodeGetPrinterAttributes(kURI, 1), attrs + "\x03");

  // Scaling, Orientation and Media keep their defaults, and the expected bytes hold none of the
  // three, even with fitToPage true.
  Job plain;
  plain.Name = "label";
  plain.Format = "application/pdf";
  plain.Copies = 1;
  plain.Document = "%PDF-1.4";
  // The part the print jobs below have in common; it stops after copies because sides already
  // differs.
  const std::string operation = header(0x02, 3) + field(0x42, "job-name", "label") +
                                field(0x49, "document-format", "application/pdf") + "\x02" +
                                field(0x21, "copies", bytes({0, 0, 0, 1}));
  EXPECT_EQ(encodePrintJobForTransport(kURI, 3, true, plain),
            operation + field(0x44, "sides", "one-sided") + "\x03" + "%PDF-1.4");

  // Orientation 2 goes out as 4, and scaling 2 gives both print-scaling fit and fit-to-page 1.
  Job fit = plain;
  fit.Scaling = 2;
  fit.Orientation = 2;
  fit.Media = "oe_62x29mm";
  EXPECT_EQ(encodePrintJobForTransport(kURI, 3, true, fit),
            operation + field(0x44, "sides", "one-sided") + field(0x44, "media", "oe_62x29mm") +
                field(0x23, "orientation-requested", bytes({0, 0, 0, 4})) + field(0x44, "print-scaling", "fit") +
                field(0x22, "fit-to-page", bytes({1})) + "\x03" + "%PDF-1.4");
  // Scaling 1 must send fit-to-page as a real zero byte, not as an empty value.
  Job none = plain;
  none.Scaling = 1;
  none.Duplex = true;
  EXPECT_EQ(encodePrintJobForTransport(kURI, 3, true, none),
            operation + field(0x44, "sides", "two-sided-long-edge") + field(0x44, "print-scaling", "none") +
                field(0x22, "fit-to-page", bytes({0})) + "\x03" + "%PDF-1.4");
  // fitToPage is true here as well, but scaling 3 has no fit-to-page to send.
  Job autoFit = plain;
  autoFit.Scaling = 3;
  autoFit.Orientation = 1;
  EXPECT_EQ(encodePrintJobForTransport(kURI, 3, true, autoFit),
            operation + field(0x44, "sides", "one-sided") + field(0x23, "orientation-requested", bytes({0, 0, 0, 3})) +
                field(0x44, "print-scaling", "auto-fit") + "\x03" + "%PDF-1.4");
  // The job that carried fit-to-page above must lose it once the flag is off.
  EXPECT_EQ(encodePrintJobForTransport(kURI, 3, false, fit).find("fit-to-page"), std::string::npos);
}

// A whole header, with status 0 and request ID 5, and no groups after it.
const std::string kHead = bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05});

TEST(IPPDecoding, MessagesAndTheirFaults) {
  // One named value and 4095 nameless ones make exactly 4096, the limit; the row that adds "c"
  // goes one over.
  std::string many = kHead + "\x04" + field(0x44, "media-supported", "a");
  for (int i = 1; i < 4096; ++i) many += field(0x44, "", "b");
  struct row {
    std::string answer;
    const char* error;  // nullptr: decodes
  } rows[] = {
      {bytes({2, 0, 0, 0, 0, 0, 0}), "printer: malformed response: 7 bytes is shorter than an IPP header"},
      {kHead, "printer: malformed response: attributes end without an end-of-attributes tag"},
      {kHead + "\x03", nullptr},
      {kHead + field(0x21, "copies", bytes({0, 0, 0, 1})) + "\x03",
       "printer: malformed response: attribute with tag 0x21 before any group"},
      {many + "\x03", nullptr},
      {many + field(0x44, "", "c") + "\x03", "printer: malformed response: more than 4096 attributes"},
      {kHead + "\x04" + bytes({0x44, 0x00}), "printer: malformed response: truncated attribute name length"},
      {kHead + "\x04" + bytes({0x44, 0x00, 0x05, 'a', 'b'}),
       "printer: malformed response: attribute name of 5 bytes runs past the message"},
      {kHead + "\x04" + bytes({0x44, 0x00, 0x01, 'x', 0x00, 0x04, 'a', 'b', 'c'}),
       "printer: malformed response: attribute \"x\" claims 4 value bytes, 3 remain"},
  };
  for (const auto& r : rows) {
    auto m = decodeIPP(r.answer);
    if (r.error == nullptr) {
      EXPECT_TRUE(m) << m.error().Text();
    } else {
      // ASSERT ends the test here on a surprise success, because error() below needs a failed
      // result.
      ASSERT_FALSE(m) << r.error;
      EXPECT_TRUE(errors::Is(m.error(), kErrMalformedResponse));
      EXPECT_EQ(m.error().Text(), r.error);
    }
  }

  // One answer with the odd cases together: a nameless value after a group tag, a two-byte
  // boolean, a reason with two values, printer-state in two groups, and bytes after the end tag.
  auto m = decodeIPP(bytes({0x02, 0x00, 0x04, 0x0b, 0x00, 0x00, 0x01, 0x02}) + "\x01" +
                     field(0x41, "status-message", "no such media") + "\x04" + field(0x44, "", "orphan") +
                     field(0x23, "printer-state", bytes({0, 0, 0, 5})) +
                     field(0x22, "printer-is-accepting-jobs", bytes({1, 0})) +
                     field(0x44, "printer-state-reasons", "media-empty") + field(0x44, "", "cover-open") + "\x02" +
                     field(0x23, "printer-state", bytes({0, 3})) + "\x03" + "tail");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->status, 0x040b);
  EXPECT_EQ(m->requestID, 0x0102U);
  EXPECT_EQ(m->data, "tail");
  EXPECT_EQ(m->statusMessage(), "no such media");
  ASSERT_NE(m->attr(""), nullptr);  // an additional value right after a delimiter
  EXPECT_EQ(m->attr("")->texts(), std::vector<std::string>{"orphan"});
  EXPECT_EQ(printerStateFromIPP(m->integer("printer-state")), PrinterState::kStopped);  // the first group's
  // This is the orphan value: six bytes, so not an integer.
  EXPECT_EQ(m->groups[1].Attributes[0].Values[0].Int(), 0);
  // Its bytes are 01 00, and a boolean of two bytes reads as false whatever they hold.
  EXPECT_FALSE(m->attr("printer-is-accepting-jobs")->Values[0].Bool());
  EXPECT_EQ(m->texts("printer-state-reasons"), (std::vector<std::string>{"media-empty", "cover-open"}));
  EXPECT_TRUE(m->texts("media-ready").empty());
  EXPECT_EQ(m->integer("missing"), 0);
}

TEST(IPPStatus, StatesAndStatusCodes) {
  struct row {
    std::uint16_t status;
    std::string message;
    Error sentinel;  // empty: success
    const char* text;
  } rows[] = {
      {0x0001, "ignored", {}, ""},
      {0x040b, " no such media ", kErrJobRejected, "printer: job rejected: no such media (IPP 0x040b)"},
      {0x0504, "", kErrStopped, "printer: stopped: IPP status 0x0504"},
      {0x0506, "not accepting", kErrOffline, "printer: offline: not accepting (IPP 0x0506)"},
      {0x0507, "  ", kErrOffline, "printer: offline: IPP status 0x0507"},
      {0x0600, "", kErrMalformedResponse, "printer: malformed response: IPP status 0x0600"},
      {0x0200, "", kErrMalformedResponse, "printer: malformed response: IPP status 0x0200"},
  };
  for (const auto& r : rows) {
    const Error err = ippStatusError(r.status, r.message);
    if (!r.sentinel) {
      EXPECT_FALSE(err);
      continue;
    }
    EXPECT_TRUE(errors::Is(err, r.sentinel)) << r.text;
    // The whole text is compared, which pins the trimmed message and the four hex digits; 0x0507
    // with blanks falls back to the form without a message.
    EXPECT_EQ(err.Text(), r.text);
  }
  EXPECT_EQ(jobStateFromIPP(9), JobState::kCompleted);
  EXPECT_EQ(jobStateFromIPP(7), JobState::kCanceled);
  EXPECT_EQ(jobStateFromIPP(8), JobState::kAborted);
  EXPECT_EQ(jobStateFromIPP(6), JobState::kStopped);
  // 2 lies just below the known job states.
  EXPECT_EQ(jobStateFromIPP(2), JobState{0});
  EXPECT_EQ(printerStateFromIPP(4), PrinterState::kProcessing);
  // 6 is a job state, kStopped, but lies past the last printer state.
  EXPECT_EQ(printerStateFromIPP(6), PrinterState{0});
}

}  // namespace
}  // namespace veltrano::devices::printer
