/*
 * Checks a PKCS#11 URI's syntax and, when the URI names a token, checks that token directly
 * through the PKCS#11 module, so each mistake gets its own message. CheckTokenURI looks only at
 * the names and values of the path attributes. CheckToken loads and starts the module through
 * Module, lists the initialised tokens, picks one by label, opens a session and logs in with the
 * PIN. It then looks for a private key whose label is the URI's object attribute and logs out. The
 * session is closed, and the module finalised and unloaded, when CheckToken returns.
 */
#include "cmd/morlend-sign/tokencheck.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "cmd/morlend-sign/tokenuri.h"
#include "internal/base/format.h"

namespace morlend::sign {
namespace {

// The path attributes of RFC 7512.
constexpr std::array<std::string_view, 13> kPathAttributes = {"token",
                                                              "manufacturer",
                                                              "serial",
                                                              "model",
                                                              "library-manufacturer",
                                                              "library-description",
                                                              "library-version",
                                                              "object",
                                                              "type",
                                                              "id",
                                                              "slot-description",
                                                              "slot-manufacturer",
                                                              "slot-id"};

// Only a few return codes get a name. Any other code is printed in hex as "CK_RV 0x...".
std::string ckr(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT:
      return "CKR_PIN_INCORRECT";
    case CKR_PIN_LOCKED:
      return "CKR_PIN_LOCKED";
    case CKR_TOKEN_NOT_PRESENT:
      return "CKR_TOKEN_NOT_PRESENT";
    case CKR_GENERAL_ERROR:
      return "CKR_GENERAL_ERROR";
    case CKR_DEVICE_ERROR:
      return "CKR_DEVICE_ERROR";
    default:
      return base::Sprintf("CK_RV 0x%x", static_cast<unsigned long>(rv));
  }
}

// A fixed-width, blank-padded PKCS#11 text field as a string.
std::string padded(const unsigned char* field, size_t size) {
  // These fields have no terminator and take their full size. Only trailing blanks and NULs are
  // stripped, so "My Token" padded to 32 bytes comes back as "My Token".
  std::string s(reinterpret_cast<const char*>(field), size);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// One module, initialised for the length of a check, finalised and
// unloaded at its end.
class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  // C_Finalize is called only when this object started the module. A module that was already
  // initialised when Open ran is left running.
  ~Module() {
    if (initialised_) f_->C_Finalize(nullptr);
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  base::Result<void> Open(const std::string& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      return base::Failf("the PKCS#11 module %s cannot be loaded: %s", path,
                         why != nullptr ? why : "unknown error");
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
    // The function list has to be obtained before any other PKCS#11 call.
    if (get == nullptr || get(&f_) != CKR_OK || f_ == nullptr) {
      return base::Failf("%s is not a PKCS#11 module: it offers no C_GetFunctionList", path);
    }
    CK_C_INITIALIZE_ARGS args{};
    // CKF_OS_LOCKING_OK lets the module use the operating system's own locks for threads.
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = f_->C_Initialize(&args);
    // A module already started by other code in the process is accepted. In that case
    // `initialised_` stays false, so the destructor does not finalise it.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      return base::Failf("the PKCS#11 module %s did not start: %s", path, ckr(rv));
    }
    initialised_ = rv == CKR_OK;
    return {};
  }

  [[nodiscard]] CK_FUNCTION_LIST* f() const { return f_; }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool initialised_ = false;
};

struct Token {
  CK_SLOT_ID slot;
  std::string label;
  CK_FLAGS flags;
};

std::vector<Token> tokens(CK_FUNCTION_LIST* f) {
  CK_ULONG n = 0;
  // This is the two-call pattern: the first call only counts the slots that hold a token, and the
  // second fills the list.
  if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return {};
  std::vector<CK_SLOT_ID> slots(n);
  if (f->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK) return {};
  // The second call may report fewer slots than the first, so the list is trimmed to the count it
  // returns.
  slots.resize(n);
  std::vector<Token> out;
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    // A slot with a token not yet initialised has no label to match.
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
      continue;
    }
    out.push_back(Token{slot, padded(info.label, sizeof info.label), info.flags});
  }
  return out;
}

CK_FLAGS flagsOf(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  // A failed query gives no flags, so pinRefused falls back to its plain message.
  return f->C_GetTokenInfo(slot, &info) == CKR_OK ? info.flags : 0;
}

// The labels of the private keys the logged-in session sees, in byte order.
std::vector<std::string> privateKeyLabels(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // The search template matches on the class alone, so every private key visible to the session is
  // found.
  CK_ATTRIBUTE want[] = {{CKA_CLASS, &cls, sizeof cls}};
  std::vector<std::string> labels;
  if (f->C_FindObjectsInit(session, want, 1) != CKR_OK) return labels;
  CK_OBJECT_HANDLE objects[64];
  CK_ULONG n = 0;
  // Objects are fetched in batches of 64 until a call returns none or fails.
  while (f->C_FindObjects(session, objects, 64, &n) == CKR_OK && n > 0) {
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
      // The first call gets only the label's length and the second fills the buffer. An object
      // whose label cannot be read is skipped.
      if (f->C_GetAttributeValue(session, objects[i], &label, 1) != CKR_OK) continue;
      std::string text(label.ulValueLen, '\0');
      label.pValue = text.data();
      if (f->C_GetAttributeValue(session, objects[i], &label, 1) != CKR_OK) continue;
      labels.push_back(std::move(text));
    }
  }
  // The search is ended even after a failed C_FindObjects call, because the session can run only
  // one search at a time.
  f->C_FindObjectsFinal(session);
  // Sorting gives the same listing in error messages on every run.
  std::sort(labels.begin(), labels.end());
  return labels;
}

// What the token says of its PIN counter after a refusal. COUNT_LOW means
// that a wrong PIN was given since the last right one; the token does not
// say how many tries it allows.
std::string pinRefused(std::string_view token, CK_FLAGS flags) {
  // The flags are checked from worst to mildest, so a locked PIN is reported even when the other
  // flags are also set.
  if ((flags & CKF_USER_PIN_LOCKED) != 0) {
    return base::Sprintf("the token %q refused the PIN; it has now locked the PIN", token);
  }
  if ((flags & CKF_USER_PIN_FINAL_TRY) != 0) {
    return base::Sprintf("the token %q refused the PIN: one more wrong PIN locks it", token);
  }
  if ((flags & CKF_USER_PIN_COUNT_LOW) != 0) {
    return base::Sprintf(
        "the token %q refused the PIN; it counts the wrong PINs since the last right one and "
        "may lock after a few",
        token);
  }
  return base::Sprintf("the token %q refused the PIN", token);
}

std::string pinLocked(std::string_view token) {
  return base::Sprintf(
      "the token %q has locked its PIN after too many wrong tries; its security officer must "
      "unlock it",
      token);
}

}  // namespace

base::Result<void> CheckTokenURI(std::string_view uri) {
  auto malformed = [&uri](const std::string& why) {
    return base::Failf("%s is not a well-formed PKCS#11 URI: %s", uri, why);
  };
  if (!IsTokenURI(uri)) return malformed("it does not begin with \"pkcs11:\"");
  // Only the path part is checked. A value holding "=" most often comes from a missing ";", as in
  // "token=A object=B".
  for (const std::string_view attr : URIPathAttributes(uri)) {
    const size_t eq = attr.find('=');
    if (eq == std::string_view::npos) {
      return malformed(base::Sprintf("%q is not NAME=VALUE", attr));
    }
    const std::string_view name = attr.substr(0, eq);
    const std::string_view value = attr.substr(eq + 1);
    if (std::find(kPathAttributes.begin(), kPathAttributes.end(), name) == kPathAttributes.end()) {
      return malformed(base::Sprintf("%q is not a PKCS#11 URI attribute", name));
    }
    if (value.find('=') != std::string_view::npos) {
      return malformed(base::Sprintf(
          "the %s value %q holds a \"=\": attributes are separated by \";\", and a \"=\" in a "
          "label is written %%3D",
          name, value));
    }
  }
  return {};
}

base::Result<void> CheckToken(std::string_view uri, const std::string& module,
                              const std::string& pin) {
  const std::optional<std::string> label = URIAttribute(uri, "token");
  // Without a token attribute there is nothing to match, so the module is not loaded at all.
  if (!label) return {};
  const std::string path = module.empty() ? std::string(kDefaultPKCS11Module) : module;
  Module m;
  TRY(m.Open(path));
  CK_FUNCTION_LIST* f = m.f();

  const std::vector<Token> found = tokens(f);
  // The first token whose stripped label equals the attribute exactly is chosen.
  auto it =
      std::find_if(found.begin(), found.end(), [&](const Token& t) { return t.label == *label; });
  if (it == found.end()) {
    if (found.empty()) {
      return base::Failf("no token labelled %q; the module %s finds none", *label, path);
    }
    std::vector<std::string> labels;
    labels.reserve(found.size());
    for (const Token& t : found) labels.push_back(t.label);
    std::sort(labels.begin(), labels.end());
    return base::Failf("no token labelled %q; the module %s finds %v", *label, path, labels);
  }
  const Token& token = *it;
  // A token that is already locked gets no login attempt.
  if ((token.flags & CKF_USER_PIN_LOCKED) != 0) return base::Fail(pinLocked(token.label));

  CK_SESSION_HANDLE session = 0;
  if (CK_RV rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
      rv != CKR_OK) {
    return base::Failf("the token %q would not open a session: %s", token.label, ckr(rv));
  }
  struct Closer {
    CK_FUNCTION_LIST* f;
    CK_SESSION_HANDLE s;
    // `closer` is declared after `m`, so its destructor runs first and closes the session before
    // the module is finalised, on every return path.
    ~Closer() { f->C_CloseSession(s); }
  } closer{f, session};

  // C_Login takes a non-const pointer, so the PIN is copied and the copy is zeroed straight after
  // the call. An empty PIN is passed with a length of 0.
  std::string pin_bytes = pin;
  const CK_RV login = f->C_Login(
      session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin_bytes.data()), pin_bytes.size());
  std::fill(pin_bytes.begin(), pin_bytes.end(), '\0');
  if (login == CKR_PIN_INCORRECT)
    return base::Fail(pinRefused(token.label, flagsOf(f, token.slot)));
  if (login == CKR_PIN_LOCKED) return base::Fail(pinLocked(token.label));
  // A session that is already logged in counts as success. Because `login` is then not CKR_OK, no
  // logout follows.
  if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
    return base::Failf("logging in to the token %q failed: %s", token.label, ckr(login));
  }
  const std::optional<std::string> object = URIAttribute(uri, "object");
  std::optional<base::Error> missing;
  if (object) {
    const std::vector<std::string> keys = privateKeyLabels(f, session);
    if (std::find(keys.begin(), keys.end(), *object) == keys.end()) {
      missing = keys.empty() ? base::Errorf(
                                   "the token %q holds no private key labelled %q; it holds no "
                                   "private key at all",
                                   token.label, *object)
                             : base::Errorf(
                                   "the token %q holds no private key labelled %q; its private "
                                   "keys: %v",
                                   token.label, *object, keys);
    }
  }
  // The missing-key error is held back until this logout, so only a session that this call logged
  // in gets logged out.
  if (login == CKR_OK) f->C_Logout(session);
  if (missing) return std::unexpected(*missing);
  return {};
}

}  // namespace morlend::sign
