/*
 * Checks how a startup failure is turned into one text in German and English, and how that text
 * reaches its two readers, a writer and a notice callback. The message is built directly first;
 * then a collecting writer and a capturing callback are compared with it. Both collectors keep
 * their content between calls, so the order of the steps matters.
 */
#include "server/app/native/native_entry.h"

#include <gtest/gtest.h>

#include "server/app/native/native_window.h"

namespace veltrano::app {
namespace {

struct bufferWriter final : io::Writer {
  std::string text;
  Result<std::size_t> Write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return data.size();
  }
};

TEST(StartupFailure, MessageAndItsTwoReaders) {
  const Error stopped =
      errors::Errorf("app: window: %w", MakeError<NativeServerStoppedError>(errors::New("listener closed")));
  EXPECT_EQ(startupFailureMessage(stopped),
            "Veltrano Server wurde unerwartet beendet. Bitte starten Sie Veltrano Server neu; tritt das erneut auf, "
            "senden Sie die Protokolldatei an den Support.\n"
            "Veltrano Server stopped unexpectedly. Please start Veltrano Server again; if this happens again, send "
            "the log file to support.\n\n"
            "app: window: native server stopped unexpectedly: listener closed");
  // Without the stopped server inside, the general heading is used, and the joined parts stand on
  // separate lines.
  EXPECT_EQ(startupFailureMessage(errors::Join({errors::New("first"), errors::New("second")})),
            "Veltrano konnte nicht gestartet werden.\nVeltrano could not be started.\n\nfirst\nsecond");
  // Stopped inside a joined error still counts.
  EXPECT_TRUE(startupFailureMessage(errors::Join({errors::New("close failed"), stopped}))
                  .starts_with("Veltrano Server wurde unerwartet beendet."));

  bufferWriter out;
  std::string noticed;
  auto notice = [&](std::string_view text) {
    noticed = text;
    return Error();
  };
  // An empty Error is no failure: this runs first, while both collectors are still empty.
  reportStartupFailure(&out, notice, Error());
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(noticed, "");
  reportStartupFailure(&out, notice, errors::New("boom"));
  // The writer gets a closing newline, the notice does not.
  EXPECT_EQ(out.text, startupFailureMessage(errors::New("boom")) + "\n");
  EXPECT_EQ(noticed, startupFailureMessage(errors::New("boom")));
  // Both readers may be absent.
  reportStartupFailure(nullptr, nullptr, errors::New("nobody listens"));
}

}  // namespace
}  // namespace veltrano::app
