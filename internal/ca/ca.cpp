#include "internal/ca/ca.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <cmath>
#include <cstdint>

#include "internal/base/format.h"

namespace morlend::ca {

namespace ossl = signing::ossl;

namespace {

constexpr char kSubjectCommonName[] = "morlend-agent";

absl::Time asn1Time(const ASN1_TIME* t) {
  struct tm parts = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return absl::InfinitePast();
  const absl::CivilSecond civil(parts.tm_year + 1900LL, parts.tm_mon + 1, parts.tm_mday,
                                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return absl::FromCivil(civil, absl::UTCTimeZone());
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

base::Result<ossl::X509Req> newRequest(EVP_PKEY* key) {
  ossl::X509Req req(X509_REQ_new());
  ossl::X509Name subject(X509_NAME_new());
  if (!req || !subject) return base::Fail("out of memory");
  // Version 1 of PKCS#10 is encoded as 0.
  if (X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kSubjectCommonName), -1, -1,
                                 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return base::Fail(ossl::TakeErrorText("building the request failed"));
  }
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return base::Fail(ossl::TakeErrorText("signing the request failed"));
  }
  return req;
}

}  // namespace

absl::Time NotBefore(const X509& cert) { return asn1Time(X509_get0_notBefore(&cert)); }
absl::Time NotAfter(const X509& cert) { return asn1Time(X509_get0_notAfter(&cert)); }

absl::Time RenewAt(absl::Time not_before, absl::Time not_after) {
  const int64_t lifetime_ns = absl::ToInt64Nanoseconds(not_after - not_before);
  const double part = static_cast<double>(lifetime_ns) * 0.6666666666666666;
  // A double near 2^63 may round past the int64 range; such lifetimes are
  // hundreds of years and land at the far end either way.
  const int64_t offset_ns = part >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(part);
  return not_before + absl::Nanoseconds(offset_ns);
}

absl::Time RenewAt(const X509& cert) { return RenewAt(NotBefore(cert), NotAfter(cert)); }

base::Result<KeyAndCSR> GenerateKeyAndCSR() {
  ERR_clear_error();
  ossl::Pkey key(EVP_EC_gen("P-256"));
  if (!key) {
    return base::Failf("agent: generating a key: %s", ossl::TakeErrorText("key generation failed"));
  }
  auto req = newRequest(key.get());
  if (!req) return base::Failf("agent: creating a certificate request: %w", req.error());
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req->get()) != 1) {
    return base::Failf("agent: creating a certificate request: %s",
                       ossl::TakeErrorText("writing the request failed"));
  }
  return KeyAndCSR{.key = std::move(key), .csr_pem = bioText(out.get())};
}

base::Result<std::string> PrivateKeyPEM(const EVP_PKEY& key) {
  ERR_clear_error();
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Failf("encoding the private key: %s",
                       ossl::TakeErrorText("writing the key failed"));
  }
  return bioText(out.get());
}

}  // namespace morlend::ca
