/*
 * Checks frames in both directions and the rules for results. The builders make commands that are
 * valid or one step from it, WriteFrame sends them to a writer held in memory, and the captured
 * bytes go back through the reader, whole, cut or altered. Refusals are checked together with
 * their side effects: no writes for a denied command, few or no bytes consumed, and an empty
 * target. The results tests call ValidResult directly with small hand-built records.
 */
#include <gtest/gtest.h>

#include "server/internal/networkhardware/networkhardware.h"
#include "server/internal/networkhardware/rig_test.h"

namespace veltrano::networkhardware {
namespace {

using testing::bufferWriter;
using testing::readFrame;
using testing::stringReader;

// Both are 32 lower-case hex digits, as validHex32 demands. The refusal tests below alter them.
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kGeneration = "fedcba9876543210fedcba9876543210";

// Builds the notice without any cargo. That is complete for kinds that carry nothing, such as
// printers; for the others the test has to add the matching member.
Command commandOf(std::string_view kind, std::string tenant = "demo") {
  Command c;
  c.RemainingMillis = 1999;
  c.Notice = {time::Date(2026, 3, 10, 12, 0, 0), std::string(kID), std::string(kGeneration), std::string(kind),
              std::move(tenant)};
  return c;
}

// An empty string gives a job without document bytes, which the writer refuses because its payload
// would be 0 bytes long.
Command printCommand(std::string bytes) {
  Command c = commandOf(kKindPrint);
  PrintJob job;
  job.DeviceMedia = "62mm";
  job.Printer = "Zebra ZD421";
  job.Copies = 2;
  job.Document = {"label.pdf", "application/pdf", std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  job.Paper = stations::PaperSize::kA6;
  c.Job = job;
  return c;
}

setup::Devices printerOnly(std::string printer) {
  setup::Devices d;
  d.Printer = std::move(printer);
  return d;
}

scalecommission::Request commission(std::string action) {
  scalecommission::Request r;
  r.Action = std::move(action);
  return r;
}

Limits limitsOf(int documentBytes) { return Limits{.DocumentBytes = documentBytes}; }

TEST(Frame, WritesTheGoldenFrame) {
  bufferWriter w;
  ASSERT_FALSE(WriteFrame(Context(), w, limitsOf(1024), commandOf(kKindPrinters)));
  // The length 4 is passed explicitly because the prefix begins with NUL bytes, where a C string
  // would end at once. 0xde is 222, the size of the JSON that follows.
  const std::string golden =
      std::string("\x00\x00\x00\xde", 4) +
      R"({"version":1,"payloadBytes":0,"command":{"remainingMillis":1999,"expiresAt":"2026-03-10T12:00:00Z",)"
      R"("id":"0123456789abcdef0123456789abcdef","generation":"fedcba9876543210fedcba9876543210","kind":"printers",)"
      R"("tenant":"demo"}})";
  EXPECT_EQ(w.text, golden);
  stringReader r(w.text);
  auto back = readFrame(Context(), r, 1024);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, commandOf(kKindPrinters));
}

TEST(Frame, CarriesTheDocumentAsPayloadUpToTheLimit) {
  const std::string bytes(70000, 'x');  // more than one chunk
  bufferWriter w;
  ASSERT_FALSE(WriteFrame(Context(), w, limitsOf(70000), printCommand(bytes)));
  // The payload is the raw tail of the frame, neither encoded nor followed by anything.
  EXPECT_EQ(w.text.substr(w.text.size() - bytes.size()), bytes);
  EXPECT_NE(w.text.find(R"("payloadBytes":70000)"), std::string::npos);
  // The metadata's copy of the job has an empty document, which is written as null, so the bytes
  // are not sent twice.
  EXPECT_NE(w.text.find(R"("Bytes":null)"), std::string::npos);
  stringReader r(w.text, 4096);
  auto back = readFrame(Context(), r, 70000);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, printCommand(bytes));
  // The reader's own limit applies as well.
  stringReader again(w.text, 4096);
  EXPECT_FALSE(readFrame(Context(), again, 69999));

  // One byte below the document's size is enough to deny it, and the zero write count shows that
  // this is decided before the length prefix goes out.
  bufferWriter over;
  EXPECT_EQ(WriteFrame(Context(), over, limitsOf(69999), printCommand(bytes)), kErrDenied);
  EXPECT_EQ(over.writes, 0);
}

TEST(Frame, RefusesCommandsThatCannotBeFramed) {
  struct row {
    const char* name;
    Command command;
  };
  // Each row departs from a valid command in one respect, so that its name tells which rule
  // refused it.
  std::vector<row> rows;
  rows.push_back({"print without document bytes", printCommand("")});
  Command devices = commandOf(kKindDevices);
  devices.Devices = printerOnly("Zebra");
  rows.push_back({"devices with a configuration", devices});
  Command save = commandOf(kKindDevicesSave);
  save.Devices = printerOnly("Zebra ");
  // The trailing space is the whole difference from the accepted devices.save command further
  // down.
  rows.push_back({"devices.save not in normal form", save});
  rows.push_back({"devices.save without configuration", commandOf(kKindDevicesSave)});
  rows.push_back({"unknown kind", commandOf("scale.dance")});
  rows.push_back({"invalid tenant", commandOf(kKindPrinters, "Not A Tenant")});
  Command upper = commandOf(kKindPrinters);
  upper.Notice.ID = "0123456789ABCDEF0123456789ABCDEF";
  rows.push_back({"upper-case id", upper});
  Command shortGeneration = commandOf(kKindPrinters);
  shortGeneration.Notice.Generation.pop_back();
  rows.push_back({"short generation", shortGeneration});
  Command zero = commandOf(kKindPrinters);
  zero.Notice.ExpiresAt = time::Time();
  rows.push_back({"zero expiry", zero});
  Command longName = printCommand("x");
  // One byte over the bound of 512; the printer below is likewise one over 1024.
  longName.Job->Document.Name = std::string(513, 'n');
  rows.push_back({"document name of 513 bytes", longName});
  Command longPrinter = printCommand("x");
  longPrinter.Job->Printer = std::string(1025, 'p');
  rows.push_back({"printer of 1025 bytes", longPrinter});
  // Weight takes a wait from 0 to 15000, so 15001 and -1 lie just outside, while tare refuses even
  // 1.
  for (auto [kind, wait] : std::vector<std::pair<std::string_view, std::int64_t>>{
           {kKindScaleWeight, 15001}, {kKindScaleWeight, -1}, {kKindScaleTare, 1}}) {
    Command c = commandOf(kind);
    // Dropping the six characters of "scale." leaves the action that belongs to the kind, so the
    // wait is the one thing wrong.
    c.Scale = scalecontrol::Request{std::string(kind.substr(6)), wait};
    rows.push_back({"scale wait out of bounds", c});
  }
  // The request is in order by itself; it is refused because the kind's row in the table names
  // another action.
  Command wrongAction = commandOf(kKindScaleZero);
  wrongAction.Scale = scalecontrol::Request{"tare", 0};
  rows.push_back({"scale action of another kind", wrongAction});
  Command sniff = commandOf(kKindScaleSniff);
  sniff.Commission = commission("ports");
  rows.push_back({"commissioning action of another kind", sniff});
  for (const auto& r : rows) {
    bufferWriter w;
    EXPECT_EQ(WriteFrame(Context(), w, limitsOf(1024), r.command), kErrDenied) << r.name;
    EXPECT_EQ(w.writes, 0) << r.name;
  }

  // The accepted counterparts, built with the same helpers, show that the refusals above come from
  // the altered detail. 15000 is the longest wait allowed.
  Command weight = commandOf(kKindScaleWeight);
  weight.Scale = scalecontrol::Request{"weight", 15000};
  Command ok = commandOf(kKindDevicesSave);
  ok.Devices = printerOnly("Zebra");
  Command ports = commandOf(kKindScalePorts);
  ports.Commission = commission("ports");
  Command pharmacy = commandOf(kKindPrinters, "pharmacy-1");
  for (const Command& c : {weight, ok, ports, pharmacy}) {
    bufferWriter w;
    EXPECT_FALSE(WriteFrame(Context(), w, limitsOf(1024), c)) << c.Notice.Kind;
    stringReader r(w.text);
    EXPECT_TRUE(readFrame(Context(), r, 1024)) << c.Notice.Kind;
  }
}

TEST(Frame, MetadataIsAtMost64KiB) {
  // No valid command comes near the bound, so it is shown on the encoder the frame writer uses.
  frameMetadata m;
  m.Command = commandOf(kKindPrinters);
  const std::size_t base = EncodeJSON(m, kMaxMetadataBytes)->size();
  // Every 'k' adds one byte to the encoding, so this fills it to exactly kMaxMetadataBytes and the
  // next 'k' goes over. The encoder does not check the kind, which is why a made-up one works
  // here.
  m.Command.Notice.Kind += std::string(kMaxMetadataBytes - base, 'k');
  EXPECT_TRUE(EncodeJSON(m, kMaxMetadataBytes));
  m.Command.Notice.Kind += "k";
  EXPECT_EQ(EncodeJSON(m, kMaxMetadataBytes).error(), kErrDenied);
}

TEST(Frame, ReaderRefusesBrokenFrames) {
  bufferWriter w;
  ASSERT_FALSE(WriteFrame(Context(), w, limitsOf(16), printCommand("0123456789")));
  const std::string frame = w.text;
  // The 14 bytes are the 4 of the length prefix and the 10 of the payload "0123456789", leaving
  // the metadata alone.
  const std::string metadata = frame.substr(4, frame.size() - 14);
  // The row with length 65537 supplies more than that many bytes, so it is refused for its length
  // and not for running out. Cutting at 20 leaves 16 bytes of metadata, and cutting at 3 leaves an
  // incomplete prefix.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"length 0", std::string(4, '\0') + metadata},
      {"length 65537", codec::BigEndian(65537, 4) + metadata + std::string(65537, ' ')},
      {"one trailing byte", frame + "x"},
      {"payload cut short", frame.substr(0, frame.size() - 1)},
      {"metadata cut short", frame.substr(0, 20)},
      {"length cut short", frame.substr(0, 3)},
  };
  for (const auto& [name, text] : rows) {
    stringReader r(text);
    EXPECT_FALSE(readFrame(Context(), r, 16)) << name;
  }
}

TEST(Frame, ReadFrameStopsAtABadLengthAndLeavesTheTargetEmpty) {
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{65537}}) {
    // Plenty of bytes follow the prefix, so a reader that went on in spite of the length would
    // show it in the consumed count. Four means that it stopped at the prefix.
    stringReader r(codec::BigEndian(length, 4) + std::string(70000, '{'));
    // Starts out filled, so the comparison with an empty command proves that it was cleared.
    Command target = commandOf(kKindPrinters);
    EXPECT_EQ(ReadFrame(Context(), r, limitsOf(16), target), kErrDenied) << length;
    EXPECT_EQ(r.consumed(), 4u) << length;
    EXPECT_EQ(target, Command{});
  }

  bufferWriter w;
  ASSERT_FALSE(WriteFrame(Context(), w, limitsOf(16), printCommand("0123456789")));
  stringReader whole(w.text);
  Command target;
  ASSERT_FALSE(ReadFrame(Context(), whole, limitsOf(16), target));
  ASSERT_TRUE(target.Job);
  EXPECT_EQ(std::string(target.Job->Document.Bytes.begin(), target.Job->Document.Bytes.end()), "0123456789");
  // A document limit below the frame's payload denies it.
  stringReader tooSmall(w.text);
  // The payload has 10 bytes and the limit is 9. target still holds the command from the
  // successful read, so this also shows that a later failure empties it.
  EXPECT_EQ(ReadFrame(Context(), tooSmall, limitsOf(9), target), kErrDenied);
  EXPECT_EQ(target, Command{});

  // A context that has already ended gives its own error instead of kErrDenied, and the stream is
  // left unread.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  stringReader unread(w.text);
  EXPECT_EQ(ReadFrame(ended, unread, limitsOf(16), target), kCanceled);
  EXPECT_EQ(unread.consumed(), 0u);
}

TEST(Frame, StopsBetweenChunksWhenTheContextEnds) {
  // Exactly three chunks. Write 1 is the length, write 2 the metadata and write 3 the first chunk,
  // so cancelling in write 3 lets that chunk finish and stops before the fourth write.
  const std::string bytes(3 * 65536, 'x');
  auto [ctx, cancel] = WithCancel(Context());
  bufferWriter w;
  w.before = [cancel = cancel](int n) {
    if (n == 3) cancel();  // while the first payload chunk is written
  };
  EXPECT_EQ(WriteFrame(ctx, w, limitsOf(static_cast<int>(bytes.size())), printCommand(bytes)), kCanceled);
  EXPECT_EQ(w.writes, 3);
  // What was written up to the cancel is a cut frame, and the reader must not take it for a whole
  // one.
  stringReader r(w.text);
  EXPECT_FALSE(readFrame(Context(), r, static_cast<int>(bytes.size())));

  bufferWriter failing;
  // The second write is the metadata. An error from the writer becomes kErrUnavailable, while a
  // short count without an error, tested below, gives kErrShortWrite.
  failing.failAt = 2;
  EXPECT_EQ(WriteFrame(Context(), failing, limitsOf(1024), commandOf(kKindPrinters)), kErrUnavailable);
  bufferWriter shortWrite;
  shortWrite.shortAt = 2;
  EXPECT_EQ(WriteFrame(Context(), shortWrite, limitsOf(1024), commandOf(kKindPrinters)), kErrShortWrite);
}

TEST(Frame, PrintJobBecomesTheDeviceJob) {
  // Being const, the command selects the copying overload of DeviceJob, so its document is still
  // there to compare with.
  const Command c = printCommand("pdf");
  const printing::DeviceJob job = c.Job->DeviceJob(tenant::Demo());
  EXPECT_EQ(job.DeviceMedia, "62mm");
  EXPECT_EQ(job.Tenant, tenant::Demo());
  EXPECT_EQ(job.Printer, "Zebra ZD421");
  EXPECT_EQ(job.Copies, 2);
  EXPECT_EQ(job.Document, c.Job->Document);
  EXPECT_EQ(job.Paper, stations::PaperSize::kA6);
}

TEST(Results, AreCheckedForTheirKind) {
  auto dispatch = [](bool printed, bool pending, bool dedup) {
    Result r;
    r.Dispatch = printing::Dispatch{printed, pending, dedup};
    return r;
  };
  auto code = [](std::string c) {
    Result r;
    r.Code = std::move(c);
    return r;
  };
  // A valid dispatch and a valid code, wrong only because a result must have exactly one member.
  Result both = dispatch(true, false, false);
  both.Code = "print.failed";
  Result inventory;
  inventory.Inventory.emplace();
  Result devices;
  devices.Devices.emplace();
  devices.Devices->Devices.Printer = "Zebra";
  Result untrimmed = devices;
  untrimmed.Devices->Devices.Printer = " Zebra";
  Result status;
  status.Scale.emplace();
  status.Scale->Connected = true;
  Result sniffed;
  // The action is "ports" despite the variable's name. The same record is therefore valid for the
  // ports kind and refused for sniff.
  sniffed.Commission = scalecommission::Result{};
  sniffed.Commission->Action = "ports";
  sniffed.Commission->Ports = std::vector<scalecommission::Port>{};
  // A code is accepted for any known kind, so the sniff row passes with a print code, whereas an
  // unknown kind fails even with a registered one.
  struct row {
    std::string_view kind;
    Result result;
    bool valid;
  } rows[] = {
      {kKindPrint, dispatch(true, false, false), true},
      {kKindPrint, dispatch(false, false, true), true},
      {kKindPrint, dispatch(true, true, false), false},
      {kKindPrint, dispatch(false, false, false), false},
      {kKindPrint, both, false},
      {kKindPrint, inventory, false},
      {kKindPrint, Result{}, false},
      {kKindPrint, code("print.failed"), true},
      {kKindScaleSniff, code("print.failed"), true},
      {kKindPrint, code("print.no_such_code"), false},
      {"unknown", code("print.failed"), false},
      {kKindPrinters, inventory, true},
      {kKindDevices, devices, true},
      {kKindDevicesSave, untrimmed, false},
      {kKindScaleStatus, status, true},
      {kKindScaleWeight, status, false},  // a weight answer needs a reading
      {kKindScalePorts, sniffed, true},
      {kKindScaleSniff, sniffed, false},
  };
  for (const auto& r : rows) EXPECT_EQ(ValidResult(r.kind, r.result), r.valid) << r.kind;
}

TEST(Results, InventoryBoundedByItsEncodedSize) {
  Result r;
  r.Inventory.emplace();
  const std::size_t base = EncodeJSON(r, kMaxMessageBytes)->size();
  // 4194048 is the 4194304-byte acknowledgement less the 256 bytes kept beside the result. base
  // already counts the quotes of the empty Problem, so the padding brings the encoding exactly to
  // the bound, and one more 'p' exceeds it.
  r.Inventory->Problem = std::string(4194048 - base, 'p');
  EXPECT_TRUE(ValidResult(kKindPrinters, r));
  r.Inventory->Problem += "p";
  EXPECT_FALSE(ValidResult(kKindPrinters, r));
}

}  // namespace
}  // namespace veltrano::networkhardware
