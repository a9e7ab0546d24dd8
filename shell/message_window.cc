#include "shell/message_window.h"

#include "base/utf8.h"

namespace brenvik::shell {
namespace {

// Wide enough for a sentence, narrow enough for the smallest screen the window fits.
constexpr int kLineCharacters = 60;

constexpr const char kEllipsis[] = "\u2026";

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

}  // namespace

std::string shown_in_message(std::string_view text, size_t limit) {
  std::string valid;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    if (!decode_utf8(text, pos, c) || is_control(c))
      c = kReplacementChar;
    append_utf8(valid, c);
  }
  const size_t count = count_scalars(valid);
  if (count <= limit)
    return valid;
  const size_t kept_at_end = limit / 2;
  const size_t kept_at_start = limit - kept_at_end - 1;
  std::string shown(cut_scalars(valid, kept_at_start));
  shown += kEllipsis;
  shown += valid.substr(cut_scalars(valid, count - kept_at_end).size());
  return shown;
}

GtkWidget* message_window(GtkWindow* parent, const std::string& headline, std::string_view text,
                          std::initializer_list<MessageButton> buttons) {
  const std::string shown = shown_in_message(text);
  auto flags =
      parent != nullptr ? GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(flags), GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", headline.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Harvenorquist");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", shown.c_str());
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* item = labels; item != nullptr; item = item->next) {
    if (!GTK_IS_LABEL(item->data))
      continue;
    GtkLabel* label = GTK_LABEL(item->data);
    // A path has no spaces to break at: it breaks between characters where it must.
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, kLineCharacters);
    if (item->next == nullptr)
      gtk_label_set_selectable(label, TRUE);  // the path may be copied
  }
  g_list_free(labels);
  GtkWidget* last = nullptr;
  for (const MessageButton& button : buttons)
    last = gtk_dialog_add_button(GTK_DIALOG(dialog), button.label, button.response);
  if (last != nullptr) {
    gtk_widget_set_can_default(last, TRUE);
    gtk_widget_grab_default(last);
    // Not the selectable text: focused, it would show selected whole.
    gtk_widget_grab_focus(last);
  }
  return dialog;
}

void show_refused_start(std::string_view reason) {
  GtkWidget* dialog = message_window(nullptr, "Harvenorquist cannot start", reason,
                                     {{"Close", GTK_RESPONSE_CLOSE}});
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window go from the screen before the process ends.
  while (gtk_events_pending())
    gtk_main_iteration();
}

}  // namespace brenvik::shell
