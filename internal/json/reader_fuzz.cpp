// Whatever the reader accepts must survive writing and reading back
// unchanged, in both written forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

using namespace morlend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto prefix = json::ParsePrefix(text);
  auto whole = json::Parse(text);
  if (whole.has_value() != (prefix.has_value() && !prefix->trailing)) std::abort();
  if (!prefix.has_value()) return 0;
  const json::Value& v = prefix->value;
  if (!base::IsValidUTF8(json::WriteCompact(v))) std::abort();
  auto compact = json::Parse(json::WriteCompact(v));
  if (!compact.has_value() || !(*compact == v)) std::abort();
  auto indented = json::Parse(json::WriteIndented(v));
  if (!indented.has_value() || !(*indented == v)) std::abort();
  // Reading is deterministic, and copies compare equal.
  const json::Value copy = v;
  if (!(copy == v)) std::abort();
  return 0;
}
