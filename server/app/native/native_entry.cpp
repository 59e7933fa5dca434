/*
 * Turns a start error into one text for the user and offers it first to a writer, then to a notice
 * callback, ignoring failures of either.
 */
#include "server/app/native/native_entry.h"

#include "server/app/native/native_window.h"

namespace veltrano::app {

std::string startupFailureMessage(const Error& err) {
  // This case gets its own advice, to restart and send the log file; other errors get only the
  // general sentence before their text.
  if (errors::As<NativeServerStoppedError>(err) != nullptr) {
    return "Veltrano Server wurde unerwartet beendet. Bitte starten Sie Veltrano Server neu; tritt das erneut auf, "
           "senden Sie die Protokolldatei an den Support.\n"
           "Veltrano Server stopped unexpectedly. Please start Veltrano Server again; if this happens again, send "
           "the log file to support.\n\n" +
           err.Text();
  }
  return "Veltrano konnte nicht gestartet werden.\nVeltrano could not be started.\n\n" + err.Text();
}

void reportStartupFailure(io::Writer* writer, const startupNotice& notice, const Error& err) {
  if (!err) return;
  // Built once, so both outputs carry the same wording.
  const std::string text = startupFailureMessage(err);
  // The exit status carries the failure even when neither of these can show it.
  if (writer) (void)writer->Write(text + "\n");
  if (notice) (void)notice(text);
}

}  // namespace veltrano::app
