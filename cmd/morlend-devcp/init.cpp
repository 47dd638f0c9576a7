// init: a new control plane in DIR.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "absl/time/time.h"
#include "cmd/morlend-devcp/commands.h"
#include "cmd/morlend-devcp/pki.h"
#include "cmd/morlend-devcp/store.h"
#include "internal/base/format.h"

namespace morlend::devcp {
namespace {

constexpr absl::Duration kCALifetime = absl::Hours(24 * 3650);
constexpr absl::Duration kServerLifetime = absl::Hours(24 * 825);

base::Result<std::string> signerLine(std::string_view algorithm, EVP_PKEY* key,
                                     std::string_view key_id) {
  const std::string encoded = TRY(PublicKeyBase64(key));
  return base::Sprintf("%s %s %s\n", algorithm, encoded, key_id);
}

// The directory for a new control plane: made 0700, or, when it exists, a
// directory of this user that nobody else can write into and that holds no
// control plane yet, narrowed to 0700 as a fresh one is. One that another
// user can write into could have a key swapped or planted beside the ones
// written here, so it is refused.
base::Result<void> privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(base::PathError("mkdir", dir, errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", dir, errno));
  struct stat st {};
  base::Result<void> out;
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(base::PathError("stat", dir, errno));
  } else if (::faccessat(fd, kCAKey, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    out = base::Failf("%s already holds a control plane (%s); use another directory", dir, kCAKey);
  } else if (st.st_uid != ::geteuid()) {
    out = base::Failf("%s belongs to another user; use a directory of your own", dir);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out = base::Failf("%s is writable by other users (mode %s); use a private directory", dir,
                      std::string(mode));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    out = std::unexpected(base::PathError("chmod", dir, errno));
  }
  ::close(fd);
  return out;
}

// With `offline_key` false no offline key is made: destructive jobs are then
// signed by a key holder elsewhere, whose signer lines go into
// trusted-signers, which starts out holding only a comment.
base::Result<std::string> initDir(const std::string& dir, bool offline_key) {
  TRY(privateDir(dir));
  Store store(dir);

  auto ca_key = TRY(GenerateP256());
  IssueRequest ca_req;
  ca_req.common_name = "morlend-devcp CA";
  ca_req.subject_key = ca_key.get();
  ca_req.use = CertUse::kCA;
  ca_req.lifetime = kCALifetime;
  auto ca = TRY(Issue(ca_req));

  auto server_key = TRY(GenerateP256());
  IssueRequest server_req;
  server_req.common_name = "morlend-devcp";
  server_req.subject_key = server_key.get();
  server_req.use = CertUse::kServer;
  server_req.lifetime = kServerLifetime;
  server_req.alt_names = {"IP:127.0.0.1", "IP:::1", "DNS:localhost"};
  server_req.issuer = ca.get();
  server_req.issuer_key = ca_key.get();
  auto server = TRY(Issue(server_req));
  auto online = TRY(GenerateP256());
  std::string trusted;
  if (offline_key) {
    auto offline = TRY(GenerateEd25519());
    trusted = TRY(signerLine("ed25519", offline.get(), kOfflineKeyID));
    TRY(store.Write(kOfflineKey, TRY(PrivateKeyPEM(offline.get())), 0600));
  }
  const std::string online_line = TRY(signerLine("ecdsa-p256", online.get(), kOnlineKeyID));

  TRY(store.Write(kCACert, TRY(CertPEM(ca.get())), 0644));
  TRY(store.Write(kServerCert, TRY(CertPEM(server.get())), 0644));
  TRY(store.Write(kServerKey, TRY(PrivateKeyPEM(server_key.get())), 0600));
  TRY(store.Write(kOnlineKey, TRY(PrivateKeyPEM(online.get())), 0600));
  TRY(store.Write(kTrustedSigners,
                  offline_key ? trusted
                              : "# The key holders' signer lines (morlend-sign keygen prints "
                                "them), as on the hosts.\n",
                  0644));
  TRY(store.Write(kOnlineSigner, online_line, 0644));
  // The CA key goes last: its presence is what marks the directory as
  // ready, so an interrupted init can simply be run again.
  TRY(store.Write(kCAKey, TRY(PrivateKeyPEM(ca_key.get())), 0600));
  return trusted;
}

}  // namespace

int InitCommand(Args args) {
  base::flags::FlagSet fs("init");
  const bool* no_offline_key = fs.Bool(
      "no-offline-key", false, "keep no offline key: destructive jobs are signed elsewhere");
  std::string dir;
  if (auto status = ParseWithDir(fs, args, dir)) return *status;
  auto trusted = initDir(dir, !*no_offline_key);
  if (!trusted) return ReportFailure(trusted.error());
  // The line a host owner installs in /etc/morlend/trusted-signers (none
  // without an offline key).
  WriteAll(1, *trusted);
  return 0;
}

}  // namespace morlend::devcp
