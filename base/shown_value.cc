#include "base/shown_value.h"

#include "base/utf8.h"

namespace brenvik {

std::string shown_value(std::string_view value) {
  // Cut before repairing, so that a huge value is never copied whole.
  std::string_view head = cut_scalars(value, kShownValueChars);
  std::string shown = to_valid_utf8(head);
  if (head.size() < value.size())
    shown += "…";
  return shown;
}

}  // namespace brenvik
