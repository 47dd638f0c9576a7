/*
 * Builds Error nodes and searches them. Is and the payload lookup walk wrapped causes depth first
 * and compare nodes by address, so a sentinel matches only its own node, never a different error
 * with the same text. Errors made from errno wrap the matching sentinel, when there is one, plus a
 * payload holding the raw number, under a message made of the operation and the errno text.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace morlend::base {

namespace {

// Recursion goes as deep as the wrapping does.
bool nodeIs(const detail::ErrorNode* node, const detail::ErrorNode* target) {
  if (node == target) return true;
  for (const auto& w : node->wrapped) {
    if (nodeIs(w.get(), target)) return true;
  }
  return false;
}

const void* nodePayload(const detail::ErrorNode* node, std::type_index type) {
  // The first match in depth-first order wins, so an outer payload hides an inner one of the same
  // type.
  if (node->payload && node->payload_type == type) return node->payload.get();
  for (const auto& w : node->wrapped) {
    if (const void* p = nodePayload(w.get(), type)) return p;
  }
  return nullptr;
}

}  // namespace

Error::Error(std::string text) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->text = std::move(text);
  node_ = std::move(node);
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->text = std::move(text);
  node->wrapped.reserve(causes.size());
  for (auto& c : causes) node->wrapped.push_back(std::move(c.node_));
  return Error(std::move(node));
}

bool Error::Is(const Error& target) const noexcept {
  return nodeIs(node_.get(), target.node_.get());
}

const void* Error::findPayload(std::type_index type) const noexcept {
  return nodePayload(node_.get(), type);
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

namespace {

Error errnoError(std::string text, int errnum) {
  std::vector<Error> causes;
  // ENOTEMPTY counts as ErrExist and EPERM as ErrPermission. Any other errno wraps only the
  // payload.
  switch (errnum) {
    case ENOENT:
      causes.push_back(ErrNotExist);
      break;
    case EEXIST:
    case ENOTEMPTY:
      causes.push_back(ErrExist);
      break;
    case EACCES:
    case EPERM:
      causes.push_back(ErrPermission);
      break;
    default:
      break;
  }
  // Wrapped as a second cause, so Is finds the sentinel and As<Errno> still reaches the number.
  causes.push_back(Error::WithPayload(ErrnoText(errnum), Errno{errnum}));
  return Error::Wrapping(std::move(text), std::move(causes));
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return errnoError(std::move(text), errnum);
}

Error SyscallError(std::string_view op, int errnum) {
  std::string text;
  text.append(op).append(": ").append(ErrnoText(errnum));
  return errnoError(std::move(text), errnum);
}

}  // namespace morlend::base
