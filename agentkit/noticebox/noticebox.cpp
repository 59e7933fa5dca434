/*
 * Shows one blocking GTK error dialog, reporting bad text or a missing display as an Error.
 */
#include "agentkit/noticebox/noticebox.h"

#include <string>

#include <gtk/gtk.h>

namespace veltrano::noticebox {

Error Show(std::string_view text) {
  // The message goes to GTK as a C string, which would end at the first NUL.
  if (text.find('\0') != std::string_view::npos) return errors::New("noticebox: the text holds a NUL character");
  if (!gtk_init_check(nullptr, nullptr)) return kErrNoDisplay;
  const std::string message(text);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Veltrano");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying only queues work; the loop below handles it so the window really disappears.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return {};
}

}  // namespace veltrano::noticebox
