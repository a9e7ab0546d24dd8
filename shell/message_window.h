#pragma once

// Plain GTK message windows of the shell: the reason a start was refused, and the window's own
// troubles. Their text may come from outside (a path, a server's words), so it is cut and wrapped:
// no text makes a message window wider or taller than the screen.
//
//   GtkWidget* message = message_window(parent, "Headline", text, {{"Close", GTK_RESPONSE_CLOSE}});
//   gtk_widget_show(message);   // or gtk_dialog_run
//
// Main thread only, after gtk_init_check.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>

namespace brenvik::shell {

// How much outside text a message window shows, in characters.
inline constexpr size_t kShownCharacters = 900;

// The text as a message window shows it: valid UTF-8, control characters as U+FFFD, and past
// `limit` characters cut in its middle, an ellipsis in place of what is left out (so that both
// the start of a path and the end of the sentence stay).
std::string shown_in_message(std::string_view text, size_t limit = kShownCharacters);

struct MessageButton {
  const char* label;
  int response;
};

// An error message titled "Harvenorquist": `headline` in bold and `text` (shown_in_message,
// wrapped at about 60 characters, selectable) under it, with the buttons in order, the last being
// the default. Transient for and modal on `parent` when one is given. Not shown yet.
GtkWidget* message_window(GtkWindow* parent, const std::string& headline, std::string_view text,
                          std::initializer_list<MessageButton> buttons);

// Shows why the program cannot start and returns once the message is closed (by its button, a key
// or the window's close button).
void show_refused_start(std::string_view reason);

}  // namespace brenvik::shell
