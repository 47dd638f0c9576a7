/*
 * Serialises a Value tree to JSON text using an explicit stack of frames instead of recursion, so
 * nesting depth is bounded by heap memory rather than the call stack. A single write routine backs
 * all three public functions. Its start helper emits a scalar at once, or opens a non-empty
 * container and pushes a frame for it. The loop then writes one child per iteration and closes a
 * container once its next index reaches its size. Indentation is two spaces per frame left on the
 * stack.
 */
#include "internal/json/writer.h"

#include <vector>

#include "internal/base/jsonstring.h"

namespace morlend::json {
namespace {

// Writes `root`, compact or indented by two spaces per level.
void write(std::string& out, const Value& root, bool indented) {
  struct Frame {
    const Value* v;
    size_t next;  // index of the next child to write
  };
  std::vector<Frame> stack;
  const auto newline = [&](size_t depth) {
    if (!indented) return;
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  // Writes a scalar, or opens a container and pushes it.
  const auto start = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        out.append("null");
        return;
      case Kind::kBool:
        out.append(v.as_bool() ? "true" : "false");
        return;
      case Kind::kNumber:
        out.append(v.text());
        return;
      case Kind::kString:
        base::AppendJSONString(out, v.text());
        return;
      case Kind::kArray:
        if (v.array().empty()) {
          out.append("[]");
          return;
        }
        out.push_back('[');
        stack.push_back({&v, 0});
        return;
      case Kind::kObject:
        if (v.object().empty()) {
          out.append("{}");
          return;
        }
        out.push_back('{');
        stack.push_back({&v, 0});
        return;
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    const bool is_array = v.is_array();
    // Only start pushes frames, and only for non-empty arrays and objects, so a frame that is not
    // an array is an object.
    const size_t size = is_array ? v.array().size() : v.object().size();
    // The frame is popped before newline runs, so the closing bracket lines up with its opener:
    // indented [[1]] becomes "[\n  [\n    1\n  ]\n]".
    if (f.next == size) {
      stack.pop_back();
      newline(stack.size());
      out.push_back(is_array ? ']' : '}');
      continue;
    }
    // The counter is advanced here, while f is still valid; start may push onto the stack and
    // reallocate it.
    const size_t i = f.next++;
    // The comma comes before the newline, so in indented output each comma ends a line rather than
    // starting one.
    if (i > 0) out.push_back(',');
    newline(stack.size());
    if (is_array) {
      start(v.array()[i]);  // may grow the stack: f is not used after this
    } else {
      const Member& m = v.object()[i];
      base::AppendJSONString(out, m.key);
      out.append(indented ? ": " : ":");
      start(m.value);
    }
  }
}

}  // namespace

// Appends to whatever out already holds; it does not clear it.
void AppendCompact(std::string& out, const Value& v) { write(out, v, false); }

std::string WriteCompact(const Value& v) {
  std::string out;
  write(out, v, false);
  return out;
}

std::string WriteIndented(const Value& v) {
  std::string out;
  write(out, v, true);
  return out;
}

}  // namespace morlend::json
