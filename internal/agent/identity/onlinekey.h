// The cached online key of the control plane.
//
// Heartbeat replies carry the control plane's online key in the signer-line
// format of the trusted-signers file (one or more lines). The agent keeps
// the last usable key it received in "online-key" in its state directory,
// so that routine jobs can be verified after a restart and when a reply
// carries no key. The file is never deleted or emptied: a reply without a
// key, or with one that does not parse, leaves it as it is.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/signing/signers.h"

namespace morlend::agent::identity {

inline constexpr char kOnlineKeyFile[] = "online-key";

// Caches `text`, the key from a heartbeat reply. Surrounding white space is
// removed; an empty text changes nothing. A text that does not parse fails
// with "agent: the control plane sent an unusable online key: <cause>" (the
// cause names "the control plane" as its source) and the cache keeps its
// content. The file is rewritten (text and one line feed, mode 0640, through
// WriteFileAtomic) only when its trimmed content differs, and each rewrite
// logs "the control plane's online key changed; ..." at info level.
[[nodiscard]] base::Result<void> StoreOnlineKey(const std::string& state_dir,
                                                std::string_view text);

// The cached key as a set whose source is the file's path. The set is
// never absent: it is empty when there is no file (no error), and empty
// with "agent: reading PATH: ..." or "agent: parsing PATH: ..." when the
// file cannot be read or does not parse.
[[nodiscard]] signing::LoadedSigners LoadOnlineKey(const std::string& state_dir);

}  // namespace morlend::agent::identity
