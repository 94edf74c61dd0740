// Error chains and their printed forms.
#include "error.hpp"

#include <cstring>

namespace bm {

// The new context goes to the front, so it becomes message() and the old outermost message becomes
// the first cause; space_shortage_ is untouched, which is how wrapping keeps it.
Error Error::wrap(std::string context) && {
  messages_.insert(messages_.begin(), std::move(context));
  return std::move(*this);
}

Error Error::with_space_shortage(SpaceShortage shortage) && {
  space_shortage_ = std::move(shortage);
  return std::move(*this);
}

std::string Error::joined(std::string_view separator) const {
  std::string text;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (i > 0) text += separator;
    text += messages_[i];
  }
  return text;
}

// front() needs a message, and there always is one: the constructor stores one and wrap only adds
// more. For chain {A, B, C}, the causes print as "    0: B" and "    1: C", each index
// right-aligned in five columns.
std::string Error::report() const {
  std::string text = messages_.front();
  if (messages_.size() == 1) return text;
  text += "\n\nCaused by:";
  if (messages_.size() == 2) return text + "\n    " + messages_[1];
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    text += fmt::format("\n{:>5}: {}", i - 1, messages_[i]);
  }
  return text;
}

Error errno_error(int error_number) {
  return Error(std::strerror(error_number));
}

Error error_from(const std::error_code& code) {
  return Error(code.message());
}

}  // namespace bm
